#pragma once
// The long-running tasks of the collector and the entry that starts them.
#include <cstdint>
#include <string>

#include "core/core.h"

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

// Builds the main context, probes the exchange clock, starts every task and
// waits forever.
[[noreturn]] void RunCollector();

}  // namespace app
