// Several collectors on one Redis: the scheduler lease and the take-over of
// the jobs of a collector whose heartbeat is gone, against a real server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/cluster.h"
#include "core/job_queue.h"
#include "platform/ticker.h"
#include "support/capture.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;

namespace {

// Until the key has run out (false if it is still there after timeout).
bool WaitGone(testsupport::RedisServer& redis, const std::string& key, std::chrono::milliseconds timeout = 10s) {
  return testsupport::Eventually([&] { return redis.Cli({"EXISTS", key}) == "0"; }, timeout, 10ms);
}

TEST(SchedulerLease, OneHolderAtATimeRenewedReleasedAndTakenOnceRunOut) {
  testsupport::RedisServer redis;
  auto cli = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
  core::ClusterTiming quick{.heartbeatLifetime = 1000ms, .leaseLifetime = 400ms};
  core::SchedulerLease a(cli, "a", quick), b(cli, "b", quick);

  auto [held, err] = a.Hold();
  EXPECT_TRUE(held);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(b.Hold().first) << "held by a";
  EXPECT_TRUE(a.Hold().first) << "a renews its own";
  EXPECT_EQ(redis.Cli({"GET", "collector|leader"}), "a");

  // b's release leaves a's lease alone.
  EXPECT_FALSE(b.Release());
  EXPECT_EQ(redis.Cli({"GET", "collector|leader"}), "a");
  EXPECT_FALSE(a.Release());
  EXPECT_TRUE(b.Hold().first) << "released: the next one takes it at once";

  // b stops renewing: once the lease runs out a takes it, and b cannot
  // renew what is now a's.
  ASSERT_TRUE(WaitGone(redis, "collector|leader"));
  EXPECT_TRUE(a.Hold().first);
  EXPECT_FALSE(b.Hold().first);
  int64_t ttl = std::stoll(redis.Cli({"PTTL", "collector|leader"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 400);
}

TEST(Presence, TakesOverOnlyTheJobsOfCollectorsWithoutAHeartbeat) {
  testsupport::RedisServer redis;
  auto cli = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
  core::ClusterTiming quick{.heartbeatLifetime = 300ms, .leaseLifetime = 1000ms};
  core::Presence me(cli, "me", quick), alive(cli, "alive", quick);
  ASSERT_FALSE(me.Beat());
  ASSERT_FALSE(alive.Beat());
  // Processing lists hold the newest taken job on the left.
  for (const char* job : {"d1", "d2", "d3"}) redis.Cli({"LPUSH", "restQueue|processing|dead", job});
  redis.Cli({"LPUSH", "restQueue|processing|alive", "a1"});
  redis.Cli({"LPUSH", "restQueue|processing|me", "m1"});
  redis.Cli({"LPUSH", "restQueue", "new"});

  auto [taken, err] = me.TakeOverDead();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, size_t>>{{"dead", 3}}));
  // Into the taker's own list, not the queue, where another collector
  // would take them as first stores; in the order taken, the dead one's
  // oldest next to the taker's own.
  EXPECT_EQ(redis.Cli({"LRANGE", "restQueue|processing|me", "0", "-1"}), "d3,d2,d1,m1");
  EXPECT_EQ(redis.Cli({"LRANGE", "restQueue", "0", "-1"}), "new");
  EXPECT_EQ(redis.Cli({"EXISTS", "restQueue|processing|dead"}), "0");
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue|processing|alive"}), "1");

  // Once its heartbeat runs out, the other's jobs are taken over too; an
  // ended heartbeat counts at once.
  ASSERT_TRUE(WaitGone(redis, "collector|instance|alive"));
  ASSERT_FALSE(me.Beat());
  std::tie(taken, err) = me.TakeOverDead();
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, size_t>>{{"alive", 1}}));
  EXPECT_EQ(redis.Cli({"LRANGE", "restQueue|processing|me", "0", "-1"}), "a1,d3,d2,d1,m1");
  ASSERT_FALSE(me.End());
  EXPECT_EQ(redis.Cli({"EXISTS", "collector|instance|me"}), "0");
}

