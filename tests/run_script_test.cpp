// scripts/run as a person at a terminal uses it. A terminal's Ctrl-C goes
// to its whole foreground process group: the script, the daemon and
// anything else they started. One must give the daemon's orderly stop with
// its Redis still there; a second ends the daemon at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/notify_socket.h"
#include "support/redis_server.h"
#include "support/shell.h"

using namespace std::chrono_literals;

namespace {

const std::string kHint = "press Ctrl-C once to stop (twice to stop at once)";

enum class Stop { CtrlC, CtrlCTwice, TermToScript };

struct Case {
  const char* name;
  Stop stop;
  int status;    // the script's, which is the daemon's
  bool orderly;  // a "stopped:" line with the job put back
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunScript : public testing::TestWithParam<Case> {};

TEST_P(RunScript, StopsTheDaemonOnceAndItsRedisAfterIt) {
#ifdef COLLECTOR_EMULATED
  GTEST_SKIP() << "the script is the same on every machine; under emulation the emulator's signal handling "
                  "would be tested instead";
#endif
  const Case& c = GetParam();
  testsupport::FakeExchange exchange;
  exchange.SetMode(testsupport::ExchangeMode::Hang);  // the job stays under way until the stop
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("config.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  // As from a terminal: the script leads its own process group.
  dir.Write("run", "#!/bin/sh\nexec setsid " + testsupport::ShellQuoted(std::string(COLLECTOR_SOURCE_DIR) + "/scripts/run") +
                       "\n");
  ASSERT_EQ(::chmod((dir.path() + "/run").c_str(), 0755), 0);
  testsupport::NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.bound());
  const int port = testsupport::FreePort();

  const std::string metrics = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  testsupport::Daemon script(dir.path(), {{"COLLECTOR_RUN_BINARY", COLLECTOR_BINARY},
                                          {"COLLECTOR_RUN_REDIS_PORT", std::to_string(port)},
                                          {"COLLECTOR_CONFIG_FILE", dir.path() + "/config.json"},
                                          {"ZARVIK_FluentBitUrl", collector.Address()},
                                          {"COLLECTOR_INSTANCE", "run"},
                                          {"COLLECTOR_STOP_TIMEOUT", "1"},
                                          {"COLLECTOR_METRICS_ADDR", metrics},
                                          {"XDG_STATE_HOME", dir.path() + "/state"},
                                          {"NOTIFY_SOCKET", dir.path() + "/notify"}},
                              dir.path() + "/run");
  const std::string started = "started a private redis-server on 127.0.0.1:" + std::to_string(port) + " (pid ";
  ASSERT_TRUE(script.WaitFor([&](const std::string& out) { return out.find(kHint) != std::string::npos; }, 60s))
      << script.Stdout() << script.Stderr();
  std::string out = script.Stdout();
  size_t at = out.find(started);
  ASSERT_NE(at, std::string::npos) << out;
  const int redisPid = std::stoi(out.substr(at + started.size()));
  const std::string status = "status page: http://" + metrics + "/status (metrics: http://" + metrics + "/metrics)\n";
  EXPECT_EQ(out.find(status), out.find('\n', at) + 1) << out;
  EXPECT_EQ(out.find(kHint), out.find(status) + status.size()) << "the hint comes before the daemon's first line";

  ASSERT_TRUE(notify.Arrives("READY=1", 60s)) << script.Stdout();
  auto push = testsupport::Shell("redis-cli -p " + std::to_string(port) + " LPUSH restQueue " +
                                 testsupport::ShellQuoted(R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"3","After":1700000000000})"));
  ASSERT_EQ(push.status, 0) << push.output;
  ASSERT_TRUE(exchange.WaitForRequests(testsupport::FakeExchange::kCandlesPath, 1, 30s));

  switch (c.stop) {
    case Stop::CtrlC:
      ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);
      break;
    case Stop::CtrlCTwice:
      ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);
      ASSERT_TRUE(notify.Arrives("STOPPING=1", 30s)) << "the first one began the stop";
      ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);
      break;
    case Stop::TermToScript:
      ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
      break;
  }
  EXPECT_EQ(script.WaitExit(60s), std::optional<int>(c.status)) << script.Stdout() << script.Stderr();
  out = script.Stdout();
  if (c.orderly) {
    // Putting the job back needs Redis: it was still there at the end.
    EXPECT_NE(out.find("stopped: jobs finished: 0 jobs put back: 1 records unposted: 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(" err"), std::string::npos) << out;
  } else {
    EXPECT_EQ(out.find("stopped:"), std::string::npos) << out;
  }
  EXPECT_EQ(testsupport::CountOf(out, kHint), 1u);
  EXPECT_TRUE(::kill(redisPid, 0) != 0 && errno == ESRCH) << "the private Redis is stopped with the script";
}

// The script from a terminal of its own, with its test hooks and env.
std::unique_ptr<testsupport::Daemon> StartScript(const testsupport::TempDir& dir,
                                                 std::map<std::string, std::string> env) {
  dir.Write("run", "#!/bin/sh\nexec setsid " + testsupport::ShellQuoted(std::string(COLLECTOR_SOURCE_DIR) + "/scripts/run") +
                       "\n");
  EXPECT_EQ(::chmod((dir.path() + "/run").c_str(), 0755), 0);
  env.emplace("COLLECTOR_RUN_BINARY", COLLECTOR_BINARY);
  env.emplace("COLLECTOR_CONFIG_FILE", dir.path() + "/config.json");
  env.emplace("COLLECTOR_INSTANCE", "run");
  env.emplace("COLLECTOR_STOP_TIMEOUT", "1");
  env.emplace("COLLECTOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort()));
  return std::make_unique<testsupport::Daemon>(dir.path(), env, dir.path() + "/run");
}

// The private Redis keeps its data in the state directory: a job put back
// by one run's stop is fetched by the next run.
TEST(RunScriptRedis, PrivateRedisKeepsItsDataBetweenRuns) {
#ifdef COLLECTOR_EMULATED
  GTEST_SKIP() << "the script is the same on every machine";
#endif
  testsupport::FakeExchange exchange;
  exchange.SetMode(testsupport::ExchangeMode::Hang);
  testsupport::FakeCollector collector;
  testsupport::TempDir home;
  const std::string state = home.path() + "/state";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    testsupport::TempDir dir;  // the daemon's output files are the run's own
    dir.Write("config.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
    const int port = testsupport::FreePort();
    auto script = StartScript(dir, {{"COLLECTOR_RUN_REDIS_PORT", std::to_string(port)},
                                    {"ZARVIK_FluentBitUrl", collector.Address()},
                                    {"XDG_STATE_HOME", state}});
    ASSERT_TRUE(script->WaitFor([](const std::string& o) { return o.find(kHint) != std::string::npos; }, 60s))
        << script->Stdout() << script->Stderr();
    EXPECT_NE(script->Stdout().find("started a private redis-server on 127.0.0.1:" + std::to_string(port) +
                                    " (pid "),
              std::string::npos);
    EXPECT_NE(script->Stdout().find("), database 0, its data kept in " + state + "/okx-collector\n"),
              std::string::npos)
        << script->Stdout();
    if (run == 1) {
      ASSERT_TRUE(script->WaitFor([](const std::string& o) { return o.find("settings: ") != std::string::npos; }, 60s));
      auto push = testsupport::Shell("redis-cli -p " + std::to_string(port) + " LPUSH restQueue " +
                                     testsupport::ShellQuoted(R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"3"})"));
      ASSERT_EQ(push.status, 0) << push.output;
    }
    // The second run has no job but the one the first put back.
    ASSERT_TRUE(exchange.WaitForRequests(testsupport::FakeExchange::kCandlesPath, run, 30s)) << script->Stdout();
    ASSERT_EQ(::kill(script->pid(), SIGTERM), 0);
    ASSERT_EQ(script->WaitExit(60s), std::optional<int>(0)) << script->Stdout() << script->Stderr();
    EXPECT_NE(script->Stdout().find("jobs put back: 1 "), std::string::npos) << script->Stdout();
  }
  for (const auto& request : exchange.RequestsTo(testsupport::FakeExchange::kCandlesPath))
    EXPECT_EQ(request.params.at("instId"), "BTC-USDT");
}

// A Redis that already answers is used, and the line says so with the
// address and the database the collector then uses.
TEST(RunScriptRedis, ARedisThatAnswersIsNamedWithItsDatabase) {
#ifdef COLLECTOR_EMULATED
  GTEST_SKIP() << "the script is the same on every machine";
#endif
  testsupport::RedisServer redis;
  testsupport::FakeExchange exchange;
  testsupport::TempDir dir;
  std::string config = testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p");
  config.replace(config.find("\"index\":0"), 9, "\"index\":2");
  dir.Write("config.json", config);
  auto script = StartScript(dir, {{"COLLECTOR_RUN_REDIS_PORT", std::to_string(redis.port())},
                                  {"XDG_STATE_HOME", dir.path() + "/state"},
                                  {"COLLECTOR_SCHEDULER", "never"}});
  ASSERT_TRUE(script->WaitFor([](const std::string& o) { return o.find("settings: ") != std::string::npos; }, 60s))
      << script->Stdout() << script->Stderr();
  const std::string out = script->Stdout();
  EXPECT_EQ(out.rfind("a Redis already answers on " + redis.address() + ": using it, database 2\n", 0), 0u) << out;
  EXPECT_NE(out.find("settings: config: " + dir.path() + "/config.json redis: " + redis.address() + " db: 2 "),
            std::string::npos)
      << "the collector uses what the line says";
  EXPECT_EQ(out.find("started a private"), std::string::npos);
  ASSERT_EQ(::kill(script->pid(), SIGTERM), 0);
  EXPECT_EQ(script->WaitExit(60s), std::optional<int>(0));

  // Unless told otherwise, metrics and the status page are on the usual
  // address: a stand-in for the daemon shows what it was given.
  dir.Write("stand-in", "#!/bin/sh\necho \"metrics at $COLLECTOR_METRICS_ADDR, redis at $REDIS_URL\"\n");
  ASSERT_EQ(::chmod((dir.path() + "/stand-in").c_str(), 0755), 0);
  auto shown = testsupport::Shell(
      "cd " + testsupport::ShellQuoted(dir.path()) + " && env -u COLLECTOR_METRICS_ADDR COLLECTOR_RUN_BINARY=" +
      testsupport::ShellQuoted(dir.path() + "/stand-in") + " COLLECTOR_RUN_REDIS_PORT=" + std::to_string(redis.port()) +
      " COLLECTOR_CONFIG_FILE=" + testsupport::ShellQuoted(dir.path() + "/config.json") + " " +
      testsupport::ShellQuoted(std::string(COLLECTOR_SOURCE_DIR) + "/scripts/run"));
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("status page: http://127.0.0.1:9464/status (metrics: http://127.0.0.1:9464/metrics)\n"),
            std::string::npos)
      << shown.output;
  EXPECT_NE(shown.output.find("metrics at 127.0.0.1:9464, redis at " + redis.address() + "\n"), std::string::npos)
      << shown.output;
}

INSTANTIATE_TEST_SUITE_P(Stops, RunScript,
                         testing::Values(Case{"CtrlC", Stop::CtrlC, 0, true},
                                         Case{"CtrlCTwice", Stop::CtrlCTwice, 128 + SIGINT, false},
                                         Case{"TermToScript", Stop::TermToScript, 0, true}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
