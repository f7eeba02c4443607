#include "platform/ticker.h"

namespace platform {

Ticker::Ticker(Clock::duration period)
    : period_(period <= Clock::duration::zero() ? Clock::duration(1) : period), start_(Clock::now()) {}

bool Ticker::Wait(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop.stop_requested()) return false;
    auto now = Clock::now();
    long long due = (now - start_) / period_;  // ticks that have fired so far
    if (due >= nextTick_) {
      // The oldest waiting tick is taken; the others were dropped.
      nextTick_ = due + 1;
      return true;
    }
    cv_.wait_until(lock, stop, start_ + nextTick_ * period_, [] { return false; });
  }
}

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d <= d.zero()) return !stop.stop_requested();
  // A window from a foreign setting may be near the clock's end.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  if (d > kLongest) d = kLongest;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  auto until = std::chrono::steady_clock::now() + d;
  return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
}

}  // namespace platform
