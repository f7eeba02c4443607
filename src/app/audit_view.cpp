/*
 * Turns the stored audit text into structures and metric lines in three separate steps: ReadAudit
 * fetches the raw reply, ParseAudit builds an AuditDocument from it, and AppendAuditFamilies sums
 * that document by bar and appends gauges to the caller's string. No state is kept between calls,
 * so callers pass each result on themselves. Wrongly typed members fall back to defaults, whereas
 * a document too large to lay out is refused whole.
 */
#include "app/audit_view.h"

#include <algorithm>
#include <limits>
#include <set>

#include "platform/json_reader.h"
#include "platform/metrics.h"

namespace app {

namespace {

using platform::json::Value;

int64_t Int(const Value& v, int64_t otherwise = 0) { return v.IsNumber() ? v.AsInt() : otherwise; }
std::string Text(const Value& v) { return v.IsString() ? v.RawText() : std::string(); }

AuditSeries SeriesOf(const Value& v) {
  AuditSeries s;
  s.instId = Text(v["instId"]);
  s.bar = Text(v["bar"]);
  s.windowFromMs = Int(v["window_from_ms"]);
  s.windowToMs = Int(v["window_to_ms"]);
  s.expected = Int(v["expected"]);
  s.final = Int(v["final"]);
  s.forming = Int(v["forming"]);
  s.missing = Int(v["missing"]);
  // An entry that is not a number is dropped rather than read as 0, which would pass for a bar
  // start.
  for (const Value& ts : v["missing_ts"].Items())
    if (ts.IsNumber()) s.missingTs.push_back(ts.AsInt());
  s.newestMs = Int(v["newest_ms"]);
  // An absent age must not become 0, a valid age; ByBar leaves negative ages out of its maximum.
  s.newestAgeS = Int(v["newest_age_s"], -1);
  s.newestFrom = Text(v["newest_from"]);
  s.repair = Text(v["repair"]);
  s.late = Int(v["late"]);
  s.stuck = Int(v["stuck"]);
  return s;
}

// Sums by bar, in the order the bars first appear; as doubles, which the
// text shows anyway, so that no count of the document can overflow them.
struct BarSums {
  std::string bar;
  double expected = 0, missing = 0, forming = 0;
  double newestAge = -1;  // the largest over the pairs that have a final bar
};

std::vector<BarSums> ByBar(const AuditDocument& doc) {
  std::vector<BarSums> bars;
  for (const AuditSeries& s : doc.series) {
    auto it = std::find_if(bars.begin(), bars.end(), [&](const BarSums& b) { return b.bar == s.bar; });
    // The insert may reallocate the vector, so the iterator it returns replaces the old one.
    if (it == bars.end()) it = bars.insert(bars.end(), BarSums{s.bar});
    it->expected += static_cast<double>(s.expected);
    it->missing += static_cast<double>(s.missing);
    it->forming += static_cast<double>(s.forming);
    // Ages of -1, 40 and 95 give 95; if every pair has -1, the bar keeps -1.
    if (s.newestAgeS >= 0) it->newestAge = std::max(it->newestAge, static_cast<double>(s.newestAgeS));
  }
  return bars;
}

// The member pointer picks which sum to print, so one loop serves every per-bar family.
void BarFamily(std::string& out, const std::vector<BarSums>& bars, std::string_view name, std::string_view help,
               double BarSums::*field) {
  platform::AppendMetricHead(out, name, "gauge", help);
  for (const BarSums& b : bars)
    platform::AppendSample(out, name, "bar=\"" + platform::LabelValue(b.bar) + "\"", b.*field);
}

}  // namespace

AuditRead ReadAudit(platform::RedisClient& redis) {
  auto [reply, err] = redis.Command({"GET", std::string(core::names::kAuditKey)});
  if (err) return {std::nullopt, err};
  // Neither text nor error: a missing key stays distinct from a key holding an empty string.
  if (reply.type == platform::RedisReply::Type::Nil) return {};
  // The ServerReply kind keeps RedisAnswered() true, since Redis did reply.
  if (reply.type != platform::RedisReply::Type::String)
    return {std::nullopt, platform::Error(platform::ErrorKind::ServerReply, "not a string")};
  return {std::move(reply.str), {}};
}

int64_t SaturatedDifference(int64_t later, int64_t earlier) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(later, earlier, &out)) return out;
  // Overflow needs operands of opposite sign, so the sign of earlier tells the direction: the
  // maximum minus -1 stays at the maximum, the minimum minus 1 at the minimum.
  return earlier < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::optional<AuditDocument> ParseAudit(std::string_view text) {
  auto [parsed, err] = platform::json::Document::ParseWhole(text);
  // The error is tested first, so parsed is not dereferenced after a failed parse.
  if (err || !parsed->Root().IsObject()) return std::nullopt;
  Value root = parsed->Root();
  AuditDocument doc;
  doc.instance = Text(root["instance"]);
  doc.checkedAtMs = Int(root["checked_at_ms"]);
  doc.intervalS = Int(root["interval_s"]);
  doc.repair = Text(root["repair"]) == "on";
  // The pages lay the series out as pairs x bars: a document from outside
  // with thousands of distinct bars would make that grid huge. The audit
  // writes ten bars, and at most the whole market's pairs.
  constexpr size_t kMostSeries = 20000, kMostBars = 32, kMostCells = 40000;
  std::vector<std::string> bars;
  std::set<std::string> pairs;
  for (const Value& item : root["series"].Items()) {
    if (!item.IsObject()) continue;
    // Checked before the append: 20000 series are accepted, and one more object refuses the
    // document instead of truncating it.
    if (doc.series.size() == kMostSeries) return std::nullopt;
    doc.series.push_back(SeriesOf(item));
    const AuditSeries& s = doc.series.back();
    pairs.insert(s.instId);
    if (std::find(bars.begin(), bars.end(), s.bar) == bars.end()) {
      if (bars.size() == kMostBars) return std::nullopt;
      bars.push_back(s.bar);
    }
    // Counts the full grid, even cells without a series: 1250 pairs by 32 bars is exactly 40000
    // and passes, 1251 pairs by 32 bars does not.
    if (pairs.size() * bars.size() > kMostCells) return std::nullopt;
  }
  return doc;
}

// With a document that has no series, the per-bar families get a head but no samples, and the
// timestamp is still written.
void AppendAuditFamilies(std::string& out, const AuditDocument* doc) {
  if (!doc) return;
  std::vector<BarSums> bars = ByBar(*doc);
  BarFamily(out, bars, "collector_candles_expected",
            "Closed bars in the audit window, summed over the followed pairs.", &BarSums::expected);
  BarFamily(out, bars, "collector_candles_missing",
            "Bars of the audit window with no candle key, summed over the followed pairs.", &BarSums::missing);
  BarFamily(out, bars, "collector_candles_forming",
            "Closed bars of the audit window whose key still holds a forming row, summed over the followed pairs.",
            &BarSums::forming);
  BarFamily(out, bars, "collector_candle_newest_age_seconds",
            "Seconds from the close of the newest final candle to the audit round, the largest over the followed "
            "pairs that have one; -1: no pair has one.",
            &BarSums::newestAge);
  platform::AppendMetricHead(out, "collector_audit_last_round_timestamp_seconds", "gauge",
                             "Unix time of the audit round the document holds, in seconds.");
  // Dividing as a double keeps the milliseconds: 1500 becomes 1.5.
  platform::AppendSample(out, "collector_audit_last_round_timestamp_seconds", "",
                         static_cast<double>(doc->checkedAtMs) / 1000.0);
}

}  // namespace app
