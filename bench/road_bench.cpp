// The whole candle road of the real daemon, against a real Redis and the
// test doubles: a backlog of jobs fetched as fast as the daemon allows,
// stored and posted. Reports wall time, CPU per candle and what the process
// held at its peak. Another build of the daemon may be named to compare.
//
//   road_bench [jobs] [daemon binary]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http.h"
#include "support/backlog_rig.h"

int main(int argc, char** argv) {
  platform::HttpGlobalInit();
  int jobs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string binary = argc > 2 ? argv[2] : COLLECTOR_BINARY;
  testsupport::BacklogRig rig;
  rig.Push(0, jobs);
  auto start = std::chrono::steady_clock::now();
  // No pacing to speak of: the exchange double has no limit here.
  rig.StartDaemon({{"COLLECTOR_CANDLE_RATE", "1000"}}, binary);
  size_t candles = static_cast<size_t>(jobs) * testsupport::BacklogRig::kRows;
  bool stored = rig.WaitStored(jobs, std::chrono::seconds(300));
  auto storedAt = std::chrono::steady_clock::now();
  bool posted = rig.collector.WaitForAccepted(candles, std::chrono::seconds(120));
  auto postedAt = std::chrono::steady_clock::now();
  double cpu = testsupport::CpuSeconds(rig.daemon().pid());
  auto peak = rig.sampler().Stop();
  // An orderly stop, so a profiler around the daemon can write its data.
  rig.daemon().Signal(SIGTERM);
  rig.daemon().WaitExit(std::chrono::seconds(60));
  auto ms = [&](auto t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
  std::printf("%d jobs, %zu candles: stored %s in %.0f ms, posted %s in %.0f ms\n", jobs, candles,
              stored ? "all" : "NOT all", ms(storedAt), posted ? "all" : "NOT all", ms(postedAt));
  std::printf("daemon CPU %.2f s, %.0f us per candle; peak threads %d, fds %d, rss %ld MiB\n", cpu,
              cpu * 1e6 / static_cast<double>(candles), peak.threads, peak.fds, peak.rssKiB / 1024);
  return stored && posted ? 0 : 1;
}
