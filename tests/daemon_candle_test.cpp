// The built daemon end to end on the candle road: jobs pushed on the queue
// end as candle keys, refer keys, index members and collector posts.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/hash.h"
#include "platform/json.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::FakeExchange;

namespace {

std::vector<std::string> RowTimes(const std::string& body) {
  auto [doc, err] = platform::json::Document::Parse(body);
  std::vector<std::string> out;
  for (auto& row : doc->Root()["data"].Items()) out.push_back(row.Items()[0].RawText());
  return out;
}

TEST(DaemonCandleRoad, QueuedJobsEndAsStoredAndForwardedCandles) {
  testsupport::RedisServer redis;
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  // Pushed before the start: the consumer takes them first in, first out.
  for (const char* job : {R"({"InstId":"BTC-USDT","Bar":"15m","After":0,"Before":0,"Limit":"","Duration":0,"WithWs":false})",
                          R"({"instid":"ETH|position","bar":"1D"})", R"({"InstId":"USDT|position","Bar":"1H"})",
                          "not json at all"})
    redis.Cli({"LPUSH", "restQueue", job});

  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"TZ", "UTC"}});
  struct Want { std::string inst, bar; int64_t ttl; } wants[] = {{"BTC-USDT", "15m", 23220}, {"ETH-USDT", "1D", 227640}};
  ASSERT_TRUE(d.WaitFor([](const std::string& o) { return testsupport::CountOf(o, "sortedSet added to redis: 1") >= 6; },
                        20s))
      << d.Stdout();
  ASSERT_TRUE(collector.WaitForPosts(6, 30s));
  // Jobs run side by side: the refused one may end last, and nothing comes
  // after it.
  ASSERT_TRUE(d.WaitFor([](const std::string& o) { return testsupport::CountOf(o, "cr.v5PublicInvoke ") >= 3; }, 30s))
      << d.Stdout();

  for (auto& w : wants) {
    auto times = RowTimes(FakeExchange::CandlesBodyFor(w.inst, w.bar, 3));
    ASSERT_EQ(times.size(), 3u);
    for (auto& ts : times) {
      std::string key = "candle" + w.bar + "|" + w.inst + "|ts:" + ts;
      int64_t ttl = std::stoll(redis.Cli({"TTL", key}));
      EXPECT_GT(ttl, w.ttl - 10) << key;
      EXPECT_LE(ttl, w.ttl) << key;
      EXPECT_EQ(redis.Cli({"GET", key + "|refer"}), "1");
      EXPECT_GT(std::stoll(redis.Cli({"TTL", key + "|refer"})), w.ttl - 10);
      EXPECT_EQ(redis.Cli({"ZSCORE", "candle" + w.bar + "|" + w.inst + "|sortedSet", key}), ts);
      EXPECT_EQ(redis.Cli({"GET", key}).rfind("[\"" + ts + "\",", 0), 0u);
      size_t posts = 0;
      for (auto& p : collector.Posts())
        if (p.path == "/brisol.log.candle." + w.bar &&
            p.body.find("\"_id\":\"" + core::HashString(w.inst + w.bar + ts) + "\"") != std::string::npos) {
          ++posts;
          EXPECT_NE(p.body.find("\"Data\":null,\"From\":\"rest\",\"Timestamp\":\""), std::string::npos) << p.body;
          EXPECT_EQ(p.contentType, "application/json");
        }
      EXPECT_EQ(posts, 1u) << key;
    }
  }
  EXPECT_EQ(collector.Posts().size(), 6u);

  // The dropped job fetched nothing; the non-JSON entry fetched an empty
  // identifier (the exchange refuses it, nothing is stored).
  std::string out = d.Stdout();
  EXPECT_NE(out.find("before:  USDT|position\n"), std::string::npos);
  EXPECT_NE(out.find("restLink:  /api/v5/market/candles?instId=&bar=\n"), std::string::npos) << out;
  auto candles = exchange.RequestsTo("/api/v5/market/candles");
  for (auto& r : candles) {
    EXPECT_EQ(r.target.find("USDT-USDT"), std::string::npos);
    EXPECT_TRUE(r.headers.find("ok-access-sign") == r.headers.end()) << "the candle call is unsigned";
  }
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue"}), "0");
}

TEST(DaemonCandleRoad, StartsEveryLoopAfterTheProbeAndSurvivesRedisAway) {
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", "http://127.0.0.1:1", "k", "s", "p"));
  std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  testsupport::Daemon d(dir.path(), {{"REDIS_URL", dead}});
  ASSERT_TRUE(d.WaitFor([](const std::string& o) { return testsupport::CountOf(o, "start LoopAllCoinsList:") == 10; }, 30s))
      << d.Stdout();
  // The consumer trying again shows the start is over.
  ASSERT_TRUE(d.WaitFor([&](const std::string& o) { return testsupport::CountOf(o, "brpop err: dial tcp " + dead) >= 2; },
                        30s))
      << d.Stdout();
  std::string out = d.Stdout();
  EXPECT_EQ(testsupport::CountOf(out, "redis状态不可用: " + dead), 11u) << "one failed check per context";
  EXPECT_EQ(testsupport::CountOf(out, "LoopAllCoinsList2\n"), 4u);
  EXPECT_EQ(testsupport::CountOf(out, "LoopAllCoinsList1\n"), 6u);
  size_t probe = out.find("serverSystem time:");
  size_t firstLabel = std::min(out.find("LoopAllCoinsList2\n"), out.find("LoopAllCoinsList1\n"));
  EXPECT_LT(probe, firstLabel) << "labels come after the clock probe";
  EXPECT_NE(out.find("start LoopAllCoinsList: period:  380  delay:  90  mdura: 380  barPeriod:  15m  onceCount:  4  rge: 7\n"),
            std::string::npos);
  EXPECT_NE(out.find("brpop err: dial tcp " + dead), std::string::npos);
  // The entry, the ticker task, ten loops (each with its aligning task), the
  // consumer and the forwarder are all alive. Under emulation the pid is the
  // emulator's, whose own threads would count too.
#ifndef COLLECTOR_EMULATED
  auto threads = [&] {
    std::ifstream status("/proc/" + std::to_string(d.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
  };
  testsupport::Eventually([&] { return threads() >= 24; });
  EXPECT_GE(threads(), 24);
#endif
  EXPECT_TRUE(d.Running());
}

}  // namespace
