#pragma once
// One candle as stored and forwarded.
#include <optional>
#include <string>
#include <utility>

#include "core/candle_row.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace core {

class PageStore;

// A number read from the source's row: its value, and when the reading
// failed, the error worded as the lines show it.
template <class T>
struct Reading {
  T value{};
  platform::Error err;
};

// What the candle's source read from its row, once, into types.
struct CandleFields {
  // The row holds the time as a text and both volumes; a row with less is
  // passed over.
  bool complete = false;
  std::string timeText;  // the time as fetched: the identifier hashes it
  Reading<int64_t> time;  // Unix ms; beyond the range, the nearest limit
  Reading<double> open, high, low, close;
  Reading<double> volume, quoteVolume;
  std::optional<bool> confirmed;  // closed, or still forming; absent when the row does not say
};

struct Candle {
  std::string Id;
  std::string InstId;
  std::string Period;
  // The row while it is being stored; emptied once ToStruct has read it.
  // Empty is written as null.
  CandleRow Data;
  std::string From;  // the origin: "rest" for a fetched page, "ws" for a live push
  // Local time of the candle's start; absent is the zero time.
  std::optional<platform::CivilTime> Timestamp;
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  CandleFields Fields;

  // Stores the row: candle key, refer key, index and the forward; the
  // Redis work goes out with the rest of the page. Returns the error of
  // reading the quote volume.
  platform::Error SetToKey(PageStore& store);
  // Fills Timestamp and the prices from the fields read; empties Data on
  // success.
  platform::Error ToStruct();
  // The record for the log collector. Fails when a price is NaN or
  // infinite or the year lies outside 0000-9999: those have no JSON form.
  [[nodiscard]] std::pair<std::string, platform::Error> Json() const;
};

// The local time of Unix milliseconds, over the whole 64-bit range.
platform::CivilTime LocalTimeOfMillis(int64_t ms);

}  // namespace core
