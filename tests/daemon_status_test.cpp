// A collector that does not run the schedule serves, on its metrics
// address, the audit another collector wrote into Redis: /audit, the
// metrics, /readyz and /status of the real daemon.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/audit_view.h"
#include "core/redis_names.h"
#include "platform/clock.h"
#include "support/audit_fixture.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;

namespace {

// The outcome of one GET; status 0 stands for no HTTP answer at all, which no real response
// carries.
struct Answer {
  int status = 0;
  std::string body;
};

// Makes a new client for each call, so no connection is shared between requests. A failed request
// comes back as status 0 with an empty body, so the caller's status check fails instead of a null
// result being dereferenced.
Answer Get(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(15);
  auto res = cli.Get(path);
  return res ? Answer{res->status, res->body} : Answer{};
}

TEST(DaemonStatus, AConsumerServesTheSchedulersAudit) {
  // Declared before the daemon, as are the doubles and the directory: destruction runs in reverse,
  // so the daemon object goes first and what it was pointed at outlives it.
  testsupport::RedisServer redis;
  testsupport::FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  const auto& keys = exchange.options();
  dir.Write("configs/basicConfig.json",
            testsupport::SettingsFor("", exchange.BaseUrl(), keys.apiKey, keys.secretKey, keys.passphrase));
  // Picked up front because both sides need it: the daemon gets it in its environment, the test in
  // each request.
  int port = testsupport::FreePort();
  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"COLLECTOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)},
                                     {"COLLECTOR_INSTANCE", "consumer-b"},
                                     {"COLLECTOR_SCHEDULER", "never"},
                                     {"COLLECTOR_AUDIT_INTERVAL", "1"},
                                     {"TZ", "UTC"}});
  ASSERT_TRUE(d.WaitFor([](const std::string& out) { return out.find("scheduler: ") != std::string::npos; }, 30s))
      << d.Stdout();

  Answer before = Get(port, "/audit");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "no audit round yet\n");
  // Not its round to run: no document is no reason, even past three
  // intervals.
  std::this_thread::sleep_for(3500ms);
  // The audit interval is 1 s, so 3.5 s without a document is past three of them, and the answer
  // must still be 200.
  Answer ready = Get(port, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n") << d.Stdout();

  // What the collector that runs the schedule wrote.
  const int64_t checkedAt = platform::UnixMillis() - 2'000;
  const std::string doc =
      testsupport::AuditJson("scheduler-a", checkedAt, 60, true, testsupport::WorkingDaySeries(checkedAt));
  // This plays the other collector's part by writing the key directly. The expiry is 180 s, well
  // beyond the reads that follow.
  redis.Cli({"SET", std::string(core::names::kAuditKey), doc, "PX", "180000"});
  Answer audit = Get(port, "/audit");
  EXPECT_EQ(audit.status, 200);
  EXPECT_EQ(audit.body, doc);
  Answer metrics = Get(port, "/metrics");
  // The newlines on both sides pin a whole line, so a value of 30 would not match.
  EXPECT_NE(metrics.body.find("\ncollector_candles_missing{bar=\"15m\"} 3\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("\ncollector_candles_forming{bar=\"1H\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\ncollector_audit_rounds_total 0\n"), std::string::npos) << "it runs none itself";
  Answer page = Get(port, "/status");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("consuming only"), std::string::npos);
  EXPECT_NE(page.body.find("by scheduler-a"), std::string::npos);
  EXPECT_EQ(testsupport::CountOf(page.body, "<td class=\"cell "), 40u);
  EXPECT_EQ(Get(port, "/readyz").body, "ready\n");

  // Bars that stayed through three rounds of the other's repair.
  std::vector<testsupport::FixtureSeries> stuck = testsupport::WorkingDaySeries(checkedAt);
  // Only the first series is changed; its 2 is the number in brackets in the /readyz answer below.
  stuck[0].stuck = 2;
  // A plain SET replaces the document and also clears the expiry set earlier.
  redis.Cli({"SET", std::string(core::names::kAuditKey), testsupport::AuditJson("scheduler-a", checkedAt, 60, true, stuck)});
  Answer notReady = Get(port, "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "bars missing or forming through three rounds: BTC-USDT 15m (2)\n");
  EXPECT_EQ(Get(port, "/healthz").body, "ok\n") << "health keeps its meaning";

  std::string out;
  // Lines starting with "settings: " are left out, so a setting's name cannot trip the search for
  // "audit".
  for (const std::string& line : testsupport::Lines(d.Stdout()))
    if (line.rfind("settings: ", 0) != 0) out += line + "\n";
  EXPECT_EQ(out.find("audit"), std::string::npos) << "serving the pages prints nothing\n" << out;
}

}  // namespace
