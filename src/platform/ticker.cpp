#include "platform/ticker.h"

namespace platform {

Ticker::Ticker(Clock::duration period)
    : period_(period <= Clock::duration::zero() ? Clock::duration(1) : period), start_(Clock::now()) {}

bool Ticker::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopped_) return false;
    auto now = Clock::now();
    long long due = (now - start_) / period_;  // ticks that have fired so far
    if (due >= nextTick_) {
      // The oldest waiting tick is taken; the others were dropped.
      nextTick_ = due + 1;
      return true;
    }
    cv_.wait_until(lock, start_ + nextTick_ * period_);
  }
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace platform
