#pragma once
// The service manager's view of the process: ready, stopping, and the
// watchdog fed by loops that go round. Without a service manager (no
// NOTIFY_SOCKET) every call does nothing.
#include <chrono>

namespace platform {

void NotifyReady();
void NotifyStopping();

// A loop went round: proof that the process still makes progress. Feeds
// the watchdog, at most once a second.
void ProgressMade();

}  // namespace platform
