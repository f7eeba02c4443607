// Two built daemons on one Redis: one schedules, the other only consumes;
// when the scheduling one is killed, the other takes over its jobs and its
// schedule, and every candle is stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "support/backlog_rig.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"
#include "support/sentinel.h"

using namespace std::chrono_literals;
using testsupport::FakeExchange;

namespace {

// The instrument is spliced into the raw string unescaped, so it must hold no quotes or
// backslashes. Job("BTC-USDT") gives {"InstId":"BTC-USDT","Bar":"15m","Limit":"3"}; the limit of 3
// is where the three candles per instrument counted below come from.
std::string Job(const std::string& inst) { return R"({"InstId":")" + inst + R"(","Bar":"15m","Limit":"3"})"; }

// Collector a is made the leader with three jobs stuck under way, b joins as a mere consumer, then
// a is killed. Redis is all the two share, so b can learn of the death only from keys a no longer
// renews.
TEST(DaemonCluster, AKilledLeadersJobsAndScheduleAreTakenOver) {
  testsupport::RedisServer redis;
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dirA, dirB;
  for (auto* dir : {&dirA, &dirB})
    dir->Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  // Both daemons get the same Redis and collector; only the instance name differs. It ends up in
  // the keys checked below, such as restQueue|processing|a and collector|instance|a.
  auto env = [&](const std::string& instance) {
    return std::map<std::string, std::string>{{"REDIS_URL", redis.address()},
                                              {"ZARVIK_FluentBitUrl", collector.Address()},
                                              {"COLLECTOR_INSTANCE", instance}};
  };
  // The first one's fetches hang, so its jobs stay in its processing list.
  exchange.SetMode(FakeExchange::Mode::Hang);
  // a must be seen scheduling before b is started, otherwise b could win the lease and the roles
  // below would be swapped.
  auto a = std::make_unique<testsupport::Daemon>(dirA.path(), env("a"));
  ASSERT_TRUE(a->WaitFor([](const std::string& o) { return o.find("start LoopAllCoinsList") != std::string::npos; }, 30s))
      << a->Stdout();
  const std::vector<std::string> instruments = {"BTC-USDT", "ETH-USDT", "SOL-USDT"};
  for (const auto& inst : instruments) redis.Cli({"LPUSH", "restQueue", Job(inst)});
  // Three candle requests at the exchange show that all three jobs have left the queue, so the
  // processing list can be checked for exactly 3 without a race.
  ASSERT_TRUE(exchange.WaitForRequests(FakeExchange::kCandlesPath, 3, 10s));
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue|processing|a"}), "3");

  testsupport::Daemon b(dirB.path(), env("b"));
  ASSERT_TRUE(b.WaitFor([](const std::string& o) { return o.find("scheduler: not the leader, consuming only\n") != std::string::npos; }, 30s))
      << b.Stdout();
  EXPECT_EQ(b.Stdout().find("start LoopAllCoinsList"), std::string::npos) << "one scheduler at a time";

  // SIGKILL cannot be caught, so a has no chance to put its jobs back or give up the lease. What
  // it leaves in Redis is what b has to deal with.
  ASSERT_TRUE(a->Signal(SIGKILL));
  ASSERT_TRUE(a->WaitExit(10s).has_value());
  auto killedAt = std::chrono::steady_clock::now();
  // Fetches are answered only once a is gone. It never had a candle page served, so the candles
  // found below are b's work.
  exchange.SetMode(FakeExchange::Mode::Normal);

  ASSERT_TRUE(b.WaitFor([](const std::string& o) { return o.find("restQueue jobs taken over from a: 3\n") != std::string::npos; }, 40s))
      << b.Stdout();
  auto tookJobs = std::chrono::steady_clock::now() - killedAt;
  ASSERT_TRUE(b.WaitFor([](const std::string& o) { return o.find("scheduler: lease taken, scheduling\n") != std::string::npos; }, 40s))
      << b.Stdout();
  // Taken after the wait for the jobs has returned, so this figure is never below tookJobs, even
  // if b printed its lease line first.
  auto tookSchedule = std::chrono::steady_clock::now() - killedAt;
  EXPECT_TRUE(b.WaitFor([](const std::string& o) { return o.find("start LoopAllCoinsList") != std::string::npos; }, 10s));
  std::cout << "take-over after kill -9: jobs " << std::chrono::duration_cast<std::chrono::milliseconds>(tookJobs).count()
            << " ms, schedule " << std::chrono::duration_cast<std::chrono::milliseconds>(tookSchedule).count() << " ms\n";
  // Within the heartbeat's lifetime and one take-over round; the lease's
  // lifetime and one renewal.
  EXPECT_LT(tookJobs, 25s);
  EXPECT_LT(tookSchedule, 25s);

  // Three instruments with three rows each make nine candle posts.
  ASSERT_TRUE(collector.WaitForPosts(9, 20s)) << b.Stdout();
  for (const auto& inst : instruments) {
    auto keys = redis.Keys("candle15m|" + inst + "|ts:*");
    size_t candles = 0;
    // The pattern matches each candle key and also the refer key beside it, which is the same name
    // with |refer at the end. Skipping those leaves one count per candle, so three candles with
    // their refer keys give 3 and not 6.
    for (const auto& [key, stored] : keys) candles += key.find("|refer") == std::string::npos;
    EXPECT_EQ(candles, 3u) << inst;
  }
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue|processing|a"}), "0");
  // The leader key holds the instance name of the lease holder, so its value shows who schedules,
  // while the heartbeat keys below show who is alive.
  EXPECT_EQ(redis.Cli({"GET", "collector|leader"}), "b");
  EXPECT_EQ(redis.Cli({"EXISTS", "collector|instance|a"}), "0");
  EXPECT_EQ(redis.Cli({"EXISTS", "collector|instance|b"}), "1");
}

// Two collectors under one instance name: the second sees the first's
// heartbeat renewed and refuses to start, leaving the first's jobs alone.
// After a kill -9 of the first, a restart under the name waits out the
// heartbeat left behind and takes the jobs up again.
TEST(DaemonCluster, ASecondCollectorUnderANameInUseRefusesAndARestartAfterAKillGoesOn) {
  testsupport::RedisServer redis;
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dirA, dirB, dirC;
  for (auto* dir : {&dirA, &dirB, &dirC})
    dir->Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  // One environment for all three daemons, so they compete for the same heartbeat key and the same
  // processing list. Only their directories differ.
  const std::map<std::string, std::string> env = {{"REDIS_URL", redis.address()},
                                                  {"ZARVIK_FluentBitUrl", collector.Address()},
                                                  {"COLLECTOR_INSTANCE", "same"}};
  const std::string heartbeat = "collector|instance|same", processing = "restQueue|processing|same";
  // The first one's fetches hang, so its jobs stay in its processing list.
  exchange.SetMode(FakeExchange::Mode::Hang);
  auto first = std::make_unique<testsupport::Daemon>(dirA.path(), env);
  const std::vector<std::string> instruments = {"BTC-USDT", "ETH-USDT", "SOL-USDT"};
  for (const auto& inst : instruments) redis.Cli({"LPUSH", "restQueue", Job(inst)});
  ASSERT_TRUE(exchange.WaitForRequests(FakeExchange::kCandlesPath, 3, 30s)) << first->Stdout();
  // An assertion that stops the test: the checks that these jobs are left alone, and later put
  // back, mean nothing unless all three are in the list now.
  ASSERT_EQ(redis.Cli({"LLEN", processing}), "3");
  // The heartbeat's value is kept to tell processes under one name apart: it must be the same
  // after the second one's refusal and different after the restart.
  const std::string token = redis.Cli({"GET", heartbeat});
  // The token ends in 16 characters after its first colon. With the colon at index 4, for example,
  // the size must be 4 + 17 = 21.
  EXPECT_EQ(token.size(), token.find(':') + 17) << token;

  {
    auto startedAt = std::chrono::steady_clock::now();
    testsupport::Daemon second(dirB.path(), env);
    // The second one must end by itself with status 2. The wait is long because it first watches
    // whether the heartbeat runs out before it refuses.
    EXPECT_EQ(second.WaitExit(60s), std::optional<int>(2)) << second.Stdout();
    std::cout << "[figures] a second collector under a name in use exits "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count()
              << " ms after its start\n";
    std::string out = second.Stdout();
    // Both lines are searched as one string, so the refusal must follow the waiting line with
    // nothing printed between them.
    EXPECT_NE(out.find("waiting for the heartbeat of same to run out\n"
                       "instance name in use by a live collector: same\n"),
              std::string::npos)
        << out;
    // None of these may appear: a process that put jobs back, consumed or scheduled before
    // refusing would have interfered with the live collector of the same name.
    for (const char* started : {"before: ", "restQueue jobs put back", "LoopAllCoinsList", "scheduler"})
      EXPECT_EQ(out.find(started), std::string::npos) << started;
  }
  EXPECT_EQ(redis.Cli({"LLEN", processing}), "3") << "the first one's jobs are left alone";
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue"}), "0");
  // An unchanged token shows that the second one did not overwrite the heartbeat, and that the
  // first one's renewals keep the value.
  EXPECT_EQ(redis.Cli({"GET", heartbeat}), token);
  EXPECT_TRUE(first->Running());

  ASSERT_TRUE(first->Signal(SIGKILL));
  ASSERT_TRUE(first->WaitExit(10s).has_value());
  // As long as the exchange hangs, the jobs put back could not finish. The switch comes after the
  // first one's exit, so it cannot complete them itself.
  exchange.SetMode(FakeExchange::Mode::Normal);
  auto killedAt = std::chrono::steady_clock::now();
  testsupport::Daemon restarted(dirC.path(), env);
  // The restarted daemon reports jobs put back, not taken over from another: under the same name,
  // the list left behind is its own.
  auto putBack = [](const std::string& o) { return o.find("restQueue jobs put back: 3\n") != std::string::npos; };
  ASSERT_TRUE(restarted.WaitFor(putBack, 60s)) << restarted.Stdout();
  std::cout << "[figures] a restart under the name after kill -9 takes its jobs up again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt).count()
            << " ms after the kill\n";
  // The restart begins with the same wait as the refused one. The difference is that nobody renews
  // the heartbeat now, so it runs out and the start goes on.
  EXPECT_NE(restarted.Stdout().find("waiting for the heartbeat of same to run out\n"), std::string::npos);
  ASSERT_TRUE(collector.WaitForPosts(9, 30s)) << restarted.Stdout();
  for (const auto& inst : instruments) {
    size_t candles = 0;
    for (const auto& [key, stored] : redis.Keys("candle15m|" + inst + "|ts:*"))
      candles += key.find("|refer") == std::string::npos;
    EXPECT_EQ(candles, 3u) << inst;
  }
  // A new process writes its own token even under an old name, which is how a left-behind
  // heartbeat and a live one can be told apart.
  EXPECT_NE(redis.Cli({"GET", heartbeat}), token);
  EXPECT_TRUE(restarted.Running());
}

// Three collectors share a backlog of 3,000 jobs; the scheduling one is
// killed mid-run. Every job is stored, none is lost; only jobs the killed
// one had under way are fetched twice. The records it had not posted wait
// in its stream, which a survivor takes over: every candle is posted.
TEST(DaemonCluster, ThreeCollectorsShareABacklogAndLoseNothingWhenTheLeaderIsKilled) {
#ifdef COLLECTOR_EMULATED
  // Three emulated daemons working off 3,000 pages outrun the waits below
  // on a two-core machine; the logic under test is the same on every
  // architecture and runs in the native phases.
  GTEST_SKIP() << "too heavy under emulation";
#endif
  constexpr int kJobs = 3000;
  testsupport::BacklogRig rig;  // its own daemon stays unstarted
  // The whole backlog is queued before any collector starts, so the three share one fixed set of
  // jobs, numbered 0 to 2999.
  rig.Push(0, kJobs);
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
  std::vector<std::unique_ptr<testsupport::Daemon>> daemons;
  for (const char* instance : {"c1", "c2", "c3"}) {
    dirs.push_back(std::make_unique<testsupport::TempDir>());
    dirs.back()->Write("configs/basicConfig.json", testsupport::SettingsFor("", rig.exchange.BaseUrl(), "k", "s", "p"));
    daemons.push_back(std::make_unique<testsupport::Daemon>(
        dirs.back()->path(), std::map<std::string, std::string>{{"REDIS_URL", rig.redis.address()},
                                                                {"ZARVIK_FluentBitUrl", rig.collector.Address()},
                                                                {"COLLECTOR_INSTANCE", instance},
                                                                {"COLLECTOR_CANDLE_RATE", "100"},
                                                                {"TZ", "UTC"}}));
    // Started one after the other, so the first holds the lease.
    ASSERT_TRUE(daemons.back()->WaitFor([](const std::string& o) { return o.find("before: ") != std::string::npos; }, 30s))
        << daemons.back()->Stdout();
  }
  // With a third stored, 1,000 of 3,000 jobs, the kill falls in the middle of the run: there is
  // work done, work under way and work still queued.
  ASSERT_TRUE(rig.WaitStored(kJobs / 3, 120s)) << rig.StoredJobs() << " stored";
  // The kill below hits daemons[0]. If c1 had lost the lease by now, the test would no longer be
  // killing the leader, so it stops here.
  ASSERT_EQ(rig.redis.Cli({"GET", "collector|leader"}), "c1");
  size_t scheduling = 0;
  for (auto& d : daemons) scheduling += d->Stdout().find("start LoopAllCoinsList") != std::string::npos;
  EXPECT_EQ(scheduling, 1u) << "one scheduler at a time";
  ASSERT_TRUE(daemons[0]->Signal(SIGKILL));
  ASSERT_TRUE(daemons[0]->WaitExit(10s).has_value());
  // Read after the exit, when c1 can no longer change its list. This number is the upper limit for
  // jobs fetched twice.
  long underWay = rig.Llen("restQueue|processing|c1");  // none can take it over for a heartbeat's lifetime

  ASSERT_TRUE(rig.WaitStored(kJobs, 180s)) << rig.StoredJobs() << " stored";
  // Each job yields kRows candles, so this is the exact number of candles that must be posted,
  // whoever posts them.
  const size_t candles = size_t{kJobs} * testsupport::BacklogRig::kRows;
  // Its stream is taken over once its heartbeat has run out; tickers and
  // repeated posts count as taken too, so only the candles tell.
  testsupport::Eventually([&] { return rig.PostedCandles() >= candles; }, 60s, 250ms);
  size_t posted = rig.PostedCandles();
  std::string survivorsOut = daemons[1]->Stdout() + daemons[2]->Stdout();
  std::cout << "[figures] posts: " << posted << " of " << candles << " candles; records taken over from c1 by "
            << testsupport::CountOf(survivorsOut, "records taken over from c1: ") << " survivor lines\n";
  EXPECT_EQ(posted, candles) << "the killed one's records are posted from its stream";
  EXPECT_EQ(rig.Llen("restQueue"), 0);
  // Jobs can be stored before they have left their processing list, so each list gets up to 30
  // seconds to empty. The killed one's list is included: a survivor must have cleared it.
  for (const char* instance : {"c1", "c2", "c3"}) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string list = std::string("restQueue|processing|") + instance;
    while (rig.Llen(list) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.Llen(list), 0) << instance;
  }
  // The exchange's own count per instrument tells the jobs apart: 0 pages served means a lost job,
  // 1 is the normal case, and 2 or more means the job was fetched again after the kill.
  size_t twice = 0, missing = 0;
  for (int job = 0; job < kJobs; ++job) {
    size_t served = rig.exchange.CandlesServed(testsupport::BacklogRig::InstId(job), "1m");
    missing += served == 0;
    twice += served > 1;
  }
  std::cout << "[figures] 3 collectors, 3000 jobs, leader killed with " << underWay << " under way: " << twice
            << " jobs fetched twice, " << missing << " never fetched\n";
  EXPECT_EQ(missing, 0u);
  // With 12 jobs under way at the kill, up to 12 may be fetched twice. The max with 0 keeps a
  // negative length from turning into a huge unsigned limit, which would let the check pass
  // whatever the count.
  EXPECT_LE(twice, static_cast<size_t>(std::max(underWay, 0L))) << "only what the killed one had under way";
  std::string survivors = daemons[1]->Stdout() + daemons[2]->Stdout();
  // Counted over both survivors' output together: 0 would mean nobody took the schedule, 2 that it
  // changed hands again or both claimed it.
  EXPECT_EQ(testsupport::CountOf(survivors, "scheduler: lease taken, scheduling\n"), 1u) << "one takes the schedule";
}

