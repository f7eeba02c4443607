/*
 * Builds audit documents as JSON text from short per-series counts, without touching Redis.
 * WorkingDaySeries fills a list of FixtureSeries and AuditJson turns such a list into the
 * document. Both reckon from the caller's checkedAtMs, not a clock, and share one settle time, so
 * use the same checkedAtMs for both.
 */
#include "support/audit_fixture.h"

#include <algorithm>

#include "core/bar_period.h"
#include "platform/json_writer.h"

namespace testsupport {

namespace {

constexpr int64_t kSettleMs = 30'000;

}  // namespace

const std::vector<std::string>& FixtureBars() {
  static const std::vector<std::string> bars = {"15m", "30m", "1H", "2H", "4H", "6H", "12H", "1D", "2D", "5D"};
  return bars;
}

std::string AuditJson(const std::string& instance, int64_t checkedAtMs, int64_t intervalS, bool repair,
                      const std::vector<FixtureSeries>& series) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("instance"); w.String(instance);
  w.Key("checked_at_ms"); w.Int(checkedAtMs);
  w.Key("interval_s"); w.Int(intervalS);
  w.Key("repair"); w.String(repair ? "on" : "off");
  w.Key("series"); w.BeginArray();
  for (const FixtureSeries& s : series) {
    // With 15m bars and a round at 12:00:20, the settle time leaves 11:59:50, so the last bar
    // start is 11:30; the 11:45 bar closed only 20 s ago.
    const int64_t p = core::PeriodToMinutes(s.bar) * 60'000;
    // The last bar start closed at least the settle time ago.
    const int64_t to = s.expected > 0 ? (checkedAtMs - kSettleMs - p) / p * p : 0;
    // Both window ends are bar starts and count, hence the minus one: 25 bars of 15m span 24
    // steps, 6 hours.
    const int64_t from = s.expected > 0 ? to - (s.expected - 1) * p : 0;
    w.BeginObject();
    w.Key("instId"); w.String(s.instId);
    w.Key("bar"); w.String(s.bar);
    w.Key("window_from_ms"); w.Int(from);
    w.Key("window_to_ms"); w.Int(to);
    w.Key("expected"); w.Int(s.expected);
    // Nothing is clamped here: missing plus forming above expected gives a negative count.
    w.Key("final"); w.Int(s.expected - s.missing - s.forming);
    w.Key("forming"); w.Int(s.forming);
    w.Key("missing"); w.Int(s.missing);
    // The newest bars are the missing ones.
    w.Key("missing_ts"); w.BeginArray();
    // Oldest first and ending at the window's end; above 100 missing, only the newest 100 are
    // listed while the count stays whole.
    for (int64_t i = std::min<int64_t>(s.missing, 100); i > 0; --i) w.Int(to - (i - 1) * p);
    w.EndArray();
    const bool any = s.newestAgeS >= 0;
    // The age runs from the bar's close, so its start lies one period further back: age 40 on 15m
    // is 940 s before the round.
    w.Key("newest_ms"); w.Int(any ? checkedAtMs - s.newestAgeS * 1000 - p : 0);
    w.Key("newest_age_s"); w.Int(s.newestAgeS);
    w.Key("newest_from"); w.String(any ? "rest" : "");
    w.Key("repair"); w.String(s.repair);
    w.Key("late"); w.Int(s.late);
    w.Key("stuck"); w.Int(s.stuck);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.str();
}

std::vector<FixtureSeries> WorkingDaySeries(int64_t checkedAtMs) {
  std::vector<FixtureSeries> all;
  for (const char* pair : {"BTC-USDT", "ETH-USDT", "SOL-USDT", "PEPE-USDT"}) {
    for (const std::string& bar : FixtureBars()) {
      FixtureSeries s{pair, bar};
      const int64_t minutes = core::PeriodToMinutes(bar), p = minutes * 60'000;
      // A window of about the key lifetime, less an interval.
      s.expected = std::max<int64_t>(1, (core::KeyLifetime(minutes).count() - 60) / (minutes * 60));
      // The newest bar that has settled is stored.
      s.newestAgeS = (checkedAtMs - (checkedAtMs - kSettleMs) / p * p) / 1000;
      all.push_back(s);
    }
  }
  // Hands out references into the vector, so call it only once all series are pushed.
  auto at = [&](const std::string& pair, const std::string& bar) -> FixtureSeries& {
    return *std::find_if(all.begin(), all.end(), [&](const FixtureSeries& s) { return s.instId == pair && s.bar == bar; });
  };
  FixtureSeries& btc = at("BTC-USDT", "15m");
  // With the three newest bars gone, the newest stored one is three periods of 900 s older.
  btc.missing = 3, btc.late = 1, btc.repair = "queued", btc.newestAgeS += 3 * 900;
  FixtureSeries& eth = at("ETH-USDT", "1H");
  eth.forming = 1, eth.late = 1, eth.newestAgeS += 3600;
  FixtureSeries& sol = at("SOL-USDT", "4H");
  sol.missing = 1, sol.late = 1, sol.repair = "queued", sol.newestAgeS += 4 * 3600;
  // A recent listing: the exchange has nothing before it.
  FixtureSeries& pepe1 = at("PEPE-USDT", "1D");
  pepe1.missing = pepe1.expected - 1, pepe1.repair = "exchange has none";
  for (const char* bar : {"2D", "5D"}) {
    FixtureSeries& pepe = at("PEPE-USDT", bar);
    // No bar is left, so the age becomes -1 and AuditJson writes newest_ms as 0.
    pepe.missing = pepe.expected, pepe.repair = "exchange has none", pepe.newestAgeS = -1;
  }
  return all;
}

}  // namespace testsupport
