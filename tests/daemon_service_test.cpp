// The built daemon under a stand-in service manager: it reports ready once
// started, feeds the watchdog as its loops go round, as often as the
// watchdog's interval asks, and says when it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/notify_socket.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;

namespace {


TEST(DaemonService, ReadyAfterStartWatchdogWhileItWorksStoppingOnTerm) {
  testsupport::RedisServer redis;
  testsupport::FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  testsupport::NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.bound());

  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"NOTIFY_SOCKET", dir.path() + "/notify"}});
  auto seen = notify.ReadUntil("READY=1", 30s);
  ASSERT_EQ(testsupport::Count(seen, "READY=1"), 1u) << d.Stdout();
  EXPECT_NE(d.Stdout().find("serverSystem time:"), std::string::npos) << "ready once the start-up calls are done";

  // Each job taken is a round of the consumer, which feeds the watchdog.
  for (int i = 0; i < 3; ++i) {
    redis.Cli({"LPUSH", "restQueue", R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"3","After":)" +
                                         std::to_string(1700000000000 + i) + "}"});
  }
  ASSERT_TRUE(d.WaitFor([](const std::string& o) { return testsupport::CountOf(o, "before: ") >= 3; }, 30s))
      << d.Stdout();
  seen = notify.ReadUntil("WATCHDOG=1", 10s);
  EXPECT_GE(testsupport::Count(seen, "WATCHDOG=1"), 1u);

  ASSERT_TRUE(d.Signal(SIGTERM));
  seen = notify.ReadUntil("STOPPING=1", 20s);
  EXPECT_EQ(testsupport::Count(seen, "STOPPING=1"), 1u);
  EXPECT_EQ(d.WaitExit(30s), std::optional<int>(0));
}

// With a 3 s watchdog the consumer goes round often enough on an empty
// queue to feed it at least every 1.5 s; a consumer stuck on a Redis that
// does not answer feeds it no more, so the service manager restarts it.
TEST(DaemonService, WatchdogFollowsItsIntervalAndStarvesWhileTheConsumerIsStuck) {
  testsupport::RedisServer redis;
  testsupport::FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  testsupport::NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.bound());
  // No scan loops: they feed it when they fire, whatever the consumer does.
  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"COLLECTOR_SCHEDULER", "never"},
                                     {"NOTIFY_SOCKET", dir.path() + "/notify"},
                                     {"WATCHDOG_USEC", "3000000"}});
  ASSERT_EQ(testsupport::Count(notify.ReadUntil("READY=1", 30s), "READY=1"), 1u) << d.Stdout();

  auto from = std::chrono::steady_clock::now();
  auto fed = notify.ReadFor(10s);
  std::vector<std::chrono::steady_clock::time_point> at = {from};
  for (const auto& [m, when] : fed)
    if (m == "WATCHDOG=1") at.push_back(when);
  at.push_back(std::chrono::steady_clock::now());
  std::chrono::steady_clock::duration longest{};
  for (size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
  const size_t feeds = at.size() - 2;
  EXPECT_GE(feeds, 3u) << d.Stdout();  // a 30 s take would give one at most
  std::cout << "[figures] WATCHDOG_USEC=3000000, empty queue: " << feeds << " feeds in 10 s, longest gap "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
#ifndef COLLECTOR_EMULATED
  // Under emulation a round takes what the emulator gives it.
  EXPECT_LE(longest, 1500ms);
#endif

  // The Redis pauses: the consumer's take gets no answer. What was under
  // way may still come in; after that, nothing.
  std::string info = redis.Cli({"INFO", "server"});
  size_t pidAt = info.find("process_id:");
  ASSERT_NE(pidAt, std::string::npos);
  pid_t redisPid = static_cast<pid_t>(std::stol(info.substr(pidAt + 11)));
  ASSERT_EQ(::kill(redisPid, SIGSTOP), 0);
  notify.ReadFor(2s);
  auto stuck = notify.ReadFor(6s);
  ::kill(redisPid, SIGCONT);
  size_t starved = 0;
  for (const auto& [m, when] : stuck) starved += m == "WATCHDOG=1";
  EXPECT_EQ(starved, 0u) << "fed while the consumer was stuck";

  // Answered again, it goes round and feeds it again.
  EXPECT_TRUE(notify.Arrives("WATCHDOG=1", 30s));
  ASSERT_TRUE(d.Signal(SIGTERM));
  EXPECT_EQ(d.WaitExit(30s), std::optional<int>(0)) << d.Stdout();
}

}  // namespace
