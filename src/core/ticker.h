#pragma once
// Ticker records: as the exchange sends them, and as the system hands them out.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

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
  std::pair<std::string, platform::Error> ToJson() const;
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
  static std::pair<TickerInfoResp, platform::Error> Decode(const platform::json::Value& element);
};

using LooseValue = std::variant<std::monostate, std::string, double, int64_t>;
double ToFloat64(const LooseValue& v);
int64_t ToInt64(const LooseValue& v);

}  // namespace core
