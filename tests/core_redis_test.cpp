#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/core.h"
#include "core/metrics.h"
#include "support/capture.h"
#include "support/redis_server.h"

using testsupport::RedisServer;
using testsupport::StdoutCapture;
using testsupport::TempDir;

namespace {

// A configuration file with one Redis object, and settings that read it.
struct Settings {
  TempDir dir;
  core::Settings value;
  // Takes the Redis object as raw JSON and puts it under the empty environment name, which is the
  // one read while goEnv is left empty.
  explicit Settings(const std::string& redisJson) {
    dir.Write("configs/basicConfig.json", R"({"":{"redis":)" + redisJson + "}}");
    // none.json is not written, so Init has to go on to the second path.
    value.configPaths = {dir.path() + "/none.json", dir.path() + "/configs/basicConfig.json"};
  }
};

// The texts are inserted without escaping, so a quote or backslash in url or password would break
// the JSON.
std::string RedisJson(const std::string& url, const std::string& password, int64_t index) {
  return R"({"url":")" + url + R"(","password":")" + password + R"(","index":)" + std::to_string(index) + "}";
}

}  // namespace

TEST(CoreInit, PrintsExactlyTheEnvironmentLinesWhenAllIsWell) {
  RedisServer redis;
  Settings s(RedisJson(redis.address(), "", 0));
  s.value.gitBranch = "main";
  StdoutCapture cap;
  core::Core c;
  c.Init(s.value);
  // Comparing the whole output also proves that no error line was printed. An empty value still
  // leaves its label and the two spaces.
  EXPECT_EQ(cap.Stop(), "当前环境:  \ngitBranch:  main\ngitCommitID:  \n");
  ASSERT_NE(c.redis(), nullptr);
  ASSERT_NE(c.writeLogChan(), nullptr);
  EXPECT_EQ(c.redis()->Ping().first, "PONG");
}

TEST(CoreInit, RedisUrlOverridesOnlyWhenNotEmpty) {
  RedisServer redis;
  // A port with no listener, so a connection to it fails.
  int dead = testsupport::FreePort();
  {
    Settings s(RedisJson(redis.address(), "", 0));
    // An empty redisUrl leaves the address from the file in use, and that server is up.
    s.value.redisUrl = "";
    StdoutCapture cap;
    core::Core c;
    c.Init(s.value);
    EXPECT_EQ(cap.Stop().find("redis状态不可用"), std::string::npos);
  }
  {
    // Only the address is overridden: the expected line pairs the dead address with index 4, which
    // comes from the file.
    Settings s(RedisJson(redis.address(), "", 4));
    std::string deadAddr = "127.0.0.1:" + std::to_string(dead);
    s.value.redisUrl = deadAddr;
    StdoutCapture cap;
    core::Core c;
    c.Init(s.value);
    std::string out = cap.Stop();
    EXPECT_NE(out.find("redis状态不可用: " + deadAddr + " 4 "), std::string::npos) << out;
    EXPECT_NE(out.find("init redis client err:  "), std::string::npos) << out;
    // The context keeps its client; the failure does not stop anything.
    ASSERT_NE(c.redis(), nullptr);
  }
}

TEST(CoreInit, WrongPasswordIsReportedWithoutThePassword) {
  RedisServer redis("right-secret-pw");
  Settings s(RedisJson(redis.address(), "wrong-secret-pw", 2));
  StdoutCapture cap;
  core::Core c;
  c.Init(s.value);
  std::string out = cap.Stop();
  auto lines = testsupport::Lines(out);
  // Three environment lines come first, then the two Redis lines at positions 3 and 4.
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[3].rfind("redis状态不可用: " + redis.address() + " 2 WRONGPASS", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("init redis client err:  WRONGPASS", 0), 0u) << lines[4];
  // Both passwords end in this text, so one search covers the server's and the client's.
  EXPECT_EQ(out.find("secret-pw"), std::string::npos);
}

TEST(CoreInit, DatabaseIndexSelection) {
  RedisServer redis;
  // Each pair is the configured index and the database expected to be used; a negative index ends
  // up in database 0.
  for (auto [index, db] : {std::pair{3, 3}, std::pair{-1, 0}}) {
    Settings s(RedisJson(redis.address(), "", index));
      StdoutCapture cap;
    core::Core c;
    c.Init(s.value);
    cap.Stop();
    // The key differs per round because both rounds share one server: the second looks for its key
    // in database 3, where the first round has written.
    std::string key = "probe" + std::to_string(index);
    ASSERT_FALSE(c.redis()->Command({"SET", key, "v"}).second);
    EXPECT_EQ(redis.Cli({"GET", key}, db), "v") << "index " << index;
    // Looks in the other database of the two, to show that the write went to just one place.
    EXPECT_EQ(redis.Cli({"EXISTS", key}, db == 0 ? 3 : 0), "0");
  }
}

