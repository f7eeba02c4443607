#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/collector.h"
#include "platform/http.h"

namespace {

// After the first stop signal a second one ends the process at once.
void ExitOnSecondSignal(const sigset_t& signals, std::stop_token done) {
  timespec tick{0, 100 * 1000 * 1000};
  while (!done.stop_requested()) {
    int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig > 0) _exit(128 + sig);
  }
}

}  // namespace

int main() {
  // Every thread inherits the mask, so SIGTERM and SIGINT reach only the
  // sigwait below and no task is torn down in the middle of a step.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::HttpGlobalInit();
  core::Settings settings = core::SettingsFromEnvironment();
  app::Collector collector(std::move(settings));
  collector.Start();

  int sig = 0;
  sigwait(&signals, &sig);
  std::jthread second([&signals](std::stop_token done) { ExitOnSecondSignal(signals, done); });
  collector.Stop();
  return 0;
}
