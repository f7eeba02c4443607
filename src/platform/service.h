#pragma once
// The service manager's view of the process: ready, stopping, and the
// watchdog fed by loops that go round. Without a service manager (no
// NOTIFY_SOCKET) every call does nothing.
#include <chrono>
#include <optional>

namespace platform {

void NotifyReady();
void NotifyStopping();

// A loop went round: proof that the process still makes progress. Feeds
// the watchdog, at most once a second (more often under a short watchdog
// interval).
void ProgressMade();

// How often a loop that feeds the watchdog must go round to keep it fed,
// from the interval the service manager asks for (read once); none without
// a watchdog.
std::optional<std::chrono::milliseconds> WatchdogRound();

}  // namespace platform
