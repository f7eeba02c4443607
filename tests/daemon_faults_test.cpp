// The real daemon under faults: Redis restarting, a collector or exchange
// that stops answering, a stop signal and a kill in the middle of a
// backlog. Nothing is lost, and what the process holds stays bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/settings.h"
#include "support/backlog_rig.h"

using namespace std::chrono_literals;
using testsupport::BacklogRig;
using testsupport::CountOf;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;

namespace {

// Fast enough for a test; the exchange double has no limit here.
const std::map<std::string, std::string> kQuick = {{"COLLECTOR_CANDLE_RATE", "100"}};

void Report(const std::string& name, const testsupport::ProcStats& peak, const std::string& more = "") {
  std::cout << "[figures] " << name << ": peak threads " << peak.threads << ", fds " << peak.fds << ", rss "
            << peak.rssKiB / 1024 << " MiB" << more << "\n";
}

// Whether sig was sent to the process and is not taken yet.
bool SignalPending(int pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
  return false;
}

long IntInfo(testsupport::RedisServer& redis, const std::string& field) {
  std::string info = redis.Cli({"INFO", "all"});
  size_t at = info.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(info.substr(at + field.size() + 1));
}

TEST(DaemonFaults, RedisRestartMidBacklogLosesNothing) {
  constexpr int kJobs = 300;
  BacklogRig rig(/*persistentRedis=*/true);
  rig.Push(0, kJobs);
  rig.StartDaemon(kQuick);
  ASSERT_TRUE(rig.WaitStored(60, 60s));
  auto killed = Clock::now();
  rig.redis.Kill();
  // Away until a store has met it, and 3 s at least: the outage's length is
  // part of the fault.
  ASSERT_TRUE(rig.daemon().WaitFor([](const std::string& o) { return o.find("store retry in: ") != std::string::npos; },
                                   60s))
      << "no store met Redis away";
  std::this_thread::sleep_until(killed + 3s);
  rig.redis.Restart();
  long before = IntInfo(rig.redis, "total_connections_received");
  ASSERT_TRUE(rig.WaitStored(kJobs, 120s)) << rig.StoredJobs() << " stored";
  ASSERT_TRUE(rig.collector.WaitForAccepted(kJobs * BacklogRig::kRows, 60s));
  // A removal from the processing list that met Redis away comes after its
  // own back-off.
  Eventually([&] { return rig.Llen(BacklogRig::kProcessing) == 0; }, 60s);
  long connections = IntInfo(rig.redis, "total_connections_received") - before;
  auto peak = rig.sampler().Stop();
  Report("Redis killed for 3 s mid-backlog", peak, ", Redis connections after the restart " + std::to_string(connections));
  for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(rig.Stored(i)) << BacklogRig::InstId(i);
  EXPECT_EQ(rig.Llen("restQueue"), 0);
  EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), 0)
      << rig.redis.Cli({"LRANGE", BacklogRig::kProcessing, "0", "-1"}) << "\n"
      << [&] {
           std::string lines;
           for (const std::string& l : testsupport::Lines(rig.daemon().Stdout()))
             if (l.find(" err") != std::string::npos || l.find("retry") != std::string::npos) lines += l + "\n";
           return lines;
         }();
  EXPECT_EQ(rig.PostedCandles(), size_t{kJobs} * BacklogRig::kRows);
  EXPECT_LT(connections, 200) << "clients reconnect within their pools' bounds";
#ifndef COLLECTOR_EMULATED
  EXPECT_LT(peak.threads, 120);
#endif
  EXPECT_NE(rig.daemon().Stdout().find("store retry in: "), std::string::npos) << "some store met Redis away";
}

TEST(DaemonFaults, ABlackHoledCollectorHoldsNothingUpAndGetsItsRecordsLater) {
  constexpr int kJobs = 300;
  BacklogRig rig;
  rig.collector.SetMode(testsupport::FakeCollector::Mode::BlackHole);
  rig.Push(0, kJobs);
  auto start = Clock::now();
  rig.StartDaemon(kQuick);
  // The store keeps its pace with no collector: 300 pages at 100 a second.
  ASSERT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.StoredJobs() << " stored";
  auto storeTook = Clock::now() - start;
  auto during = rig.sampler().Peak();
  EXPECT_LE(rig.collector.Stats().held, 8u + 1) << "no more connections than posting workers";

  rig.collector.SetMode(testsupport::FakeCollector::Mode::Normal);
  ASSERT_TRUE(rig.collector.WaitForAccepted(kJobs * BacklogRig::kRows, 120s));
  auto peak = rig.sampler().Stop();
  Report("collector black-holed, 300 jobs", during,
         ", stored in " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(storeTook).count()) +
             " ms, held connections at most " + std::to_string(rig.collector.Stats().swallowed) +
             "; peak rss over the whole run " + std::to_string(peak.rssKiB / 1024) + " MiB");
  EXPECT_EQ(rig.PostedCandles(), size_t{kJobs} * BacklogRig::kRows);
#ifndef COLLECTOR_EMULATED  // the emulator's own threads and memory would count too
  EXPECT_LT(during.threads, 120);
#endif
  EXPECT_LT(during.fds, 200);
#if !defined(COLLECTOR_SANITIZED) && !defined(COLLECTOR_EMULATED)
  EXPECT_LT(peak.rssKiB, 200 * 1024);
#endif
}

