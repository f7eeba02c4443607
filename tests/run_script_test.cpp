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

  testsupport::Daemon script(dir.path(), {{"COLLECTOR_RUN_BINARY", COLLECTOR_BINARY},
                                          {"COLLECTOR_RUN_REDIS_PORT", std::to_string(port)},
                                          {"COLLECTOR_CONFIG_FILE", dir.path() + "/config.json"},
                                          {"ZARVIK_FluentBitUrl", collector.Address()},
                                          {"COLLECTOR_INSTANCE", "run"},
                                          {"COLLECTOR_STOP_TIMEOUT", "1"},
                                          {"NOTIFY_SOCKET", dir.path() + "/notify"}},
                              dir.path() + "/run");
  const std::string started = "started a private redis-server on 127.0.0.1:" + std::to_string(port) + " (pid ";
  ASSERT_TRUE(script.WaitFor([&](const std::string& out) { return out.find(kHint) != std::string::npos; }, 60s))
      << script.Stdout() << script.Stderr();
  std::string out = script.Stdout();
  size_t at = out.find(started);
  ASSERT_NE(at, std::string::npos) << out;
  const int redisPid = std::stoi(out.substr(at + started.size()));
  EXPECT_EQ(out.find(kHint), out.find('\n', at) + 1) << "the hint comes before the daemon's first line";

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

INSTANTIATE_TEST_SUITE_P(Stops, RunScript,
                         testing::Values(Case{"CtrlC", Stop::CtrlC, 0, true},
                                         Case{"CtrlCTwice", Stop::CtrlCTwice, 128 + SIGINT, false},
                                         Case{"TermToScript", Stop::TermToScript, 0, true}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