// A collector killed between a page's markers and its index leaves the
// markers set and the job in its processing list. The one that takes the
// job over stores it as a retry: every row gets its index member although
// each was seen before. A job of the same list not begun is stored too.
TEST(DaemonCluster, AJobTakenOverAfterAKillBetweenMarkersAndIndexEndsIndexed) {
  using testsupport::BacklogRig;
  BacklogRig rig;
  // The page's candle keys and markers as a first run stored them, its
  // index gone as if that run had been killed before writing it.
  rig.StartDaemon({{"COLLECTOR_INSTANCE", "dead"}});
  rig.Push(0, 1);
  ASSERT_TRUE(rig.WaitStored(1, 30s)) << rig.daemon().Stdout();
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.Llen("restQueue|processing|dead") == 0; }, 30s));
  ASSERT_TRUE(rig.daemon().Signal(SIGTERM));
  ASSERT_TRUE(rig.daemon().WaitExit(30s).has_value());
  rig.redis.Cli({"DEL", "candle1m|" + BacklogRig::InstId(0) + "|sortedSet"});
  size_t markers = 0;
  for (const auto& [key, value] : rig.redis.Keys("candle1m|" + BacklogRig::InstId(0) + "|ts:*"))
    markers += key.find("|refer") != std::string::npos;
  ASSERT_EQ(markers, size_t{BacklogRig::kRows});
  ASSERT_EQ(rig.redis.Cli({"EXISTS", "collector|instance|dead"}), "0") << "no heartbeat";
  rig.redis.Cli({"LPUSH", "restQueue|processing|dead", BacklogRig::Entry(0), BacklogRig::Entry(1)});

  rig.StartDaemon();
  ASSERT_TRUE(rig.daemon().WaitFor(
      [](const std::string& o) { return o.find("restQueue jobs taken over from dead: 2\n") != std::string::npos; }, 60s))
      << rig.daemon().Stdout();
  // Both fetched (job 0 a second time) and out of every list: done.
  auto done = [&] {
    return rig.exchange.CandlesServed(BacklogRig::InstId(0), "1m") == 2 &&
           rig.exchange.CandlesServed(BacklogRig::InstId(1), "1m") == 1 && rig.Llen("restQueue") == 0 &&
           rig.Llen("restQueue|processing|dead") == 0 && rig.Llen(BacklogRig::kProcessing) == 0;
  };
  ASSERT_TRUE(testsupport::Eventually(done, 60s)) << rig.daemon().Stdout();
  for (int job : {0, 1})
    EXPECT_TRUE(rig.Stored(job)) << job << ": "
                                 << rig.redis.Cli({"ZRANGE", "candle1m|" + BacklogRig::InstId(job) + "|sortedSet", "0", "-1"});
  EXPECT_NE(rig.daemon().Stdout().find("restQueue jobs taken up again: 2\n"), std::string::npos)
      << rig.daemon().Stdout();
}

