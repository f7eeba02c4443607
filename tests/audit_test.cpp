// One audit round against a real redis-server, on a clock the test holds:
// what it reads (one MGET and one index read a series, no command per
// candle), and a repair job that is waiting or under way is not asked again.
#include <gtest/gtest.h>

#include "app/audit.h"
#include "core/rest_queue.h"
#include "platform/json.h"
#include "support/capture.h"
#include "support/redis_server.h"

namespace {

constexpr int64_t kT = 1700001000000;
constexpr int64_t k15m = 900000;
const std::vector<std::string> kBars = {"15m", "30m", "1H", "2H", "4H", "6H", "12H", "1D", "2D", "5D"};
const std::vector<std::string> kPairs = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT"};

std::string Row(int64_t ts) {
  return "[\"" + std::to_string(ts) + R"(","1","1","1","1","1","1","1","1"])";
}

class AuditRound : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Core::Parts parts;
    parts.redis = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
    ctx = std::make_shared<core::Core>(std::move(parts));
    int score = 1;
    for (const auto& m : kPairs) redis.Cli({"ZADD", "tickersList|sortedSet", std::to_string(score++), m});
    redis.Cli({"ZADD", "tickersList|sortedSet", "9", "DOGE-USDT"});
    // Every window complete, on the exchange's grid.
    for (const auto& pair : kPairs)
      for (const auto& bar : kBars) {
        core::SeriesPlan p = core::PlanWindow(pair, bar, kT, options.params);
        core::PlaceOnGrid(p, {}, kT);
        std::vector<int64_t> all = p.starts;
        all.insert(all.end(), p.settling.begin(), p.settling.end());
        for (int64_t s : all) {
          redis.Cli({"SET", p.KeyOf(s), Row(s)});
          redis.Cli({"ZADD", p.IndexKey(), std::to_string(s), p.KeyOf(s)});
        }
      }
    options.instance = "c1";
    options.bars = kBars;
    options.params.intervalMs = 60000;
    options.params.settleMs = 30000;
    options.unixMillis = [this] { return now; };
    options.answeredSince = [](int64_t) { return true; };
  }
  // Calls of a command since the last CONFIG RESETSTAT.
  long long Calls(const std::string& command) {
    std::string info = redis.Cli({"INFO", "commandstats"});
    size_t at = info.find("cmdstat_" + command + ":calls=");
    if (at == std::string::npos) return 0;
    return std::stoll(info.substr(at + command.size() + 15));
  }
  std::vector<std::string> Queue() {
    auto [reply, err] = redis.client().Command({"LRANGE", "restQueue", "0", "-1"});
    std::vector<std::string> out;
    for (auto& e : reply.elements) out.push_back(e.str);
    return out;
  }

  testsupport::RedisServer redis;
  std::shared_ptr<core::Core> ctx;
  app::AuditOptions options;
  int64_t now = kT;
};

TEST_F(AuditRound, ReadsOneIndexAndOneMgetASeriesAndFindsCompleteWindowsComplete) {
  app::Audit audit(ctx, options);
  redis.Cli({"CONFIG", "RESETSTAT"});
  testsupport::StdoutCapture out;
  ASSERT_FALSE(audit.Round());
  EXPECT_EQ(out.Stop(), "") << "nothing per round";
  EXPECT_EQ(Calls("zrevrangebyscore"), 40);
  EXPECT_EQ(Calls("get"), 0);
  EXPECT_EQ(Calls("lpush"), 0);
  EXPECT_EQ(Calls("set"), 1) << "the document";
  auto [doc, err] = platform::json::Document::ParseWhole(redis.Cli({"GET", "collector|audit"}));
  ASSERT_FALSE(err);
  auto series = doc->Root()["series"].Items();
  ASSERT_EQ(series.size(), 40u);
  EXPECT_EQ(series[0]["instId"].RawText(), "BTC-USDT");
  EXPECT_EQ(series[9]["bar"].RawText(), "5D");
  EXPECT_EQ(series[10]["instId"].RawText(), "ETH-USDT");
  long long withBars = 0;  // the 5D window holds no bar at this time
  for (const auto& s : series) {
    EXPECT_EQ(s["missing"].AsInt() + s["forming"].AsInt(), 0) << s["instId"].RawText() << s["bar"].RawText();
    EXPECT_EQ(s["final"].AsInt(), s["expected"].AsInt());
    EXPECT_EQ(s["repair"].RawText(), "idle");
    if (s["newest_ms"].AsInt() == 0) continue;
    ++withBars;
    EXPECT_EQ(s["newest_from"].RawText(), "rest");
  }
  EXPECT_GE(withBars, 36);
  EXPECT_EQ(Calls("mget"), withBars) << "one a series with bars to read";
  EXPECT_EQ(audit.document(), redis.Cli({"GET", "collector|audit"}));
}

