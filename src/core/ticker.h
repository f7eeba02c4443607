#pragma once
// Ticker records: as the exchange sends them, and as the system hands them out.
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

#include "platform/error.h"
#include "platform/json_reader.h"

namespace core {

struct TickerInfo {
  std::string Id;
  std::string InstId;
  double Last = 0;
  std::string InstType;
  double VolCcy24h = 0;
  int64_t Ts = 0;

  // The ticker content; an error when a float has no JSON form.
  [[nodiscard]] std::pair<std::string, platform::Error> ToJson() const;
};

struct TickerInfoResp {
  std::string InstId;
  std::string Last;
  std::string InstType;
  std::string VolCcy24h;
  std::string Ts;

  TickerInfo Convert() const;
  // Reads one element of the answer's "data": an object or null; a member
  // of another kind than text is an error.
  [[nodiscard]] static std::pair<TickerInfoResp, platform::Error> Decode(const platform::json::Value& element);
};

// The exchange's number texts: a text that is no number reads as 0, one out
// of range as the infinity or the 64-bit limit it comes nearest.
double ToFloat64(std::string_view text);
int64_t ToInt64(std::string_view text);

}  // namespace core