TEST(CoreInit, ClientRecoversWhenTheServerDropsItsConnections) {
  RedisServer redis;
  platform::RedisClient cli(redis.address(), "", 0);
  // Overlapping commands leave several connections in the pool.
  std::vector<std::thread> overlap;
  // Each BLPOP keeps its connection busy for 0.3 seconds, so the four threads cannot share one.
  for (int i = 0; i < 4; ++i) overlap.emplace_back([&] { (void)cli.Command({"BLPOP", "nothing", "0.3"}); });
  for (auto& t : overlap) t.join();
  // The server closes every client connection, as a restart does.
  EXPECT_GE(std::stoi(redis.Cli({"CLIENT", "KILL", "TYPE", "normal"})), 4);
  // One command may meet a dead connection; the next ones connect anew
  // instead of trying the other dead ones.
  (void)cli.Ping();
  EXPECT_EQ(cli.Ping().first, "PONG");
  EXPECT_EQ(cli.Ping().first, "PONG");
}

TEST(GetScoreList, LowestScoresFirst) {
  RedisServer redis;
  Settings s(RedisJson(redis.address(), "", 0));
  core::Core c;
  {
    // Swallows the output of Init, so that the later capture holds only what GetScoreList prints.
    StdoutCapture quiet;
    c.Init(s.value);
  }
  // Scores fall as the number rises: fill(3) gives M0 10, M1 9 and M2 8, so lowest first is M2,
  // M1, M0. The key is deleted first so that members of an earlier fill do not stay.
  auto fill = [&](int n) {
    redis.Cli({"DEL", "tickersList|sortedSet"});
    for (int i = 0; i < n; ++i)
      redis.Cli({"ZADD", "tickersList|sortedSet", std::to_string(10 - i), "M" + std::to_string(i)});
  };
  StdoutCapture cap;
  EXPECT_EQ(c.GetScoreList(5), std::vector<std::string>{});
  fill(3);
  EXPECT_EQ(c.GetScoreList(5), (std::vector<std::string>{"M2", "M1", "M0"}));
  fill(8);
  // The scores run from 10 for M0 down to 3 for M7; the five lowest are 3 to 7, which belong to M7
  // to M3.
  EXPECT_EQ(c.GetScoreList(5), (std::vector<std::string>{"M7", "M6", "M5", "M4", "M3"}));
  EXPECT_EQ(c.GetScoreList(0).size(), 8u) << "count 0 asks for the stop index -1: every member";
  std::string out = cap.Stop();
  EXPECT_NE(out.find("curList:  []\n"), std::string::npos);
  EXPECT_NE(out.find("curList:  [M7 M6 M5 M4 M3]\n"), std::string::npos);

  // A failing read prints its error and gives an empty list.
  redis.Cli({"DEL", "tickersList|sortedSet"});
  // A plain string under the key makes the sorted set read fail with WRONGTYPE.
  redis.Cli({"SET", "tickersList|sortedSet", "not a set"});
  StdoutCapture cap2;
  EXPECT_TRUE(c.GetScoreList(5).empty());
  std::string out2 = cap2.Stop();
  EXPECT_EQ(out2.rfind("zrevrange err: WRONGTYPE", 0), 0u) << out2;
  EXPECT_NE(out2.find("curList:  []\n"), std::string::npos);
}