TEST(DaemonFaults, AnExchangeThatHangsHoldsOnlyTheBoundAndLosesNothing) {
  constexpr int kJobs = 100;
  const int bound = static_cast<int>(core::Settings{}.fetchInflight);  // the default
  BacklogRig rig;
  rig.exchange.SetMode(testsupport::ExchangeMode::Hang);
  rig.Push(0, kJobs);
  rig.StartDaemon(kQuick);
  Eventually([&] { return rig.exchange.Stats().inFlight >= bound; });
  // A fetch past the bound has no sign to wait for: a second more shows
  // whether one starts.
  std::this_thread::sleep_for(1s);
  auto ex = rig.exchange.Stats();
  EXPECT_EQ(ex.inFlight, bound) << "fetches in flight stop at their bound";
  EXPECT_EQ(rig.Llen("restQueue"), kJobs - bound) << "the rest of the backlog waits in Redis";
  EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), bound);
  auto during = rig.sampler().Peak();

  rig.exchange.SetMode(testsupport::ExchangeMode::Normal);
  ASSERT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.StoredJobs() << " stored";
  Report("exchange hanging, 100 jobs", during, ", in flight " + std::to_string(ex.inFlight));
  EXPECT_EQ(rig.Llen("restQueue"), 0);
  EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), 0);
#ifndef COLLECTOR_EMULATED
  EXPECT_LT(during.threads, 120);
#endif
}

// On SIGTERM the daemon stops taking jobs, lets the fetches under way end,
// puts back what is unfinished and exits 0 within its stop time-out.
TEST(DaemonFaults, SigtermMidBacklogLeavesEveryJobStoredOrQueued) {
  constexpr int kJobs = 500;
  BacklogRig rig;
  rig.Push(0, kJobs);
  rig.StartDaemon({{"COLLECTOR_CANDLE_RATE", "40"}, {"COLLECTOR_STOP_TIMEOUT", "5"}});
  ASSERT_TRUE(rig.WaitStored(50, 60s));
  auto asked = Clock::now();
  ASSERT_TRUE(rig.daemon().Signal(SIGTERM));
  auto status = rig.daemon().WaitExit(20s);
  auto took = Clock::now() - asked;
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  std::string out = rig.daemon().Stdout();
  auto lines = testsupport::Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("stopped: jobs finished: ", 0), 0u) << lines.back();
  Report("SIGTERM mid-backlog", rig.sampler().Stop(),
         ", stop took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
             " ms; " + lines.back());

  std::string queue = rig.redis.Cli({"LRANGE", "restQueue", "0", "-1"});
  int stored = 0, queued = 0;
  for (int i = 0; i < kJobs; ++i) {
    bool isStored = rig.Stored(i);
    bool isQueued = queue.find(BacklogRig::Entry(i)) != std::string::npos;
    stored += isStored;
    queued += isQueued;
    EXPECT_TRUE(isStored || isQueued) << BacklogRig::InstId(i) << " is lost";
  }
  EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), 0);
  EXPECT_GE(stored, 50);
  EXPECT_GT(queued, 0);
  EXPECT_EQ(CountOf(out, "stopped: "), 1u);

  // Started again, it finishes the rest.
  rig.StartDaemon(kQuick);
  EXPECT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.StoredJobs() << " stored";
}

TEST(DaemonFaults, ASecondSignalEndsTheStopAtOnce) {
  BacklogRig rig;
  rig.exchange.SetMode(testsupport::ExchangeMode::Hang);
  rig.Push(0, 10);
  // Ending at once leaves the workers unjoined on purpose: not a leak.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  rig.StartDaemon({{"COLLECTOR_STOP_TIMEOUT", "60"},
                   {"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":report_thread_leaks=0"}});
  Eventually([&] { return rig.exchange.Stats().inFlight >= 10; });
  ASSERT_TRUE(rig.daemon().Signal(SIGINT));
  // Two signals sent before the first is taken arrive as one.
  ASSERT_TRUE(Eventually([&] { return !SignalPending(rig.daemon().pid(), SIGINT); })) << "the first signal not taken";
  // Staying up shows only over a while.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(rig.daemon().WaitExit(0ms).has_value()) << "the first signal waits for the fetches under way";
  ASSERT_TRUE(rig.daemon().Signal(SIGINT));
  auto status = rig.daemon().WaitExit(30s);  // the stop time-out is 60 s
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGINT);
  // The jobs were under way: a kill leaves them in the processing list.
  EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), 10);
}

TEST(DaemonFaults, KillNineMidBacklogThenARestartLosesNothing) {
  constexpr int kJobs = 300;
  BacklogRig rig;
  rig.Push(0, kJobs);
  rig.StartDaemon({{"COLLECTOR_CANDLE_RATE", "40"}});
  ASSERT_TRUE(rig.WaitStored(40, 60s));
  ASSERT_TRUE(rig.daemon().Signal(SIGKILL));
  ASSERT_EQ(rig.daemon().WaitExit(5s), std::optional<int>(128 + SIGKILL));
  long underWay = rig.Llen(BacklogRig::kProcessing);

  rig.StartDaemon(kQuick);
  ASSERT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.StoredJobs() << " stored";
  Report("kill -9 and restart", rig.sampler().Stop(), ", jobs under way at the kill " + std::to_string(underWay));
  for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(rig.Stored(i)) << BacklogRig::InstId(i);
  EXPECT_EQ(rig.Llen("restQueue"), 0);
  EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), 0);
  if (underWay > 0) {
    EXPECT_NE(rig.daemon().Stdout().find("restQueue jobs put back: " + std::to_string(underWay) + "\n"),
              std::string::npos);
  }
}

}  // namespace
