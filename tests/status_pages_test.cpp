// The pages that show the audit (/readyz, /audit, the metrics, /status),
// served by the real endpoint over a real Redis that holds fixture
// documents in the audit key.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <optional>

#include "app/audit_view.h"
#include "app/metrics_server.h"
#include "app/readiness.h"
#include "app/status_page.h"
#include "core/metrics.h"
#include "core/redis_names.h"
#include "okex/reachability.h"
#include "platform/clock.h"
#include "support/audit_fixture.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::AuditJson;
using testsupport::FixtureSeries;

namespace {

using Clock = std::chrono::steady_clock;

// An endpoint whose sources read the audit key through a client of its own.
struct Rig {
  testsupport::RedisServer redis;
  platform::RedisClient client{redis.address(), "", 0};
  app::CollectorState state{"rig", true, false, 60s, true};
  app::MetricsSources Sources(platform::RedisClient* over = nullptr) {
    platform::RedisClient* c = over ? over : &client;
    return {[] { return core::PostDispatcher::Counters{}; }, [] { return std::pair<long long, bool>{0, true}; },
            [c] { return app::ReadAudit(*c); }, [this] { return state; }};
  }
  void Put(const std::string& doc) { ASSERT_EQ(redis.Cli({"SET", std::string(core::names::kAuditKey), doc}), "OK"); }
};

int64_t NowMs() { return platform::UnixMillis(); }

// A client of a port nothing listens on.
std::unique_ptr<platform::RedisClient> Unanswered() {
  platform::RedisOptions options;
  options.connectTimeout = 500ms;
  return std::make_unique<platform::RedisClient>("127.0.0.1:" + std::to_string(testsupport::FreePort()), "", 0,
                                                 options);
}

// The counters and reachability the reasons read are the process's own.
void ForgetProcessState() {
  okex::ResetReachability();
  core::TheMetrics().watchListEmpty.Set(0);
}

struct ReadinessCase {
  std::string name;
  std::optional<std::string> doc;  // in the key
  bool scheduling = true;
  Clock::duration up = 1h;           // since serving began
  Clock::duration exchangeAway{0};   // 0: answering
  bool watchListEmpty = false, redisAway = false;
  std::string want;
};

// What /readyz says in the case, the wall clock at nowMs.
std::string NotReadyIn(Rig& rig, const ReadinessCase& c, platform::RedisClient* away, int64_t nowMs) {
  ForgetProcessState();
  rig.redis.Cli({"DEL", std::string(core::names::kAuditKey)});
  if (c.doc) rig.Put(*c.doc);
  rig.state.scheduling = c.scheduling;
  core::TheMetrics().watchListEmpty.Set(c.watchListEmpty ? 1 : 0);
  if (c.exchangeAway > 0s)
    okex::NoteUnanswered("https://exchange.test/api", platform::Error(platform::ErrorKind::Connection, "refused"));
  app::MetricsSources sources = rig.Sources(c.redisAway ? away : nullptr);
  // The page is read as if the time had passed since the exchange fell
  // silent and since serving began; the document's age is its own.
  app::PageInputs in = app::ReadPageInputs(sources, Clock::now() - c.up);
  if (c.exchangeAway > 0s)
    in.now = Clock::time_point(std::chrono::nanoseconds(okex::UnansweredSinceNanos())) + c.exchangeAway;
  in.startedAt = in.now - c.up;
  in.wallNowMs = nowMs;
  return app::NotReady(in);
}

// Every reason alone, the cases next to each that are no reason yet, and
// all of them together in one line.
TEST(Readiness, EveryReasonInOneLine) {
  Rig rig;
  auto away = Unanswered();
  const std::vector<FixtureSeries> fine = {{"BTC-USDT", "15m", 25, 0, 0, 40}};
  const std::vector<FixtureSeries> stuck = {{"BTC-USDT", "15m", 25, 2, 1, 40, "queued", 0, 3},
                                            {"ETH-USDT", "1H", 6, 0, 0, 40}};
  std::vector<FixtureSeries> wide;
  for (const char* pair : {"A-USDT", "B-USDT", "C-USDT", "D-USDT"})
    for (const char* bar : {"15m", "1H"}) wide.push_back({pair, bar, 10, 1, 0, 40, "queued", 0, 1});
  using Case = ReadinessCase;
  const int64_t now = NowMs();
  const std::vector<Case> cases = {
      {"all well", AuditJson("a", now, 60, true, fine), true, 1h, {}, false, false, ""},
      {"redis away", std::nullopt, true, 1h, {}, false, true, "redis not answering"},
      {"exchange away 3 min", AuditJson("a", now, 60, true, fine), true, 1h, 181s, false, false,
       "exchange not answering for 181 s"},
      {"exchange away 2 min", AuditJson("a", now, 60, true, fine), true, 1h, 120s, false, false, ""},
      {"watch list empty", AuditJson("a", now, 60, true, fine), true, 1h, {}, true, false, "watch list empty"},
      {"no round in 3 intervals", std::nullopt, true, 181s, {}, false, false, "no audit round in the last 180 s"},
      {"no round yet, up 2 intervals", std::nullopt, true, 120s, {}, false, false, ""},
      {"no round, not scheduling", std::nullopt, false, 1h, {}, false, false, ""},
      {"round 200 s ago", AuditJson("a", now - 200'000, 60, true, fine), true, 1h, {}, false, false,
       "no audit round for 200 s"},
      {"round 200 s ago, not scheduling", AuditJson("a", now - 200'000, 60, true, fine), false, 1h, {}, false, false,
       ""},
      {"stuck with repair on", AuditJson("a", now, 60, true, stuck), false, 1h, {}, false, false,
       "bars missing or forming through three rounds: BTC-USDT 15m (3)"},
      {"stuck with repair off", AuditJson("a", now, 60, false, stuck), true, 1h, {}, false, false, ""},
      {"stuck widely", AuditJson("a", now, 60, true, wide), true, 1h, {}, false, false,
       "bars missing or forming through three rounds: A-USDT 15m (1), A-USDT 1H (1), B-USDT 15m (1), B-USDT 1H (1), "
       "C-USDT 15m (1), and 3 more series"},
      {"all at once", AuditJson("a", now - 200'000, 60, true, stuck), true, 1h, 200s, true, false,
       "exchange not answering for 200 s; watch list empty; no audit round for 200 s; bars missing or forming "
       "through three rounds: BTC-USDT 15m (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NotReadyIn(rig, c, away.get(), now), c.want);
  }
  ForgetProcessState();
}

struct Answer {
  int status = 0;
  std::string body, type;
};

Answer Get(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(15);
  auto res = cli.Get(path);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// Over HTTP: 200 "ready", or 503 with the line; /healthz is untouched by
// what /readyz judges.
TEST(Readiness, ServedAsOneLine) {
  Rig rig;
  ForgetProcessState();
  app::MetricsServer server(rig.Sources());
  int port = testsupport::FreePort();
  ASSERT_TRUE(server.Start("127.0.0.1:" + std::to_string(port)));
  rig.Put(AuditJson("a", NowMs(), 60, true, {{"BTC-USDT", "15m", 25, 0, 0, 40}}));
  Answer ready = Get(port, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(ready.type, "text/plain; charset=utf-8");
  core::TheMetrics().watchListEmpty.Set(1);
  rig.Put(AuditJson("a", NowMs(), 60, true, {{"BTC-USDT", "15m", 25, 1, 0, 40, "queued", 0, 1}}));
  Answer not_ready = Get(port, "/readyz");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body, "watch list empty; bars missing or forming through three rounds: BTC-USDT 15m (1)\n");
  Answer health = Get(port, "/healthz");
  EXPECT_EQ(health.body.find("watch list"), std::string::npos) << health.body;
  ForgetProcessState();
}

// The key's text byte for byte, and a one-line 503 for each way of having
// none.
TEST(AuditPage, PassesTheKeyThroughElseSaysWhyNot) {
  Rig rig;
  auto away = Unanswered();
  app::MetricsServer server(rig.Sources()), serverAway(rig.Sources(away.get()));
  int port = testsupport::FreePort(), portAway = testsupport::FreePort();
  ASSERT_TRUE(server.Start("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(serverAway.Start("127.0.0.1:" + std::to_string(portAway)));

  Answer before = Get(port, "/audit");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "no audit round yet\n");
  const int64_t now = NowMs();
  const std::string doc = AuditJson("scheduler-1", now, 60, true, testsupport::WorkingDaySeries(now));
  rig.Put(doc);
  Answer after = Get(port, "/audit");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.type, "application/json");
  EXPECT_EQ(after.body, doc);
  Answer gone = Get(portAway, "/audit");
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "redis not answering\n");
  rig.redis.Cli({"DEL", std::string(core::names::kAuditKey)});
  rig.redis.Cli({"RPUSH", std::string(core::names::kAuditKey), "x"});
  Answer wrong = Get(port, "/audit");
  EXPECT_EQ(wrong.status, 503);
  EXPECT_EQ(wrong.body.rfind("audit key not readable: WRONGTYPE", 0), 0u) << wrong.body;
  EXPECT_EQ(wrong.body.find('\n'), wrong.body.size() - 1) << wrong.body;
}

// Samples by name and labels from a scrape.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Gauges by bar summed over the pairs (the age the largest), the round's
// time, the counters; without a document only the counters.
TEST(AuditMetrics, ByBarFromTheDocument) {
  Rig rig;
  core::TheMetrics().auditRounds.Add(2);
  auto sources = rig.Sources();
  auto none = Samples(app::MetricsText(sources, Clock::now()));
  EXPECT_EQ(none.count("collector_audit_rounds_total"), 1u);
  EXPECT_EQ(none.count("collector_repair_jobs_total"), 1u);
  for (const auto& [key, value] : none) {
    EXPECT_EQ(key.find("collector_candles_expected"), std::string::npos) << key;
    EXPECT_EQ(key.find("collector_audit_last_round"), std::string::npos) << key;
  }
  rig.Put(AuditJson("a", 1'767'000'000'123, 60, true,
                    {{"BTC-USDT", "15m", 25, 3, 1, 900},
                     {"ETH-USDT", "15m", 25, 1, 0, 2700},
                     {"BTC-USDT", "1H", 6, 0, 2, -1},
                     {"ETH-USDT", "1H", 6, 0, 0, 100},
                     {"SOL-USDT", "5D", 1, 1, 0, -1}}));
  auto m = Samples(app::MetricsText(sources, Clock::now()));
  EXPECT_GE(m["collector_audit_rounds_total"], 2);
  EXPECT_EQ(m[R"(collector_candles_expected{bar="15m"})"], 50);
  EXPECT_EQ(m[R"(collector_candles_missing{bar="15m"})"], 4);
  EXPECT_EQ(m[R"(collector_candles_forming{bar="15m"})"], 1);
  EXPECT_EQ(m[R"(collector_candle_newest_age_seconds{bar="15m"})"], 2700);
  EXPECT_EQ(m[R"(collector_candles_forming{bar="1H"})"], 2);
  EXPECT_EQ(m[R"(collector_candle_newest_age_seconds{bar="1H"})"], 100) << "a pair with none is left out";
  EXPECT_EQ(m[R"(collector_candle_newest_age_seconds{bar="5D"})"], -1) << "no pair has one";
  EXPECT_EQ(m["collector_audit_last_round_timestamp_seconds"], 1'767'000'000.123);
}

// A key of anything (no JSON, other kinds, escapes) never breaks a page:
// the pages answer, outside texts come out escaped.
TEST(AuditPages, OddDocumentsAreShownSafely) {
  Rig rig;
  rig.state.instance = "rig<1>";
  app::MetricsServer server(rig.Sources());
  int port = testsupport::FreePort();
  ASSERT_TRUE(server.Start("127.0.0.1:" + std::to_string(port)));
  const std::vector<std::string> docs = {
      "", "not json", "[]", "{}", R"({"series":{}})", R"({"series":[1,"x",null,[]]})",
      R"({"checked_at_ms":"soon","interval_s":-5,"series":[{"instId":7,"bar":null,"expected":"25","missing":1e400}]})",
      R"({"series":[{"instId":"<script>alert(1)</script>","bar":"15m\" onclick=\"x","expected":3,"missing":1,"late":0,"repair":"<b>"}]})",
      R"({"series":[{"instId":"A-USDT","bar":"15m","expected":9223372036854775807,"missing":-9223372036854775808,"missing_ts":[1,"2",{}]}]})",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    rig.Put(doc);
    EXPECT_EQ(Get(port, "/audit").body, doc);
    EXPECT_EQ(Get(port, "/metrics").status, 200);
    EXPECT_NE(Get(port, "/readyz").status, 0);
    Answer page = Get(port, "/status");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(page.body.find("\" onclick"), std::string::npos);
    EXPECT_EQ(page.body.find("repair <b>"), std::string::npos);
    EXPECT_EQ(page.body.find("rig<1>"), std::string::npos);
    EXPECT_NE(page.body.find("rig&lt;1&gt;"), std::string::npos);
  }
  rig.Put(docs[7]);
  EXPECT_NE(Get(port, "/status").body.find("<th title=\"&lt;script&gt;alert(1)&lt;/script&gt;\">"), std::string::npos);
}

// The pages lay a document out as pairs x bars: one with distinct pairs and
// bars by the thousand would ask for a grid of millions of cells.
TEST(AuditPages, AHugeGridIsRefused) {
  auto series = [](int pairs, int bars) {
    std::string doc = R"({"series":[)";
    for (int i = 0; i < std::max(pairs, bars); ++i)
      doc += std::string(i ? "," : "") + R"({"instId":"p)" + std::to_string(i % pairs) + R"(","bar":"b)" +
             std::to_string(i % bars) + R"("})";
    return doc + "]}";
  };
  EXPECT_FALSE(app::ParseAudit(series(4000, 4000)).has_value());
  EXPECT_FALSE(app::ParseAudit(series(10, 33)).has_value());
  ASSERT_TRUE(app::ParseAudit(series(700, 10)).has_value());
  EXPECT_EQ(app::ParseAudit(series(700, 10))->series.size(), 700u);

  Rig rig;
  app::MetricsServer server(rig.Sources());
  int port = testsupport::FreePort();
  ASSERT_TRUE(server.Start("127.0.0.1:" + std::to_string(port)));
  rig.Put(series(4000, 4000));
  Answer page = Get(port, "/status");
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(page.body.size(), size_t{1} << 20) << "no grid of the document's cells";
}