// An empty watch list is told once for the whole process, whichever
// context reads it, until it has members again; the gauge follows each read.
TEST(GetScoreList, EmptyWatchListToldOnceUntilItHasMembers) {
  RedisServer redis;
  Settings s(RedisJson(redis.address(), "", 0));
  core::Core scan, poll;
  {
    StdoutCapture quiet;
    scan.Init(s.value);
    poll.Init(s.value);
  }
  const std::string told = "watch list tickersList|sortedSet is empty: nothing to collect\n";
  auto& gauge = core::TheMetrics().watchListEmpty;
  auto read = [&](const core::Core& c) {
    StdoutCapture cap;
    (void)c.GetScoreList(5);
    return cap.Stop();
  };
  redis.Cli({"ZADD", "tickersList|sortedSet", "1", "BTC-USDT"});
  EXPECT_EQ(read(scan), "curList:  [BTC-USDT]\n");
  EXPECT_EQ(gauge.Value(), 0);

  redis.Cli({"DEL", "tickersList|sortedSet"});
  EXPECT_EQ(read(scan), "curList:  []\n" + told) << "after the list's own line";
  EXPECT_EQ(gauge.Value(), 1);
  EXPECT_EQ(read(scan), "curList:  []\n");
  EXPECT_EQ(read(poll), "curList:  []\n") << "another context's read is the same list";
  EXPECT_EQ(gauge.Value(), 1);

  // A failed read is not an empty list: no line, and the gauge says so.
  redis.Cli({"SET", "tickersList|sortedSet", "not a set"});
  EXPECT_EQ(read(poll).find(told), std::string::npos);
  EXPECT_EQ(gauge.Value(), 0);
  redis.Cli({"DEL", "tickersList|sortedSet"});
  EXPECT_EQ(read(poll), "curList:  []\n") << "still told from before the failure";

  redis.Cli({"ZADD", "tickersList|sortedSet", "1", "ETH-USDT"});
  EXPECT_EQ(read(poll), "curList:  [ETH-USDT]\n");
  EXPECT_EQ(gauge.Value(), 0);
  redis.Cli({"DEL", "tickersList|sortedSet"});
  EXPECT_EQ(read(scan), "curList:  []\n" + told) << "empty again after members: told again";
  EXPECT_EQ(gauge.Value(), 1);
}

TEST(RedisClient, ConnectionsAreReusedForPlainAndBlockingCommands) {
  RedisServer redis;
  platform::RedisClient cli(redis.address(), "", 0);
  auto received = [&] {
    std::string info = redis.Cli({"INFO", "stats"});
    size_t at = info.find("total_connections_received:");
    // 27 is the length of the label searched for, so the number starts right behind it; stoll
    // stops at the line's end.
    return std::stoll(info.substr(at + 27));
  };
  ASSERT_EQ(cli.Ping().first, "PONG");
  // Pushed on the left and popped on the right, the jobs come back in the order they went in.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(cli.LPush("q", "job" + std::to_string(i)));
  int64_t before = received();
  for (int i = 0; i < 3; ++i) {
    // The limit "0" means wait forever, but three entries are waiting, so no pop has to block.
    auto [entry, err] = cli.BlockingCommand({"BRPOP", "q", "0"});
    ASSERT_FALSE(err);
    ASSERT_EQ(entry.elements.size(), 2u);
    EXPECT_EQ(entry.elements[0].str, "q");
    EXPECT_EQ(entry.elements[1].str, "job" + std::to_string(i));
    ASSERT_FALSE(cli.Command({"SET", "k", "v"}).second);
  }
  // One new connection for the blocking pops, none for the rest; the
  // check itself opens one per INFO.
  EXPECT_LE(received() - before, 2);
}

TEST(RedisClient, ErrorsCarryTheirKind) {
  RedisServer redis;
  platform::RedisOptions quick;
  // Shorter than the 2 seconds the BLPOP below asks for, so the client gives up before the server
  // answers.
  quick.commandTimeout = std::chrono::milliseconds(200);
  platform::RedisClient cli(redis.address(), "", 0, quick);
  redis.Cli({"SET", "text", "v"});
  using platform::ErrorKind;
  struct Case {
    std::vector<std::string> argv;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {{"LPUSH", "text", "x"}, ErrorKind::ServerReply, "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"BLPOP", "empty", "2"}, ErrorKind::Timeout, "i/o timeout"},
      {{"PING"}, ErrorKind::None, ""},
  };
  // The order matters: PING comes last to show that the same client still works after an error
  // reply and a time-out.
  for (const Case& c : cases) {
    auto [reply, err] = cli.Command(c.argv);
    EXPECT_EQ(err.kind(), c.kind) << c.argv[0];
    EXPECT_EQ(err.message(), c.message) << c.argv[0];
  }
  platform::RedisClient dead("127.0.0.1:" + std::to_string(testsupport::FreePort()), "", 0);
  auto [pong, err] = dead.Ping();
  EXPECT_EQ(err.kind(), ErrorKind::Connection) << err.message();
}

// Callers beyond the cap wait for a connection; one that waits too long
// fails as a time-out, and the server never sees more than the cap.
TEST(RedisClient, LiveConnectionsStayUnderTheCap) {
  RedisServer redis;
  platform::RedisOptions capped;
  capped.maxConnections = 2;
  // Must be well below the holders' blocking time, or a connection would come free before the wait
  // runs out.
  capped.poolWait = std::chrono::milliseconds(300);
  platform::RedisClient cli(redis.address(), "", 0, capped);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] { (void)cli.Command({"BLPOP", "nothing", "1"}); });
  // Gives both holders time to take their connections. The Ping then waits from about 200 to 500
  // ms, while they are held until about 1000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto [late, lateErr] = cli.Ping();
  EXPECT_EQ(lateErr.kind(), platform::ErrorKind::Timeout);
  EXPECT_EQ(lateErr.message(), "redis: connection pool timeout");
  for (auto& t : holders) t.join();
  EXPECT_EQ(cli.Ping().first, "PONG");

  // A burst of callers shares the two connections.
  std::vector<std::thread> burst;
  // Atomic because the burst threads count in it at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; ++i)
    burst.emplace_back([&] {
      if (!cli.Command({"INCR", "n"}).second) ++ok;
    });
  for (auto& t : burst) t.join();
  EXPECT_EQ(ok.load(), 40);
  std::string clients = redis.Cli({"INFO", "clients"});
  EXPECT_NE(clients.find("connected_clients:"), std::string::npos);
  // Two of the client's, plus the one the test reads with.
  EXPECT_LE(std::stoi(clients.substr(clients.find("connected_clients:") + 18)), 3) << clients;
}

