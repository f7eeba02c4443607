// The real daemon against a collector that refuses and a Redis that
// answers with errors (out of memory, a wrong password, a read-only
// replica): it says what failed and takes up its work once the fault is gone.
#include <gtest/gtest.h>

#include "support/bad_input.h"

using namespace testsupport::badinput;

namespace {

TEST_F(QueueRoad, CollectorErrorStatuses) {
  Rig& r = *rig_;
  auto postsTo = [&](const std::string& bar) {
    std::vector<testsupport::CollectorPost> out;
    for (auto& p : r.collector.Posts())
      if (p.path == "/brisol.log.candle." + bar) out.push_back(p);
    return out;
  };
  const std::string url = "requested, response: http://" + r.collector.Address() + "/brisol.log.candle.";

  // 404 and 413 are answers, not failures: each record is posted once.
  struct Refusal { int status; std::string bar; };
  for (const Refusal& f : {Refusal{404, "1H"}, Refusal{413, "2H"}}) {
    SCOPED_TRACE(f.status);
    r.collector.SetMode(FakeCollector::Mode::ErrorStatus, {}, f.status);
    r.redis.Cli({"LPUSH", "restQueue", Job("ETH-USDT", f.bar)});
    ASSERT_TRUE(WaitStored("ETH-USDT", f.bar)) << r.daemon->Stdout();
    ExpectSameStore(r.redis.Keys("candle" + f.bar + "|ETH-USDT|*"), NormalStore("ETH-USDT", f.bar));
    ASSERT_TRUE(Eventually([&] { return postsTo(f.bar).size() >= 3; }, 20s));
    ASSERT_TRUE(r.daemon->WaitFor(Has(url + f.bar + " ", 3), 20s));
    for (const std::string& line : testsupport::Lines(r.daemon->Stdout()))
      if (line.rfind(url + f.bar + " ", 0) == 0) {
        EXPECT_NE(line.find(" " + std::to_string(f.status) + " HTTP/1.1 "), std::string::npos) << line;
      }
  }

  // 500 is retried until the collector takes the records.
  r.collector.SetMode(FakeCollector::Mode::ErrorStatus, {}, 500);
  r.redis.Cli({"LPUSH", "restQueue", Job("ETH-USDT", "4H")});
  ASSERT_TRUE(WaitStored("ETH-USDT", "4H")) << r.daemon->Stdout();
  ASSERT_TRUE(Eventually([&] { return postsTo("4H").size() >= 6; }, 30s)) << "every record tried again";
  std::set<std::string> refused;
  for (auto& p : postsTo("4H")) refused.insert(p.body);
  EXPECT_EQ(refused.size(), 3u);
  r.collector.SetMode(FakeCollector::Mode::Normal);
  ASSERT_TRUE(Eventually(
      [&] {
        std::set<std::string> taken;
        for (auto& p : postsTo("4H"))
          if (p.status == 201) taken.insert(p.body);
        return taken == refused;
      },
      60s))
      << r.daemon->Stdout().substr(0, 20000);
  EXPECT_NE(r.daemon->Stdout().find(" 500 HTTP/1.1 "), std::string::npos);

  // By now the first refusals had time for a retry too, and got none.
  EXPECT_EQ(postsTo("1H").size(), 3u);
  EXPECT_EQ(postsTo("2H").size(), 3u);
  EXPECT_TRUE(r.daemon->Running());
}

TEST_F(QueueRoad, RedisOutOfMemoryThenBack) {
  Rig& r = *rig_;
  struct Restore {
    RedisServer& redis;
    ~Restore() { redis.Cli({"CONFIG", "SET", "maxmemory", "0"}); }
  } restore{r.redis};

  // Job A is fetched when memory runs out; job B waits in the queue.
  r.exchange.SetMode(testsupport::ExchangeMode::Hang, kCandles);
  const size_t asked = r.exchange.RequestsTo(kCandles).size();
  r.redis.Cli({"LPUSH", "restQueue", Job("SOL-USDT", "15m")});
  ASSERT_TRUE(r.exchange.WaitForRequests(kCandles, asked + 1, 20s));
  r.redis.Cli({"LPUSH", "restQueue", Job("XRP-USDT", "15m")});
  ASSERT_EQ(r.redis.Cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(r.redis.Cli({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  ASSERT_EQ(r.redis.Cli({"SET", "probe", "1"}).rfind("ERR OOM ", 0), 0u) << "writes are refused";
  const size_t outBefore = r.daemon->Stdout().size();
  r.exchange.SetMode(testsupport::ExchangeMode::Normal, kCandles);

  // The page has met the refusal: its store waits to try again, or (once
  // the job is done with) the next take is refused as well.
  ASSERT_TRUE(r.daemon->WaitFor(
      [&](const std::string& o) {
        std::string now = o.substr(std::min(outBefore, o.size()));
        return now.find("store retry in: ") != std::string::npos || now.find("brpop err: OOM ") != std::string::npos;
      },
      30s))
      << r.daemon->Stdout().substr(outBefore);
  EXPECT_NE(r.daemon->Stdout().find(" OOM command not allowed when used memory > 'maxmemory'.\n", outBefore),
            std::string::npos)
      << "a line says why";
  EXPECT_TRUE(r.redis.Keys("candle15m|SOL-USDT|*").empty()) << "nothing half stored";
  EXPECT_TRUE(r.redis.Keys("candle15m|XRP-USDT|*").empty());
  EXPECT_EQ(r.redis.Cli({"LRANGE", "restQueue", "0", "-1"}), Job("XRP-USDT", "15m"));

  ASSERT_EQ(r.redis.Cli({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  ASSERT_TRUE(WaitStored("XRP-USDT", "15m", 60s)) << r.daemon->Stdout().substr(outBefore);
  ExpectSameStore(r.redis.Keys("candle15m|XRP-USDT|*"), NormalStore("XRP-USDT", "15m"));
  // The job whose store met the refusal is not lost either.
  EXPECT_TRUE(Eventually([&] { return r.redis.Keys("candle15m|SOL-USDT|*").size() == 7; }, 30s))
      << "SOL-USDT was given up while Redis refused writes:\n" << r.daemon->Stdout().substr(outBefore, 3000);
  ExpectSameStore(r.redis.Keys("candle15m|SOL-USDT|*"), NormalStore("SOL-USDT", "15m"));
  // The job leaves its processing list once its page's last round and its
  // records are through, a moment after its keys show.
  EXPECT_TRUE(Eventually([&] { return r.redis.Cli({"LLEN", "restQueue|processing|bad-input"}) == "0"; }, 10s));
  EXPECT_TRUE(r.daemon->Running());
}

// ---------------------------------------------------------------------------
// Redis refusing the daemon from the start; both cases take up the waiting
// job once the refusal is gone.

// Every scan loop started, the consumer met the server's refusal and a
// watch-list read has printed its list.
bool StartedAgainstRefusals(Daemon& d, const std::string& refused) {
  return d.WaitFor(
      [&](const std::string& o) {
        return CountOf(o, "start LoopAllCoinsList:") == 10 && CountOf(o, "brpop err: " + refused) >= 1 &&
               CountOf(o, "curList: ") >= 1;
      },
      30s);
}

TEST(DaemonBadInput, WrongRedisPasswordThenAccepted) {
  const std::string serverPassword = "server-side-password-4d1f";
  const std::string daemonPassword = "daemon-side-password-9b2e";
  RedisServer redis(serverPassword);
  FakeExchange exchange;
  FakeCollector collector;
  TempDir dir;
  dir.Write("configs/basicConfig.json", ConfigFile(exchange, "", daemonPassword));
  WatchList(redis, kWatch);
  redis.Cli({"LPUSH", "restQueue", Job("BTC-USDT", "15m")});
  Daemon d(dir.path(), {{"REDIS_URL", redis.address()}, {"ZARVIK_FluentBitUrl", collector.Address()}, {"TZ", "UTC"}});

  const std::string refused = "WRONGPASS invalid username-password pair or user is disabled.";
  ASSERT_TRUE(StartedAgainstRefusals(d, refused)) << d.Stdout();
  std::string out = d.Stdout();
  EXPECT_EQ(CountOf(out, "redis状态不可用: " + redis.address() + " 0 " + refused + "\n"), 11u);
  EXPECT_EQ(CountOf(out, "init redis client err:  " + refused + "\n"), 11u);
  EXPECT_NE(out.find("zrevrange err: " + refused + "\ncurList:  []\n"), std::string::npos);
  EXPECT_EQ(redis.Keys().size(), 2u) << "the watch list and the waiting job only";

  ASSERT_EQ(redis.Cli({"ACL", "SETUSER", "default", ">" + daemonPassword}), "OK");
  ASSERT_TRUE(Eventually([&] { return redis.Keys("candle*").size() == 7; }, 60s)) << d.Stdout();
  ExpectSameStore(redis.Keys("candle*"), NormalStore("BTC-USDT", "15m"));
  EXPECT_TRUE(d.Running());
  for (const std::string& text : {d.Stdout(), d.Stderr()}) {
    EXPECT_EQ(text.find(serverPassword), std::string::npos);
    EXPECT_EQ(text.find(daemonPassword), std::string::npos);
  }
}

TEST(DaemonBadInput, ReadOnlyReplicaThenPromoted) {
  RedisServer master;
  RedisServer replica({.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(master.port())}});
  FakeExchange exchange;
  FakeCollector collector;
  TempDir dir;
  dir.Write("configs/basicConfig.json", ConfigFile(exchange));
  WatchList(master, kWatch);
  master.Cli({"LPUSH", "restQueue", Job("BTC-USDT", "15m")});
  ASSERT_TRUE(Eventually([&] { return replica.Cli({"LLEN", "restQueue"}) == "1"; }, 20s)) << "replicated";
  const auto replicated = replica.Keys();

  Daemon d(dir.path(), {{"REDIS_URL", replica.address()},
                        {"ZARVIK_FluentBitUrl", collector.Address()},
                        {"COLLECTOR_INSTANCE", "ro"},
                        {"TZ", "UTC"}});
  const std::string refused = "READONLY You can't write against a read only replica.";
  ASSERT_TRUE(StartedAgainstRefusals(d, refused)) << d.Stdout();
  std::string out = d.Stdout();
  EXPECT_EQ(CountOf(out, "redis状态不可用:"), 0u) << "a replica answers PING";
  EXPECT_NE(out.find("curList:  [BTC-USDT ETH-USDT SOL-USDT XRP-USDT DOGE-USDT]\n"), std::string::npos);
  EXPECT_EQ(replica.Keys(), replicated) << "nothing written";

  ASSERT_EQ(replica.Cli({"REPLICAOF", "NO", "ONE"}), "OK");
  ASSERT_TRUE(Eventually([&] { return replica.Keys("candle*").size() == 7; }, 60s)) << d.Stdout();
  ExpectSameStore(replica.Keys("candle*"), NormalStore("BTC-USDT", "15m"));
  EXPECT_TRUE(Eventually([&] { return replica.Cli({"LLEN", "restQueue"}) == "0"; }, 10s));
  EXPECT_TRUE(Eventually([&] { return replica.Cli({"LLEN", "restQueue|processing|ro"}) == "0"; }, 10s));
  EXPECT_TRUE(master.Keys("candle*").empty());
  EXPECT_TRUE(d.Running());
}

}  // namespace