// Two collectors behind Redis Sentinel; the master is killed mid-run and
// the replica promoted. Both follow the new master without a restart, and
// every job ends stored there.
TEST(DaemonCluster, CollectorsFollowASentinelFailoverAndLoseNothing) {
  constexpr int kJobs = 1500;
  using testsupport::BacklogRig;
  testsupport::RedisServer master;
  testsupport::RedisServerOptions replicaOf;
  replicaOf.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(master.port())};
  testsupport::RedisServer replica(replicaOf);
  std::vector<std::string> push = {"LPUSH", "restQueue"};
  // All entries go into one LPUSH command, which adds the complete backlog to the master in one
  // step.
  for (int job = 0; job < kJobs; ++job) push.push_back(BacklogRig::Entry(job));
  master.Cli(push);
  // Polls every 50 ms until the predicate holds or time is up. The predicate is asked once more
  // for the result, so it must be free of side effects and stay true once it is.
  auto within = [](std::chrono::seconds timeout, const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return pred();
  };
  // Replication is asynchronous. Without this wait, the replica could be promoted with part of the
  // backlog missing, and the test would blame the collectors for it.
  ASSERT_TRUE(within(20s, [&] { return replica.Cli({"LLEN", "restQueue"}) == std::to_string(kJobs); }));
  testsupport::TempDir sentinelDir;
  testsupport::Sentinel sentinel(sentinelDir.path(), master.port());

  FakeExchange exchange;
  testsupport::FakeCollector collector;
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
  std::vector<std::unique_ptr<testsupport::Daemon>> daemons;
  for (const char* instance : {"f1", "f2"}) {
    dirs.push_back(std::make_unique<testsupport::TempDir>());
    dirs.back()->Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
    // The daemons get the Sentinel address and a master name in place of a fixed Redis address.
    // That is what lets them find the promoted replica later.
    daemons.push_back(std::make_unique<testsupport::Daemon>(
        dirs.back()->path(), std::map<std::string, std::string>{{"REDIS_SENTINELS", sentinel.address()},
                                                                {"REDIS_MASTER_NAME", "m"},
                                                                {"ZARVIK_FluentBitUrl", collector.Address()},
                                                                {"COLLECTOR_INSTANCE", instance},
                                                                {"COLLECTOR_CANDLE_RATE", "100"},
                                                                {"TZ", "UTC"}}));
  }
  // The limit is 1500 * 2 / 3 = 1000, so over 500 jobs have left the queue when the master dies
  // and the rest are still to do.
  ASSERT_TRUE(within(60s, [&] { return std::stol(master.Cli({"LLEN", "restQueue"})) < kJobs * 2 / 3; }))
      << daemons[0]->Stdout();
  master.Kill();
  auto killedAt = std::chrono::steady_clock::now();

  // An empty queue alone is not enough, since a job under way sits in a processing list. Only when
  // all three lists are empty is the work over. The replica is asked directly, as it is the new
  // master.
  auto done = [&] {
    return replica.Cli({"LLEN", "restQueue"}) == "0" && replica.Cli({"LLEN", "restQueue|processing|f1"}) == "0" &&
           replica.Cli({"LLEN", "restQueue|processing|f2"}) == "0";
  };
  ASSERT_TRUE(within(120s, done)) << daemons[0]->Stdout().substr(0, 4000);
  std::cout << "[figures] sentinel failover mid-run: queue worked off " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt).count()
            << " ms after the master was killed\n";
  size_t missing = 0;
  // The sorted set holds one member per candle, so a job fetched again after the failover does not
  // raise the count. Anything other than kRows means the page is incomplete on the new master.
  for (int job = 0; job < kJobs; ++job)
    missing += replica.Cli({"ZCARD", "candle1m|" + BacklogRig::InstId(job) + "|sortedSet"}) != std::to_string(BacklogRig::kRows);
  EXPECT_EQ(missing, 0u) << "jobs not wholly stored on the new master";
  EXPECT_TRUE(collector.WaitForAccepted(size_t{kJobs} * BacklogRig::kRows, 60s));
  for (auto& d : daemons) EXPECT_TRUE(d->Running()) << "followed without a restart";
}

}  // namespace
