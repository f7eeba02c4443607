#pragma once
// One candle as stored and forwarded.
#include <optional>
#include <string>
#include <utility>

#include "okex/candle_data.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace core {

class PageStore;

struct Candle {
  std::string Id;
  std::string InstId;
  std::string Period;
  // The row while it is being stored; emptied once ToStruct has read it.
  // Empty is written as null.
  okex::CandleRow Data;
  std::string From;  // the origin: "rest" for a fetched page
  // Local time of the candle's start; absent is the zero time.
  std::optional<platform::CivilTime> Timestamp;
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;

  // Stores the row: candle key, refer key, index and the forward; the
  // Redis work goes out with the rest of the page. Returns the error of
  // reading the quote volume.
  platform::Error SetToKey(PageStore& store);
  // Fills Timestamp and the prices from Data; empties Data on success.
  platform::Error ToStruct();
  // The record for the log collector. Fails when a price is NaN or
  // infinite or the year lies outside 0000-9999: those have no JSON form.
  [[nodiscard]] std::pair<std::string, platform::Error> Json() const;
};

// The local time of Unix milliseconds, over the whole 64-bit range.
platform::CivilTime LocalTimeOfMillis(int64_t ms);

// A row element read as text: anything that is not a JSON text reads as "".
const std::string& TextOf(const okex::CandleRow& row, size_t i);

}  // namespace core
