// The built daemon's completeness audit end to end: a real redis-server
// holding a pair's candles with holes and a forming row, the exchange
// double answering repair jobs from its history (one bar it never serves),
// and what the daemon prints and leaves under "collector|audit".
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/json.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::Eventually;
using testsupport::FakeExchange;

namespace {

constexpr int64_t k15m = 900000, k1H = 3600000;
constexpr int64_t kLife15m = 23220000;  // the 15m key lifetime, ms

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Row(int64_t ts, const char* confirm) {
  return "[\"" + std::to_string(ts) + R"(","37000","37100","36900","37050","12.5","462500","462500",")" + confirm +
         "\"]";
}

struct Series {
  std::vector<int64_t> missingTs;
  int64_t missing = -1, forming = -1, expected = -1, windowFrom = 0, windowTo = 0;
  std::string repair;
};

class DaemonAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
    // One pair followed: the first of two members.
    redis.Cli({"ZADD", "tickersList|sortedSet", "1", "BTC-USDT"});
    redis.Cli({"ZADD", "tickersList|sortedSet", "2", "DOGE-USDT"});
  }
  void Start(const std::string& repair = "on") {
    d = std::make_unique<testsupport::Daemon>(dir.path(), std::map<std::string, std::string>{
                                                              {"REDIS_URL", redis.address()},
                                                              {"TZ", "UTC"},
                                                              {"COLLECTOR_SCHEDULER", "always"},
                                                              {"COLLECTOR_AUDIT_INTERVAL", "1"},
                                                              {"COLLECTOR_AUDIT_SETTLE", "1"},
                                                              {"COLLECTOR_REPAIR", repair},
                                                          });
  }
  // A stored candle as the store leaves it: key with its lifetime, index member.
  void Store(int64_t ts, const char* confirm) {
    std::string key = "candle15m|BTC-USDT|ts:" + std::to_string(ts);
    redis.Cli({"SET", key, Row(ts, confirm), "EX", "23220"});
    redis.Cli({"SET", key + "|refer", "1", "EX", "23220"});
    redis.Cli({"ZADD", "candle15m|BTC-USDT|sortedSet", std::to_string(ts), key});
  }
  std::optional<Series> Audited(const std::string& instId, const std::string& bar) {
    std::string doc = redis.Cli({"GET", "collector|audit"});
    auto [parsed, err] = platform::json::Document::ParseWhole(doc);
    if (err) return std::nullopt;
    for (const auto& s : parsed->Root()["series"].Items()) {
      if (s["instId"].RawText() != instId || s["bar"].RawText() != bar) continue;
      Series out;
      for (const auto& ts : s["missing_ts"].Items()) out.missingTs.push_back(ts.AsInt());
      out.missing = s["missing"].AsInt();
      out.forming = s["forming"].AsInt();
      out.expected = s["expected"].AsInt();
      out.windowFrom = s["window_from_ms"].AsInt();
      out.windowTo = s["window_to_ms"].AsInt();
      out.repair = s["repair"].RawText();
      return out;
    }
    return std::nullopt;
  }
  // The round the document holds, in Unix ms; 0 for none.
  int64_t CheckedAt() {
    auto [parsed, err] = platform::json::Document::ParseWhole(redis.Cli({"GET", "collector|audit"}));
    return err ? 0 : parsed->Root()["checked_at_ms"].AsInt();
  }
  // Bounded candle requests for the pair and bar whose span holds ts.
  size_t AskedFor(const std::string& bar, int64_t ts) {
    size_t n = 0;
    for (const auto& r : exchange.RequestsTo(FakeExchange::kCandlesPath)) {
      auto p = r.params;
      if (p["instId"] != "BTC-USDT" || p["bar"] != bar || p["before"].empty() || p["after"].empty()) continue;
      if (std::stoll(p["before"]) < ts && ts < std::stoll(p["after"])) ++n;
    }
    return n;
  }

  testsupport::RedisServer redis;
  FakeExchange exchange;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Daemon> d;  // last: stops first
};