TEST_F(AuditRound, AJobWaitingOrUnderWayIsNotAskedAgain) {
  const std::string key = "candle15m|BTC-USDT|ts:" + std::to_string(kT - 10 * k15m);
  redis.Cli({"DEL", key});
  app::Audit audit(ctx, options);
  ASSERT_FALSE(audit.Round());
  auto queued = Queue();
  ASSERT_EQ(queued.size(), 1u);
  core::RestQueue job = core::DecodeRestQueue(queued[0]);
  EXPECT_EQ(job.InstId, "BTC-USDT");
  EXPECT_EQ(job.Before, kT - 11 * k15m);
  EXPECT_EQ(job.After, kT - 9 * k15m);
  EXPECT_EQ(job.Limit, "1");
  EXPECT_EQ(queued[0], core::RestQueueJson(job)) << "the written form";

  now += 60000;
  ASSERT_FALSE(audit.Round());
  EXPECT_EQ(Queue().size(), 1u) << "waiting";
  redis.Cli({"LMOVE", "restQueue", "restQueue|processing|other", "RIGHT", "LEFT"});
  now += 60000;
  ASSERT_FALSE(audit.Round());
  EXPECT_TRUE(Queue().empty()) << "under way on another collector";
  // Done without the bar: asked again, then left as the exchange's lack.
  redis.Cli({"DEL", "restQueue|processing|other"});
  now += 60000;
  ASSERT_FALSE(audit.Round());
  ASSERT_EQ(Queue().size(), 1u);
  redis.Cli({"DEL", "restQueue"});
  now += 60000;
  ASSERT_FALSE(audit.Round());
  EXPECT_TRUE(Queue().empty());
  EXPECT_NE(audit.document().find(R"("missing":1,"missing_ts":[)" + std::to_string(kT - 10 * k15m) + "]"),
            std::string::npos);
  EXPECT_NE(audit.document().find(R"("repair":"exchange has none")"), std::string::npos);
}

// Outside data may hold a key of the wrong type: it answers for its own
// series alone, and the other series are audited and repaired as ever.
TEST_F(AuditRound, AKeyOfTheWrongTypeSpoilsOnlyItsSeries) {
  redis.Cli({"DEL", "candle15m|XRP-USDT|sortedSet"});
  redis.Cli({"SET", "candle15m|XRP-USDT|sortedSet", "x"});
  redis.Cli({"DEL", "candle15m|BTC-USDT|ts:" + std::to_string(kT - 10 * k15m)});
  app::Audit audit(ctx, options);
  ASSERT_FALSE(audit.Round());
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(core::DecodeRestQueue(Queue()[0]).InstId, "BTC-USDT");
  EXPECT_NE(audit.document().find(R"("instId":"XRP-USDT","bar":"15m")"), std::string::npos);
}

// Members are audited under the instrument the consumer fetches for them,
// and a member it fetches nothing for is not audited at all.
TEST_F(AuditRound, MembersAsTheConsumerFetchesThem) {
  redis.Cli({"DEL", "tickersList|sortedSet"});
  redis.Cli({"ZADD", "tickersList|sortedSet", "1", "BTC|position", "2", "USDT", "3", "ETH-USDT", "4", "BTC-USDT", "9",
             "DOGE-USDT"});
  app::Audit audit(ctx, options);
  ASSERT_FALSE(audit.Round());
  EXPECT_TRUE(Queue().empty()) << "BTC-USDT and ETH-USDT are complete";
  auto [doc, err] = platform::json::Document::ParseWhole(audit.document());
  ASSERT_FALSE(err);
  auto series = doc->Root()["series"].Items();
  ASSERT_EQ(series.size(), 20u) << "BTC-USDT once, ETH-USDT, no USDT";
  EXPECT_EQ(series[0]["instId"].RawText(), "BTC-USDT");
  EXPECT_EQ(series[10]["instId"].RawText(), "ETH-USDT");
}

}  // namespace
