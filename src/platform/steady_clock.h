#pragma once
// A steady clock that can be stood in for: code whose timers read it through
// this interface is tested by stepping a clock by hand instead of sleeping.
#include <chrono>
#include <memory>

namespace platform {

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
};

// std::chrono::steady_clock; one for the process.
inline std::shared_ptr<const SteadyClock> RealSteadyClock() {
  struct Real final : SteadyClock {
    time_point now() const override { return std::chrono::steady_clock::now(); }
  };
  static const std::shared_ptr<const SteadyClock> real = std::make_shared<const Real>();
  return real;
}

}  // namespace platform