TEST_F(DaemonAudit, HolesAreReportedExactlyThenRepairedAndAFormingRowIsReplaced) {
  // Away from a bar's close: a bar closing meanwhile would be missing too.
  if (int64_t left = k15m - NowMillis() % k15m; left < 40000) std::this_thread::sleep_for(std::chrono::milliseconds(left + 2000));
  const int64_t now = NowMillis();
  const int64_t lastClosed = now / k15m * k15m - k15m;
  // Every 15m bar from beyond the window's old end up to the last closed.
  for (int64_t ts = lastClosed - (kLife15m / k15m + 3) * k15m; ts <= lastClosed; ts += k15m) Store(ts, "1");
  const int64_t h1 = lastClosed - 10 * k15m, h2 = lastClosed - 9 * k15m, h3 = lastClosed - 5 * k15m;
  const int64_t forming = lastClosed - 7 * k15m;
  for (int64_t ts : {h1, h2, h3}) redis.Cli({"DEL", "candle15m|BTC-USDT|ts:" + std::to_string(ts)});
  Store(forming, "0");
  // Outside the window: an index member whose key is long gone.
  const int64_t old = lastClosed - 2 * kLife15m;
  redis.Cli({"ZADD", "candle15m|BTC-USDT|sortedSet", std::to_string(old), "candle15m|BTC-USDT|ts:" + std::to_string(old)});
  const int64_t withheld = now / k1H * k1H - 6 * k1H;
  testsupport::CandleHistory history;
  history.withheld.insert({"BTC-USDT", "1H", withheld});
  exchange.SetHandler(FakeExchange::kCandlesPath, FakeExchange::HistoryHandler(history));
  exchange.SetMode(FakeExchange::Mode::Hang);  // repair jobs wait until the holes are seen

  Start();
  ASSERT_TRUE(d->WaitFor([](const std::string& o) {
    return o.find("candles missing: BTC-USDT 15m 3 missing 1 forming of ") != std::string::npos;
  }, 30s)) << d->Stdout();
  std::optional<Series> s = Audited("BTC-USDT", "15m");
  ASSERT_TRUE(s);
  // Bars that closed since the fill are missing too, and newer than it.
  std::vector<int64_t> holes;
  for (int64_t ts : s->missingTs)
    if (ts <= lastClosed) holes.push_back(ts);
  EXPECT_EQ(holes, (std::vector<int64_t>{h1, h2, h3}));
  EXPECT_EQ(s->forming, 1);
  EXPECT_EQ(s->repair, "queued");
  EXPECT_GT(s->windowFrom, lastClosed - kLife15m);
  EXPECT_EQ(s->expected, (s->windowTo - s->windowFrom) / k15m + 1);
  std::string line = d->Stdout().substr(d->Stdout().find("candles missing: BTC-USDT 15m"));
  line = line.substr(0, line.find('\n'));
  std::string oldest = platform::FormatRfc3339(platform::ToUtc(std::chrono::system_clock::time_point(std::chrono::milliseconds(h1))));
  EXPECT_EQ(line, "candles missing: BTC-USDT 15m 3 missing 1 forming of " + std::to_string(s->expected) + " (oldest " +
                      oldest + ")");
  long long ttl = std::stoll(redis.Cli({"PTTL", "collector|audit"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 3000) << "three intervals";

  exchange.SetMode(FakeExchange::Mode::Normal);
  ASSERT_TRUE(d->WaitFor([](const std::string& o) { return o.find("candles complete: BTC-USDT 15m\n") != std::string::npos; },
                         30s))
      << d->Stdout();
  ASSERT_TRUE(Eventually([&] {
    auto now = Audited("BTC-USDT", "15m");
    return now && now->missing == 0 && now->forming == 0;
  }, 20s));
  // The forming row was replaced through the store: final, a fresh lifetime.
  std::string key = "candle15m|BTC-USDT|ts:" + std::to_string(forming);
  std::string row = redis.Cli({"GET", key});
  EXPECT_EQ(row.substr(row.size() - 5), ",\"1\"]") << row;
  EXPECT_GT(std::stoll(redis.Cli({"TTL", key})), 23000);
  for (int64_t ts : {h1, h2, h3}) EXPECT_EQ(redis.Cli({"EXISTS", "candle15m|BTC-USDT|ts:" + std::to_string(ts)}), "1");
  EXPECT_EQ(CountOf(d->Stdout(), "candles missing: BTC-USDT 15m"), 1u);

  // The 1H bar the exchange never serves: asked twice, then left alone.
  ASSERT_TRUE(Eventually([&] {
    auto h = Audited("BTC-USDT", "1H");
    return h && h->repair == "exchange has none";
  }, 30s)) << d->Stdout();
  auto h = Audited("BTC-USDT", "1H");
  EXPECT_EQ(h->missingTs, std::vector<int64_t>{withheld});
  EXPECT_EQ(h->missing, 1);
  EXPECT_EQ(AskedFor("1H", withheld), 2u);
  const int64_t lastAsked = CheckedAt();
  ASSERT_TRUE(Eventually([&] { return CheckedAt() >= lastAsked + 3000; }, 30s)) << "three more rounds";
  EXPECT_EQ(AskedFor("1H", withheld), 2u);
  EXPECT_EQ(Audited("BTC-USDT", "1H")->repair, "exchange has none");
}

TEST_F(DaemonAudit, WithRepairOffNothingIsAskedAndTheDocumentSaysSo) {
  exchange.SetHandler(FakeExchange::kCandlesPath, FakeExchange::HistoryHandler({}));
  Start("off");
  ASSERT_TRUE(d->WaitFor([](const std::string& o) { return o.find("candles missing: BTC-USDT 15m") != std::string::npos; },
                         30s))
      << d->Stdout();
  auto s = Audited("BTC-USDT", "15m");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->missing, s->expected);
  EXPECT_EQ(s->repair, "idle");
  EXPECT_NE(redis.Cli({"GET", "collector|audit"}).find(R"("interval_s":1,"repair":"off","series":[{"instId":"BTC-USDT","bar":"15m")"),
            std::string::npos);
  EXPECT_EQ(AskedFor("15m", s->windowTo), 0u);
}

}  // namespace