// The colour of a cell: complete, late (forming, or missing no more than
// the late bars), missing beyond those, and the exchange's own gaps.
TEST(StatusPage, CellStates) {
  struct Case {
    int64_t missing, forming, late, stuck;
    std::string repair;
    app::CellState want;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, "idle", app::CellState::Complete},
      {0, 0, 0, 0, "exchange has none", app::CellState::Complete},
      {0, 1, 0, 0, "queued", app::CellState::Late},
      {0, 2, 2, 0, "queued", app::CellState::Late},
      {1, 0, 1, 0, "queued", app::CellState::Late},
      // Which bars are late the document does not say: amber unless more
      // bars are missing than late.
      {1, 1, 1, 0, "queued", app::CellState::Late},
      {2, 0, 1, 0, "queued", app::CellState::Missing},
      {5, 0, 0, 0, "exchange has none", app::CellState::ExchangeHasNone},
      {5, 0, 0, 2, "exchange has none", app::CellState::Missing},
  };
  for (const Case& c : cases) {
    app::AuditSeries s;
    s.missing = c.missing, s.forming = c.forming, s.late = c.late, s.stuck = c.stuck, s.repair = c.repair;
    EXPECT_EQ(app::CellStateName(app::StateOf(s)), std::string(app::CellStateName(c.want)))
        << c.missing << " missing " << c.forming << " forming " << c.late << " late " << c.stuck << " stuck "
        << c.repair;
  }
}

}  // namespace
