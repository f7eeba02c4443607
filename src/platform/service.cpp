#include "platform/service.h"

#include <systemd/sd-daemon.h>

#include <atomic>

namespace platform {

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

void ProgressMade() {
  static std::atomic<int64_t> lastPing{0};
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = lastPing.load(std::memory_order_relaxed);
  if (now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
  if (!lastPing.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;  // another thread pings
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace platform
