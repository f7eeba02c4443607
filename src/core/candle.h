#pragma once
// One candle as stored and forwarded, and the key lifetime of a bar period.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/candle_data.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace core {

struct Core;

// What the store of one page ran into, for a retry of the whole page.
struct StoreState {
  bool again = false;        // a retry: rows already marked still get their index member
  std::stop_token abort;     // asked: no further row is begun
  bool redisFailed = false;  // a command failed for a reason that may pass; no further row is begun
  bool cut = false;          // the abort ended the page before its last row
  void Note(const platform::Error& err);
};

struct Candle {
  std::string Id;
  std::string InstId;
  std::string Period;
  // The row while it is being stored; emptied once ToStruct has read it.
  // Empty is written as null.
  std::vector<RowValue> Data;
  std::string From;
  // Local time of the candle's start; absent is the zero time.
  std::optional<platform::CivilTime> Timestamp;
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;

  // Stores the row: candle key, refer key, index and the forward.
  // Returns Data and the error of reading the quote volume.
  std::pair<std::vector<RowValue>, platform::Error> SetToKey(const Core& core, StoreState* state = nullptr);
  // Fills Timestamp and the prices from Data; empties Data on success.
  platform::Error ToStruct(const Core& core);
  // The record for the log collector. Fails when a price is NaN or
  // infinite or the year lies outside 0000-9999: those have no JSON form.
  std::pair<std::string, platform::Error> Json() const;
};

// trunc(100 * sqrt(|minutes|)) minutes. A negative count (only a foreign
// queue entry can bring one) lives as long as its absolute value.
std::chrono::seconds KeyLifetime(int64_t minutes);

// The local time of Unix milliseconds, over the whole 64-bit range.
platform::CivilTime LocalTimeOfMillis(int64_t ms);

}  // namespace core