// Nothing pushed onto the queue wakes a take for jobs taken over into its
// processing list: being told they arrived ends its wait.
TEST(Presence, JobsTakenOverEndTheWaitOfATakeUnderWay) {
  testsupport::RedisServer redis;
  auto cli = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
  core::Presence me(cli, "me");
  core::JobQueue queue(cli, "me");
  EXPECT_FALSE(queue.PutBackDone());
  ASSERT_FALSE(queue.PutBack().second);
  EXPECT_TRUE(queue.PutBackDone()) << "an empty list counts";
  auto take = std::async(std::launch::async, [&] { return queue.Take(); });  // no time limit
  redis.Cli({"LPUSH", "restQueue|processing|dead", "d1"});
  ASSERT_EQ(me.TakeOverDead().first.size(), 1u);
  queue.Arrived();
  if (take.wait_for(30s) != std::future_status::ready) {
    queue.Cancel();
    FAIL() << "the take went on waiting";
  }
  auto [entry, err] = take.get();
  EXPECT_FALSE(entry.has_value());
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(queue.TakeArrived());
  EXPECT_FALSE(queue.TakeArrived()) << "told once";
  EXPECT_EQ(redis.Cli({"LRANGE", "restQueue|processing|me", "0", "-1"}), "d1");
}

TEST(Presence, ClaimsAFreeNameWaitsOutAStaleHeartbeatAndYieldsToALiveOne) {
  testsupport::RedisServer redis;
  auto cli = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
  core::ClusterTiming quick{.heartbeatLifetime = 400ms, .leaseLifetime = 1000ms};
  const std::string key = "collector|instance|x";
  using Claim = core::Presence::Claim;

  // What a predecessor left: nothing, an older version's "1" that runs
  // out, or a value without an expiry that nobody renews.
  struct Left {
    const char* label;
    std::vector<std::string> set;  // empty: no key
    bool waits;
  };
  for (const Left& c : {Left{"free", {}, false}, Left{"older version's, running out", {"1", "PX", "300"}, true},
                        Left{"without an expiry", {"1"}, true}}) {
    SCOPED_TRACE(c.label);
    redis.Cli({"DEL", key});
    if (!c.set.empty()) {
      std::vector<std::string> argv = {"SET", key};
      argv.insert(argv.end(), c.set.begin(), c.set.end());
      redis.Cli(argv);
    }
    core::Presence me(cli, "x", quick);
    int waited = 0;
    auto [claim, err] = me.ClaimName({}, [&] { ++waited; });
    EXPECT_EQ(claim, Claim::Ours);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(waited, c.waits ? 1 : 0);
    EXPECT_EQ(redis.Cli({"GET", key}), me.token());
    EXPECT_GT(std::stoll(redis.Cli({"PTTL", key})), 0);
  }

  // A live one renews its heartbeat: the name is in use, and neither the
  // claim nor the end of the one refused touches the other's heartbeat.
  core::Presence live(cli, "x", quick), second(cli, "x", quick);
  EXPECT_NE(live.token(), second.token());
  ASSERT_FALSE(live.Beat());
  std::jthread beating([&](std::stop_token stop) {
    while (platform::SleepFor(stop, quick.heartbeatLifetime / 5)) (void)live.Beat();  // a miss fails the claim below
  });
  auto [claim, err] = second.ClaimName({});
  EXPECT_EQ(claim, Claim::InUse);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(second.End());
  EXPECT_EQ(redis.Cli({"GET", key}), live.token());

  // A stop asked during the watch ends it.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(second.ClaimName(stop.get_token()).first, Claim::Stopped);
  beating.request_stop();
  beating.join();
  EXPECT_EQ(redis.Cli({"GET", key}), live.token());
}

TEST(Presence, WithRedisAwayTheClaimCannotTellAndSaysWhy) {
  auto away = std::make_shared<platform::RedisClient>("127.0.0.1:" + std::to_string(testsupport::FreePort()), "", 0);
  auto [claim, err] = core::Presence(away, "x").ClaimName({});
  EXPECT_EQ(claim, core::Presence::Claim::Ours);
  EXPECT_TRUE(err);
}

}  // namespace
