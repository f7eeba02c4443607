// The built daemon end to end on the ticker road: a real Redis, the fake
// exchange over HTTPS and the fake collector.
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::FakeExchange;

namespace {

// The same two strings go to the fake exchange and into the daemon's settings file, so signatures
// can match. ExpectNoSecrets later searches the output for them, so they must not be text that
// could turn up there by chance.
constexpr const char* kSecret = "SeCrEt-Key-0123456789";
constexpr const char* kPassphrase = "Pass-Phrase-9876";

// Members are built in the order written, and the constructor body then needs the exchange's URL.
// The tests declare Peers before the Daemon, so the daemon is destroyed first, while its peers
// still exist.
struct Peers {
  testsupport::RedisServer redis;
  FakeExchange exchange{{.tls = true, .apiKey = "access-key-visible", .secretKey = kSecret, .passphrase = kPassphrase}};
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;

  explicit Peers(const std::string& env) {
    dir.Write("configs/basicConfig.json",
              testsupport::SettingsFor(env, exchange.BaseUrl(), "access-key-visible", kSecret, kPassphrase));
    // ExpectFirstPoll wants the members scored 1, 3 and 5 and nothing else, so those scored 2, 4,
    // 6 and 7 are here to show that they do not come through.
    for (auto [score, m] : std::vector<std::pair<int, std::string>>{
             {1, "BTC-USDT"}, {2, "ETH-BTC"}, {3, "ETH-USDT"}, {4, "BTC-USDT-SWAP"}, {5, "SOL-USDT"},
             {6, "XRP-USDT"}, {7, "DOGE-USDT"}})
      redis.Cli({"ZADD", "tickersList|sortedSet", std::to_string(score), m});
  }
  std::map<std::string, std::string> Env(const std::string& env) {
    std::map<std::string, std::string> e = {{"REDIS_URL", redis.address()},
                                            {"ZARVIK_FluentBitUrl", collector.Address()},
                                            {"CURL_CA_BUNDLE", exchange.CertFile()},
                                            {"TZ", "UTC"}};
    // An empty env leaves GO_ENV out of the map instead of setting it to an empty value.
    if (!env.empty()) e["GO_ENV"] = env;
    return e;
  }
};

// The ASSERT macros return from this helper alone; after a failure here the calling test still
// runs its remaining checks.
void ExpectFirstPoll(Peers& s, testsupport::Subscriber& sub, testsupport::Daemon& d) {
  ASSERT_TRUE(sub.WaitFor(3, 20s)) << d.Stdout();
  ASSERT_TRUE(s.collector.WaitForPosts(3, 30s));
  auto msgs = sub.MessagesSoFar();
  ASSERT_EQ(msgs.size(), 3u);
  std::map<std::string, std::string> posted;
  // The prefix is 19 characters long, so substr(19) leaves just the instrument, such as BTC-USDT.
  // Keying by it makes the order of the posts irrelevant, and posts to other paths are skipped.
  for (auto& p : s.collector.Posts())
    if (p.path.rfind("/brisol.log.ticker.", 0) == 0) posted[p.path.substr(19)] = p.body;
  ASSERT_EQ(posted.size(), 3u);
  const char* want[] = {"BTC-USDT", "ETH-USDT", "SOL-USDT"};
  // Messages are matched by position, so their order on the channel is part of the check. A
  // missing post reads as an empty body and fails the comparison.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(msgs[i].find(std::string("\"instId\":\"") + want[i] + "\""), std::string::npos) << msgs[i];
    EXPECT_EQ(posted[want[i]], msgs[i]) << "the message is byte for byte the forwarded record";
  }
  for (auto& p : s.collector.Posts()) EXPECT_EQ(p.contentType, "application/json");
}

// Both streams are searched. The last check also keeps the two absences from passing merely
// because nothing was printed.
void ExpectNoSecrets(const testsupport::Daemon& d) {
  std::string all = d.Stdout() + d.Stderr();
  EXPECT_EQ(all.find(kSecret), std::string::npos);
  EXPECT_EQ(all.find(kPassphrase), std::string::npos);
  EXPECT_NE(all.find("access-key-visible"), std::string::npos) << "the access key is shown";
}

