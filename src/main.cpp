#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/collector.h"
#include "platform/http.h"
#include "platform/service.h"

namespace {

// The first stop signal asks for an orderly stop; a second one ends the
// process at once.
void WatchSignals(const sigset_t& signals, std::stop_source& stop, std::stop_token done) {
  const timespec tick{0, 100 * 1000 * 1000};
  while (!done.stop_requested()) {
    int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig <= 0) continue;
    if (stop.stop_requested()) _exit(128 + sig);
    stop.request_stop();
  }
}

}  // namespace

int main() {
  // Every thread inherits the mask, so SIGTERM and SIGINT reach only the
  // watcher and no task is torn down in the middle of a step.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::HttpGlobalInit();
  core::Settings settings = core::SettingsFromEnvironment();
  std::stop_source stop;
  std::jthread watcher([&](std::stop_token done) { WatchSignals(signals, stop, done); });

  app::Collector collector(std::move(settings));
  if (!collector.Start(stop.get_token())) return 2;
  platform::NotifyReady();
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, stop.get_token(), [] { return false; });
  }
  collector.Stop();
  return 0;
}