TEST(RedisClient, CancelBlockingEndsAWaitWithoutLimit) {
  RedisServer redis;
  platform::RedisClient cli(redis.address(), "", 0);
  platform::Error err;
  // The limit 0 on an empty list would block forever, so only the cancel ends this call. err is
  // written in the thread and read after the join, which keeps the two apart.
  std::thread waiter([&] { err = cli.BlockingCommand({"BLMOVE", "empty", "dst", "RIGHT", "LEFT", "0"}).second; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cli.CancelBlocking();
  waiter.join();
  EXPECT_EQ(err.kind(), platform::ErrorKind::Cancelled);
  // Cancelling is lasting: a blocking command issued afterwards fails as Cancelled too, instead of
  // starting a new wait.
  EXPECT_EQ(cli.BlockingCommand({"BLMOVE", "empty", "dst", "RIGHT", "LEFT", "0"}).second.kind(),
            platform::ErrorKind::Cancelled);
  EXPECT_EQ(cli.Ping().first, "PONG") << "other commands go on";
}

TEST(RedisClient, ABlockingMoveWithATimeLimitEndsWithNothingAndNoError) {
  RedisServer redis;
  platform::RedisClient cli(redis.address(), "", 0);
  auto [none, err] = cli.BlockingCommand({"BLMOVE", "empty", "dst", "RIGHT", "LEFT", "1"});
  // Here the server's own limit of 1 second ends the wait with a nil reply, which is a normal
  // outcome and not the Timeout error of a client that gave up.
  EXPECT_EQ(none.type, platform::RedisReply::Type::Nil);
  EXPECT_FALSE(err) << err.message();
  redis.Cli({"LPUSH", "src", "job"});
  auto [entry, err2] = cli.BlockingCommand({"BLMOVE", "src", "dst", "RIGHT", "LEFT", "1"});
  // BLMOVE replies with the element alone, unlike BRPOP, which replies with the key and the
  // element.
  EXPECT_EQ(entry.str, "job");
  EXPECT_FALSE(err2);
}

// A server that accepts and never answers: the handshake of a blocking
// connection has the command limit, so the wait ends instead of hanging
// where no cancel could reach it.
TEST(RedisClient, ABlockingConnectionsHandshakeHasATimeLimit) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the system picks a free port; getsockname below writes it back into
  // addr for the client's address.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // There is no accept call: the kernel completes the TCP connection from the backlog, so
  // connecting works and the client waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  platform::RedisOptions quick;
  quick.commandTimeout = std::chrono::milliseconds(300);
  // The password gives the new connection something to send and await before the BLMOVE itself.
  platform::RedisClient cli("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "a-password", 0, quick);
  // The command's limit is 0, so only the 300 ms command limit on the handshake can end this call.
  auto [entry, err] = cli.BlockingCommand({"BLMOVE", "src", "dst", "RIGHT", "LEFT", "0"});
  EXPECT_EQ(err.kind(), platform::ErrorKind::Timeout) << err.message();
  ::close(listener);
}
