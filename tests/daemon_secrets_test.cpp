// The exchange secret key, the API passphrase and the Redis password reach
// nothing the daemon writes: not its output, not Redis, not the collector,
// not the ticker channel. One run takes every road where they are in play:
// the signed calls (one of them refused), a refused Redis login, the ticker
// poll, the candle road, a malformed queue entry and a refusing collector.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <random>
#include <thread>

#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::Eventually;
using testsupport::FakeCollector;
using testsupport::FakeExchange;

namespace {

// Fresh every run, and long enough never to turn up by chance.
std::string RandomText() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(kAlphabet[pick(rd)]);
  return s;
}

std::string ConfigFile(const FakeExchange& exchange, const std::string& redisPassword) {
  const auto& o = exchange.options();
  return testsupport::SettingsFor("", exchange.BaseUrl(), o.apiKey, o.secretKey, o.passphrase, "", redisPassword);
}

struct Secret {
  std::string name, value;
};

// Where a secret turns up in text, also in part (a half cut off, or split
// over two lines).
std::string Leak(const std::string& text, const std::vector<Secret>& secrets) {
  for (const Secret& s : secrets) {
    const size_t half = s.value.size() / 2;
    for (const std::string& piece : {s.value, s.value.substr(0, half), s.value.substr(half)}) {
      size_t at = text.find(piece);
      if (at == std::string::npos) continue;
      size_t from = at < 80 ? 0 : at - 80;
      return s.name + " shown: ..." + text.substr(from, 200) + "...";
    }
  }
  return "";
}

