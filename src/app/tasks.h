#pragma once
// The long-running tasks of the collector and the entry that starts them.
#include <chrono>
#include <cstdint>
#include <memory>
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

namespace app {

// One ticker poll on the given context.
void RestTicker(const std::shared_ptr<const core::Core>& core);

// Timing of a scan loop that tests may shorten; production uses the defaults.
struct ScanLoopTiming {
  std::chrono::milliseconds minuteTick{60000};
};

// One candle scan loop with a context of its own; never returns.
[[noreturn]] void LoopAllCoinsList(int64_t period, int64_t delay, int64_t mdura, const std::string& barPeriod,
                                   int64_t onceCount, int64_t rge, ScanLoopTiming timing = {});

// The fetch queue consumer on the given context; never returns.
[[noreturn]] void LoopSaveCandle(const std::shared_ptr<const core::Core>& core);

}  // namespace app
