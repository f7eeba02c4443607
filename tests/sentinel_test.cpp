// The Redis client behind Redis Sentinel: it writes to the master the
// sentinel names and follows a failover to the promoted replica without
// being made anew. Real servers: a master, its replica, one sentinel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/redis.h"
#include "support/capture.h"
#include "support/redis_server.h"
#include "support/sentinel.h"

using namespace std::chrono_literals;
using testsupport::Eventually;

namespace {

TEST(RedisSentinel, WritesGoToTheNamedMasterAndFollowAFailover) {
  testsupport::RedisServer master;
  testsupport::RedisServerOptions replicaOf;
  replicaOf.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(master.port())};
  testsupport::RedisServer replica(replicaOf);
  ASSERT_TRUE(Eventually([&] { return replica.Cli({"INFO", "replication"}).find("master_link_status:up") != std::string::npos; }));
  testsupport::TempDir dir;
  testsupport::Sentinel sentinel(dir.path(), master.port());

  platform::RedisOptions options;
  options.sentinels = {"127.0.0.1:1", sentinel.address()};  // the first answers nothing: the next is asked
  options.masterName = "m";
  options.connectTimeout = 500ms;
  platform::RedisClient cli("", "", 0, options);
  ASSERT_TRUE(Eventually([&] { return !cli.Command({"SET", "before", "1"}).second; }, 30s, 50ms));
  EXPECT_EQ(master.Cli({"GET", "before"}), "1");
  // Replication is asynchronous: a master killed first takes the write along.
  ASSERT_TRUE(Eventually([&] { return replica.Cli({"GET", "before"}) == "1"; })) << "not replicated";

  // The sentinel sees the master gone and promotes the replica; the same
  // client writes there once it has.
  auto killedAt = std::chrono::steady_clock::now();
  master.Kill();
  ASSERT_TRUE(Eventually([&] { return !cli.Command({"SET", "after", "2"}).second; }, 60s, 50ms));
  std::cout << "writes again " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt).count()
            << " ms after the master was killed\n";
  // The failover also closes the clients of the promoted server, the
  // test's own among them; its next command connects again.
  EXPECT_TRUE(Eventually([&] { return replica.Cli({"GET", "after"}) == "2"; })) << replica.Cli({"GET", "after"});
  EXPECT_EQ(replica.Cli({"GET", "before"}), "1");
  EXPECT_NE(replica.Cli({"INFO", "replication"}).find("role:master"), std::string::npos);
}

}  // namespace
