// Several collectors on one Redis: the scheduler lease and the take-over of
// the jobs of a collector whose heartbeat is gone, against a real server.
#include <gtest/gtest.h>

#include <thread>

#include "core/cluster.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;

namespace {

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
  std::this_thread::sleep_for(500ms);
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
  // The queue is taken from the right: the dead one's oldest job first.
  EXPECT_EQ(redis.Cli({"LRANGE", "restQueue", "0", "-1"}), "new,d3,d2,d1");
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue|processing|alive"}), "1");
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue|processing|me"}), "1") << "its own list is its own to put back";

  // Once its heartbeat runs out, the other's jobs are taken over too; an
  // ended heartbeat counts at once.
  std::this_thread::sleep_for(400ms);
  ASSERT_FALSE(me.Beat());
  std::tie(taken, err) = me.TakeOverDead();
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, size_t>>{{"alive", 1}}));
  ASSERT_FALSE(me.End());
  EXPECT_EQ(redis.Cli({"EXISTS", "collector|instance|me"}), "0");
}

}  // namespace
