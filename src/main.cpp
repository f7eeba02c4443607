#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "app/collector.h"
#include "platform/build_info.h"
#include "platform/http.h"
#include "platform/service.h"
#include "platform/text.h"

namespace {

// The first stop signal asks for an orderly stop; a second one ends the
// process at once.
void WatchSignals(const sigset_t& signals, std::stop_source& stop, std::stop_token done) {
  const timespec tick{0, 100 * 1000 * 1000};
  while (!done.stop_requested()) {
    int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig <= 0) continue;
    if (stop.stop_requested()) {
      platform::FlushLinesFor(std::chrono::seconds(1));  // what was printed goes out, unless output is stuck
      _exit(128 + sig);
    }
    stop.request_stop();
  }
}

// The daemon takes its settings from the environment only; an argument is
// a question about the binary, or a mistake to be told at once.
int Answer(int argc, char** argv) {
  auto help = [](const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; };
  if (argc == 2 && help(argv[1])) {
    std::fputs(core::Usage().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::string line = "okx-collector " + std::string(platform::BuildVersion()) + " (commit " +
                       std::string(platform::BuildCommit()) + ")\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  // Either one alone; a known first word followed by more names the more.
  bool known = help(argv[1]) || std::strcmp(argv[1], "--version") == 0;
  const char* wrong = known ? argv[2] : argv[1];
  std::string line = "okx-collector: unexpected argument: " + platform::Escaped(wrong) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fputs(core::Usage().c_str(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return Answer(argc, argv);
  // Every thread inherits the mask, so SIGTERM, SIGINT and SIGHUP (a closed
  // terminal) reach only the watcher and no task is torn down in the middle
  // of a step.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::HttpGlobalInit();
  core::Settings settings = core::SettingsFromEnvironment();
  // A setting that does not read would leave the daemon running in a way
  // nobody asked for: say so and end the start (the unit does not restart on 2).
  if (!settings.refused.empty()) {
    for (const std::string& line : settings.refused) platform::Println(line);
    platform::FlushLines();
    return 2;
  }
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
