#include "platform/service.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace platform {

namespace {

std::optional<std::chrono::milliseconds> ReadWatchdog() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  // A quarter of the interval: a round that comes late still feeds it in
  // time. Below 100 ms a wake-up costs more than it tells.
  auto round = std::chrono::milliseconds(static_cast<int64_t>(usec / 4000));
  return std::max(round, std::chrono::milliseconds(100));
}

}  // namespace

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

std::optional<std::chrono::milliseconds> WatchdogRound() {
  static const std::optional<std::chrono::milliseconds> round = ReadWatchdog();
  return round;
}

void ProgressMade() {
  // Half a round, so every round that comes in time feeds it.
  static const std::chrono::nanoseconds every = [] {
    std::chrono::nanoseconds second = std::chrono::seconds(1);
    std::optional<std::chrono::milliseconds> round = WatchdogRound();
    return round ? std::min<std::chrono::nanoseconds>(second, *round / 2) : second;
  }();
  static std::atomic<int64_t> lastPing{0};
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = lastPing.load(std::memory_order_relaxed);
  if (now - last < every.count()) return;
  if (!lastPing.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;  // another thread pings
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace platform