TEST(DaemonTickerRoad, FirstPollPublishesAndForwards) {
  Peers s("");
  // Redis does not keep published messages for later subscribers, so this has to be listening
  // before the daemon starts.
  testsupport::Subscriber sub(s.redis.address(), "tickerInfo|publish");
  testsupport::Daemon d(s.dir.path(), s.Env(""));
  ExpectFirstPoll(s, sub, d);
  std::string out = d.Stdout();
  auto lines = testsupport::Lines(out);
  ASSERT_GE(lines.size(), 3u);
  // These must be the very first lines of stdout, in this order, each label followed by a blank
  // value.
  EXPECT_EQ(lines[0], "当前环境:  ");
  EXPECT_EQ(lines[1], "gitBranch:  ");
  EXPECT_EQ(lines[2], "gitCommitID:  ");
  EXPECT_NE(out.find("serverSystem time: &{" + s.exchange.BaseUrl() + "/api/v5/public/time  "), std::string::npos);
  // Every request has to be signed here, the one for the server time included, whereas the demo
  // test passes over unsigned ones.
  for (auto& r : s.exchange.Requests()) {
    EXPECT_TRUE(r.signatureOk) << r.target << " " << r.rejectReason;
    EXPECT_FALSE(r.simulated);
  }
  EXPECT_GE(s.exchange.RequestsTo("/api/v5/market/tickers").size(), 1u);
  ExpectNoSecrets(d);
  EXPECT_TRUE(d.Running());
}

TEST(DaemonTickerRoad, DemoEnvironmentUsesItsChannelAndSimulatedTrading) {
  Peers s("demoEnv");
  testsupport::Subscriber plain(s.redis.address(), "tickerInfo|publish");
  testsupport::Subscriber sub(s.redis.address(), "tickerInfo|publish-demoEnv");
  testsupport::Daemon d(s.dir.path(), s.Env("demoEnv"));
  ExpectFirstPoll(s, sub, d);
  // By now three messages have arrived on the demo channel, so an empty plain channel means the
  // daemon chose between them, not that it had yet to publish.
  EXPECT_TRUE(plain.MessagesSoFar().empty());
  auto reqs = s.exchange.Requests();
  ASSERT_GE(reqs.size(), 2u);
  for (auto& r : reqs) {
    if (!r.signedRequest) continue;
    EXPECT_TRUE(r.signatureOk) << r.rejectReason;
    EXPECT_TRUE(r.simulated) << r.target;
  }
  ExpectNoSecrets(d);
}

TEST(DaemonTickerRoad, KeepsRunningWithRedisAndExchangeUnreachable) {
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", "https://127.0.0.1:1", "k", "s", "p"));
  std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  testsupport::Daemon d(dir.path(), {{"REDIS_URL", dead}});
  // The output is copied once after this wait, so the Redis and request errors checked below must
  // be printed before the server time line.
  ASSERT_TRUE(d.WaitFor([](const std::string& o) { return o.find("serverSystem time:") != std::string::npos; }, 20s))
      << d.Stdout();
  std::string out = d.Stdout();
  EXPECT_NE(out.find("redis状态不可用: " + dead + " 0 dial tcp " + dead + ": "), std::string::npos) << out;
  EXPECT_NE(out.find("init redis client err:  dial tcp"), std::string::npos);
  EXPECT_NE(out.find("请求失败！ Get \"https://127.0.0.1:1/api/v5/public/time\": "), std::string::npos);
  // Still going round after the start: the consumer tries Redis again.
  EXPECT_TRUE(d.WaitFor(
      [&](const std::string& o) { return testsupport::CountOf(o.substr(o.find("serverSystem time:")), "brpop err: ") >= 2; },
      30s))
      << d.Stdout();
  EXPECT_TRUE(d.Running());
}

}  // namespace
