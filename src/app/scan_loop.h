#pragma once
// The candle scan loops, and the schedule's row type.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "core/settings.h"

namespace app {

// One row of the candle schedule.
struct ScanLoopRow {
  const char* label;
  int64_t period;  // seconds
  int64_t delay;   // second of the cycle at which the loop fires
  int64_t mdura;   // spread window, seconds
  const char* barPeriod;
  int64_t onceCount;
  int64_t rge;
};

// Timing of a scan loop that tests may shorten; production uses the defaults.
struct ScanLoopTiming {
  std::chrono::milliseconds minuteTick{60000};
};

// One candle scan loop with a context of its own, until a stop is asked.
void LoopAllCoinsList(int64_t period, int64_t delay, int64_t mdura, const std::string& barPeriod, int64_t onceCount,
                      int64_t rge, const core::Settings& settings, std::stop_token stop, ScanLoopTiming timing = {});

}  // namespace app
