#pragma once
// Pacing of outgoing requests: a token bucket that keeps a request rate
// under a peer's limit, and the growing wait between retries.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>

#include "platform/ticker.h"

namespace platform {

// Hands out one token every 1/rate seconds and holds at most `burst` of
// them, so any window of w seconds sees at most burst + rate * w takes.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TokenBucket(double ratePerSecond, double burst = 1)
      : interval_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / std::max(ratePerSecond, 1e-3)))),
        burst_(std::max(burst, 1.0)),
        next_(Clock::now()) {}

  // Waits for a token; false when a stop came first.
  bool Take(std::stop_token stop) { return SleepFor(stop, Reserve() - Clock::now()); }

  // Takes the next token without waiting: the time it is due, for a caller
  // that waits on its own timers.
  Clock::time_point Reserve() {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = Clock::now();
    // Unused time banks at most `burst` tokens.
    auto earliest = now - std::chrono::duration_cast<Clock::duration>(interval_ * (burst_ - 1));
    if (next_ < earliest) next_ = earliest;
    Clock::time_point at = next_;
    next_ += interval_;
    return at;
  }

 private:
  std::mutex mu_;
  const Clock::duration interval_;
  const double burst_;
  Clock::time_point next_;  // when the next token is due
};

// 1 s, 2 s, 4 s ... up to 30 s.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kMost{30000};

  std::chrono::milliseconds Next() {
    auto d = current_;
    current_ = std::min(current_ * 2, kMost);
    return d;
  }

 private:
  std::chrono::milliseconds current_ = kFirst;
};

}  // namespace platform
