// Two collectors on one Redis with a short candle schedule: under the lease
// only one of them scans, so each scan's jobs are pushed once; with both
// scheduling (the control) they are pushed twice.
#include <gtest/gtest.h>

#include <thread>

#include "app/collector.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::FakeExchange;

namespace {

// LPUSH calls the server has seen: only the scan loops push.
long Pushes(testsupport::RedisServer& redis) {
  std::string stats = redis.Cli({"INFO", "commandstats"});
  size_t at = stats.find("cmdstat_lpush:calls=");
  return at == std::string::npos ? 0 : std::stol(stats.substr(at + 20));
}

TEST(Scheduler, UnderTheLeaseScanJobsAreNotMultiplied) {
  // A scan on an even second pushes one job here, and a scheduler scans at
  // most once a second it may: in 10.5 s at most 6 jobs from one, about
  // twice that from two (fewer when a start is slow).
  struct Case {
    core::SchedulerMode mode;
    long least, most;
  };
  for (const Case& c : {Case{core::SchedulerMode::Lease, 3, 6}, Case{core::SchedulerMode::Always, 8, 12}}) {
    const core::SchedulerMode mode = c.mode;
    SCOPED_TRACE(core::SchedulerModeName(mode));
    testsupport::RedisServer redis;
    FakeExchange exchange;
    testsupport::FakeCollector collector;
    testsupport::TempDir dir;
    dir.Write("basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
    redis.Cli({"ZADD", "tickersList|sortedSet", "1", "BTC-USDT", "2", "ETH-USDT"});
    const std::vector<app::ScanLoopRow> schedule = {{"LoopAllCoinsList1", 2, 0, 0, "15m", 1, 1}};
    auto settingsFor = [&](const std::string& instance) {
      core::Settings s;
      s.configPaths = {dir.path() + "/none.json", dir.path() + "/basicConfig.json"};
      s.redisUrl = redis.address();
      s.collectorAddress = collector.Address();
      s.instance = instance;
      s.scheduler = mode;
      s.stopTimeout = 2s;
      return s;
    };
    testsupport::StdoutCapture quiet;
    {
      app::Collector one(settingsFor("one"), {}, schedule, {.minuteTick = 200ms});
      app::Collector two(settingsFor("two"), {}, schedule, {.minuteTick = 200ms});
      one.Start();
      two.Start();
      long before = Pushes(redis);
      std::this_thread::sleep_for(10500ms);
      long pushes = Pushes(redis) - before;
      one.Stop();
      two.Stop();
      EXPECT_GE(pushes, c.least);
      EXPECT_LE(pushes, c.most);
    }
    std::string out = quiet.Stop();
    EXPECT_EQ(testsupport::CountOf(out, "start LoopAllCoinsList"), mode == core::SchedulerMode::Lease ? 1u : 2u);
  }
}

}  // namespace
