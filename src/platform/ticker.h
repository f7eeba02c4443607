#pragma once
// A repeating ticker: ticks fall at start + k * period (k >= 1). At most one
// untaken tick is kept; ticks that come while one waits are dropped.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace platform {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::duration period);

  // Takes the waiting tick at once, or waits for the next one. Returns false
  // once the stop token asks for a stop.
  bool Wait(std::stop_token stop = {});

 private:
  Clock::duration period_;
  Clock::time_point start_;
  long long nextTick_ = 1;  // index of the first tick not yet taken or dropped
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// Sleeps for d, or less when a stop is asked; false when it was cut short.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);

}  // namespace platform
