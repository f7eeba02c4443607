// Two built daemons on one Redis: one schedules, the other only consumes;
// when the scheduling one is killed, the other takes over its jobs and its
// schedule, and every candle is stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::FakeExchange;

namespace {

std::string Job(const std::string& inst) { return R"({"InstId":")" + inst + R"(","Bar":"15m","Limit":"3"})"; }

TEST(DaemonCluster, AKilledLeadersJobsAndScheduleAreTakenOver) {
  testsupport::RedisServer redis;
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dirA, dirB;
  for (auto* dir : {&dirA, &dirB})
    dir->Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  auto env = [&](const std::string& instance) {
    return std::map<std::string, std::string>{{"REDIS_URL", redis.address()},
                                              {"ZARVIK_FluentBitUrl", collector.Address()},
                                              {"COLLECTOR_INSTANCE", instance}};
  };
  // The first one's fetches hang, so its jobs stay in its processing list.
  exchange.SetMode(FakeExchange::Mode::Hang);
  auto a = std::make_unique<testsupport::Daemon>(dirA.path(), env("a"));
  ASSERT_TRUE(a->WaitFor([](const std::string& o) { return o.find("start LoopAllCoinsList") != std::string::npos; }, 30s))
      << a->Stdout();
  const std::vector<std::string> instruments = {"BTC-USDT", "ETH-USDT", "SOL-USDT"};
  for (const auto& inst : instruments) redis.Cli({"LPUSH", "restQueue", Job(inst)});
  ASSERT_TRUE(exchange.WaitForRequests(FakeExchange::kCandlesPath, 3, 10s));
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue|processing|a"}), "3");

  testsupport::Daemon b(dirB.path(), env("b"));
  ASSERT_TRUE(b.WaitFor([](const std::string& o) { return o.find("scheduler: not the leader, consuming only\n") != std::string::npos; }, 30s))
      << b.Stdout();
  EXPECT_EQ(b.Stdout().find("start LoopAllCoinsList"), std::string::npos) << "one scheduler at a time";

  ASSERT_TRUE(a->Signal(SIGKILL));
  ASSERT_TRUE(a->WaitExit(10s).has_value());
  auto killedAt = std::chrono::steady_clock::now();
  exchange.SetMode(FakeExchange::Mode::Normal);

  ASSERT_TRUE(b.WaitFor([](const std::string& o) { return o.find("restQueue jobs taken over from a: 3\n") != std::string::npos; }, 40s))
      << b.Stdout();
  auto tookJobs = std::chrono::steady_clock::now() - killedAt;
  ASSERT_TRUE(b.WaitFor([](const std::string& o) { return o.find("scheduler: lease taken, scheduling\n") != std::string::npos; }, 40s))
      << b.Stdout();
  auto tookSchedule = std::chrono::steady_clock::now() - killedAt;
  EXPECT_TRUE(b.WaitFor([](const std::string& o) { return o.find("start LoopAllCoinsList") != std::string::npos; }, 10s));
  std::cout << "take-over after kill -9: jobs " << std::chrono::duration_cast<std::chrono::milliseconds>(tookJobs).count()
            << " ms, schedule " << std::chrono::duration_cast<std::chrono::milliseconds>(tookSchedule).count() << " ms\n";
  // Within the heartbeat's lifetime and one take-over round; the lease's
  // lifetime and one renewal.
  EXPECT_LT(tookJobs, 25s);
  EXPECT_LT(tookSchedule, 25s);

  ASSERT_TRUE(collector.WaitForPosts(9, 20s)) << b.Stdout();
  for (const auto& inst : instruments) {
    auto keys = redis.Keys("candle15m|" + inst + "|ts:*");
    size_t candles = 0;
    for (const auto& [key, stored] : keys) candles += key.find("|refer") == std::string::npos;
    EXPECT_EQ(candles, 3u) << inst;
  }
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue|processing|a"}), "0");
  EXPECT_EQ(redis.Cli({"GET", "collector|leader"}), "b");
  EXPECT_EQ(redis.Cli({"EXISTS", "collector|instance|a"}), "0");
  EXPECT_EQ(redis.Cli({"EXISTS", "collector|instance|b"}), "1");
}

}  // namespace