TEST(DaemonSecrets, NoSecretReachesAnythingTheDaemonWrites) {
  const std::string secretKey = RandomText();
  const std::string passphrase = RandomText();
  const std::string redisPassword = RandomText();
  // The server first wants another password, so the daemon's is refused.
  const std::string serverPassword = RandomText();
  const std::vector<Secret> secrets = {{"secret key", secretKey},
                                       {"passphrase", passphrase},
                                       {"Redis password", redisPassword},
                                       {"server's Redis password", serverPassword}};
  const std::string accessKey = "visible-access-key-" + RandomText().substr(0, 8);

  testsupport::RedisServer redis(serverPassword);
  FakeExchange exchange({.tls = true,
                         .apiKey = accessKey,
                         .secretKey = secretKey,
                         .passphrase = passphrase,
                         .instruments = {"BTC-USDT", "ETH-USDT", "SOL-USDT"}});
  FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", ConfigFile(exchange, redisPassword));

  // The clock probe is refused as the exchange refuses a bad signature; the
  // ticker poll waits until Redis lets the daemon in.
  exchange.SetAnswer("/api/v5/public/time", {401, R"({"msg":"Invalid Sign","code":"50113","data":[]})"});
  exchange.SetMode(testsupport::ExchangeMode::Hang, "/api/v5/market/tickers");
  collector.SetMode(FakeCollector::Mode::ErrorStatus, {}, 500);
  for (auto [score, id] : std::vector<std::pair<int, std::string>>{{1, "BTC-USDT"}, {2, "ETH-USDT"}, {3, "SOL-USDT"}})
    redis.Cli({"ZADD", "tickersList|sortedSet", std::to_string(score), id});
  redis.Cli({"LPUSH", "restQueue", R"({"InstId":"BAD\r\nUSDT","Bar":15,"After":1e999})",
             R"({"InstId":"BTC-USDT","Bar":"15m","After":0,"Before":0,"Limit":"","Duration":0,"WithWs":false})"});
  testsupport::Subscriber sub(redis.address(), "tickerInfo|publish", serverPassword);

  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"CURL_CA_BUNDLE", exchange.CertFile()},
                                     {"COLLECTOR_INSTANCE", "secrets"},
                                     {"TZ", "UTC"}});
  ASSERT_TRUE(d.WaitFor(
      [](const std::string& o) {
        return CountOf(o, "redis状态不可用:") == 11 && CountOf(o, "brpop err: WRONGPASS") >= 1;
      },
      30s))
      << d.Stdout();

  // Redis takes the daemon's password as well from now on.
  ASSERT_EQ(redis.Cli({"ACL", "SETUSER", "default", ">" + redisPassword}), "OK");
  exchange.SetMode(testsupport::ExchangeMode::Normal, "/api/v5/market/tickers");
  ASSERT_TRUE(sub.WaitFor(3, 30s)) << d.Stdout();
  ASSERT_TRUE(Eventually([&] { return redis.Keys("candle*").size() == 7; }, 30s)) << d.Stdout();
  // Every record is refused at least once before the collector takes them.
  ASSERT_TRUE(collector.WaitForPosts(6, 30s));
  ASSERT_TRUE(d.WaitFor([](const std::string& o) { return o.find(" 500 HTTP/1.1 ") != std::string::npos; }, 30s));
  collector.SetMode(FakeCollector::Mode::Normal);
  ASSERT_TRUE(Eventually([&] { return collector.DistinctRecords().size() == 6; }, 60s))
      << collector.DistinctRecords().size() << " of 3 tickers and 3 candles taken";

  // Stopped, so what the orderly stop prints is looked at too.
  ASSERT_TRUE(d.Signal(SIGTERM));
  ASSERT_EQ(d.WaitExit(30s), std::optional<int>(0));

  // Each road ran where a secret was in play.
  std::string out = d.Stdout();
  EXPECT_NE(out.find("serverSystem time: &{" + exchange.BaseUrl() + "/api/v5/public/time  Accept:application/json\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nOK-ACCESS-PASSPHRASE:******\n 401 {\"msg\":\"Invalid Sign\""), std::string::npos)
      << "the refused call, its header text masked";
  EXPECT_NE(out.find("\n  Secret-Key: ******\n"), std::string::npos);
  EXPECT_NE(out.find("\n\t\tOK-ACCESS-PASSPHRASE: ******\n"), std::string::npos);
  EXPECT_NE(out.find("\n\t\tOK-ACCESS-KEY: " + accessKey + "\n"), std::string::npos) << "the access key is shown";
  EXPECT_NE(out.find("redis状态不可用: " + redis.address() + " 0 WRONGPASS "), std::string::npos);
  EXPECT_NE(out.find("before:  BAD\\r\\nUSDT\n"), std::string::npos) << "the malformed entry was taken";
  for (const auto& r : exchange.RequestsTo("/api/v5/market/tickers")) EXPECT_TRUE(r.signatureOk) << r.rejectReason;

  EXPECT_EQ(Leak(out, secrets), "");
  EXPECT_EQ(Leak(d.Stderr(), secrets), "");

  // Every key of every database, names and contents.
  std::string info = redis.Cli({"INFO", "keyspace"});
  ASSERT_NE(info.find("db0:"), std::string::npos);
  for (int db = 0; db < 16; ++db) {
    if (info.find("db" + std::to_string(db) + ":") == std::string::npos) continue;
    for (const auto& [key, stored] : redis.Keys("*", db)) {
      std::string all = key + "\n" + stored.type;
      for (const std::string& part : stored.content) all += "\n" + part;
      EXPECT_EQ(Leak(all, secrets), "") << "db " << db << " key " << key;
    }
  }

  // Every request the collector got (retried ones too), and every message.
  ASSERT_GE(collector.Posts().size(), 12u) << "six records refused once, then taken";
  for (const auto& p : collector.Posts()) {
    std::string all = p.method + " " + p.path + "\n" + p.body;
    for (const auto& [k, v] : p.headers) all += "\n" + k + ": " + v;
    EXPECT_EQ(Leak(all, secrets), "") << p.path;
  }
  for (const std::string& m : sub.Messages()) EXPECT_EQ(Leak(m, secrets), "") << m;
}

}  // namespace
