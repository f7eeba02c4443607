/*
 * Builds the status page as one HTML string out of a PageInputs reading, the readiness line and
 * the post counters. StatusPage appends the header, a row of cards and then either the audit table
 * or a sentence on why there is none. Ages of Redis and exchange answers come from the steady
 * clock, the age of the audit round from the wall clock, since another collector may have written
 * it. A cell's state is chosen by StateOf, and its name is also the CSS class that colours it.
 * Builders return ready HTML, so text from outside is escaped where it is put in, once.
 */
#include "app/status_page.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "core/metrics.h"
#include "okex/reachability.h"
#include "platform/build_info.h"
#include "platform/clock.h"
#include "platform/redis.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// The td classes are the strings of CellStateName, and the card classes the tones set below, so a
// rename has to be made on both sides. The legend's inline styles use the colour variables of
// :root too.
constexpr std::string_view kStyle = R"(
:root{--ink:#1d2430;--dim:#5b6473;--line:#d9dee5;--page:#f5f7fa;
--ok:#1e8e4e;--ok-bg:#e2f5e9;--warn:#a86a00;--warn-bg:#fdf1d6;--bad:#c62828;--bad-bg:#fde3e1;--none:#5b6473;--none-bg:#e9ecf0}
*{box-sizing:border-box}
body{margin:0;padding:20px 28px;font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;
color:var(--ink);background:var(--page)}
header{display:flex;flex-wrap:wrap;align-items:baseline;gap:6px 18px;margin-bottom:14px}
h1{font-size:22px;margin:0;font-weight:650}
h1 .instance{color:var(--dim);font-weight:500}
.meta{color:var(--dim)}
.ready{flex-basis:100%;padding:8px 12px;border-radius:6px;font-weight:600}
.ready.ok{background:var(--ok-bg);color:var(--ok)}
.ready.bad{background:var(--bad-bg);color:var(--bad)}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:12px;margin-bottom:18px}
.card{background:#fff;border:1px solid var(--line);border-left:4px solid var(--ok);border-radius:6px;padding:10px 14px}
.card.warn{border-left-color:var(--warn)}.card.bad{border-left-color:var(--bad)}.card.off{border-left-color:var(--line)}
.card h2{font-size:12px;text-transform:uppercase;letter-spacing:.06em;color:var(--dim);margin:0 0 4px}
.card .big{font-size:18px;font-weight:600}
.card .small{color:var(--dim);font-size:13px}
table{border-collapse:separate;border-spacing:4px;width:100%;table-layout:fixed}
caption{text-align:left;color:var(--dim);padding:0 4px 6px}
th{font-weight:600;text-align:center;color:var(--dim);padding:4px}
tbody th{text-align:left;color:var(--ink);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;width:130px}
thead th:first-child{width:130px}
td.cell{border-radius:5px;padding:6px 4px;text-align:center;vertical-align:top;border:1px solid transparent}
td.cell b{display:block;font-size:15px;white-space:nowrap}
td.cell b.none{font-size:13px;font-weight:600;padding:1px 0}
td.cell span{display:block;font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
td.cell span.state-note{font-size:11px;opacity:.9;white-space:normal}
td.complete{background:var(--ok-bg);color:var(--ok);border-color:#bfe6cd}
td.late{background:var(--warn-bg);color:var(--warn);border-color:#f3d89a}
td.missing{background:var(--bad-bg);color:var(--bad);border-color:#f5b8b2}
td.exchange-has-none{background:var(--none-bg);color:var(--none);border-color:var(--line)}
td.absent{color:var(--dim);text-align:center}
.note{color:var(--dim);margin:10px 4px}
.legend{display:flex;gap:16px;color:var(--dim);margin:10px 4px;flex-wrap:wrap}
.legend i{display:inline-block;width:12px;height:12px;border-radius:3px;margin-right:5px;vertical-align:-1px}
)";

// "45s", "12m", "3h 20m", "2d 4h".
std::string Age(int64_t seconds) {
  // Takes the -1 that SecondsSince gives for a reading of 0.
  if (seconds < 0) return "never";
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  // Units are cut, not rounded: 12000 s gives 3 h and 200 % 60 = 20 m.
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h " + std::to_string(seconds / 60 % 60) + "m";
  return std::to_string(seconds / 86400) + "d " + std::to_string(seconds / 3600 % 24) + "h";
}

// Seconds from a steady-clock reading (0: never) to now; -1 for never.
int64_t SecondsSince(int64_t nanos, Clock::time_point now) {
  if (nanos == 0) return -1;
  auto ago = now - Clock::time_point(std::chrono::nanoseconds(nanos));
  // A reading later than `now` counts as 0 s ago; a negative result would be taken for never by
  // the callers.
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(ago).count());
}

// Decimal units with one digit after the point, whole numbers for plain bytes: 999 gives "999 B",
// 1500 gives "1.5 kB". GB is the last unit, so larger amounts just grow in digits; the largest
// uint64_t still fits the buffer.
std::string Bytes(uint64_t n) {
  const char* units[] = {"B", "kB", "MB", "GB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1000 && u + 1 < std::size(units)) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// Unix milliseconds as UTC to the second; outside 1970 to 2200, which the
// clock cannot hold everywhere, the number as it stands.
std::string UtcTime(int64_t ms) {
  constexpr int64_t kLatest = 7'258'118'400'000;  // 2200-01-01
  if (ms < 0 || ms >= kLatest) return std::to_string(ms) + " ms";
  std::chrono::system_clock::time_point t{std::chrono::seconds(ms / 1000)};
  return platform::FormatRfc3339(platform::ToUtc(t));
}

// `big` and `small` reach the page unescaped through AppendCard, so whoever fills them escapes
// foreign text first. An empty tone keeps the green border of the plain card class.
struct Card {
  const char* title;
  const char* tone;  // "", "warn", "bad", "off"
  std::string big, small;  // HTML
};

void AppendCard(std::string& out, const Card& c) {
  out += "<div class=\"card ";
  out += c.tone;
  out += "\"><h2>";
  out += c.title;
  out += "</h2><div class=\"big\">" + c.big + "</div><div class=\"small\">" + c.small + "</div></div>\n";
}

// The verdict comes from this page's own read of the audit key, the age from the process-wide
// Redis counters. The card can therefore be red beside a last answer only seconds old.
Card RedisCard(const PageInputs& in) {
  int64_t ago = SecondsSince(platform::TheRedisStats().lastAnswerNanos.load(), in.now);
  if (!in.audit.RedisAnswered())
    return {"Redis", "bad", "not answering", ago < 0 ? "no answer yet" : "last answer " + Age(ago) + " ago"};
  return {"Redis", "", "answering", "last answer " + Age(ago) + " ago"};
}

Card ExchangeCard(const PageInputs& in) {
  int64_t ago = SecondsSince(okex::LastAnswerNanos(), in.now);
  std::string last = ago < 0 ? "no answer yet" : "last answer " + Age(ago) + " ago";
  // -1 here means that no request stands unanswered. From 0 s up the card warns, and from
  // kExchangeSilence it turns red, the limit at which NotReady gives the same reason: 179 s is
  // amber, 180 s red.
  int64_t away = SecondsSince(okex::UnansweredSinceNanos(), in.now);
  if (away >= 0) {
    bool long_ = away >= std::chrono::duration_cast<std::chrono::seconds>(kExchangeSilence).count();
    return {"Exchange", long_ ? "bad" : "warn", "no answer for " + Age(away), last};
  }
  return {"Exchange", ago < 0 ? "off" : "", ago < 0 ? "not asked yet" : "answering", last};
}

// The connection gauge is read only past both checks. A collector that merely consumes thus shows
// a grey card, not a red "not connected".
Card LiveCard(const PageInputs& in) {
  if (!in.self.live) return {"Live road", "off", "off", "COLLECTOR_LIVE is off"};
  if (!in.self.scheduling) return {"Live road", "off", "on", "runs on the collector that runs the schedule"};
  const core::Metrics& m = core::TheMetrics();
  bool open = m.liveConnected.Value() != 0;
  return {"Live road", open ? "" : "bad", open ? "connected" : "not connected",
          std::to_string(m.liveChannels.Value()) + " channels subscribed"};
}

// Anything queued or spooled turns the card amber; it has no red state.
Card PostsCard(const core::PostDispatcher::Counters& posts) {
  std::string small = "spool: " + std::to_string(posts.spoolEntries) + " entries, " + Bytes(posts.spoolBytes);
  return {"Posts", posts.queued > 0 || posts.spoolEntries > 0 ? "warn" : "",
          std::to_string(posts.queued) + " queued (" + Bytes(posts.bytes) + ")", small};
}

Card AuditCard(const PageInputs& in) {
  // No document covers a missing key, an unreadable one and a silent Redis alike; NoTable tells
  // them apart below the cards. The interval shown is this collector's own, as there is no
  // document to take one from.
  if (!in.doc) return {"Audit", "off", "no round", "every " + std::to_string(in.self.auditInterval.count()) + " s"};
  const AuditDocument& d = *in.doc;
  // The writer's clock may run ahead of this one, so a round from the future counts as 0 s ago.
  int64_t ago = std::max<int64_t>(0, SaturatedDifference(in.wallNowMs, d.checkedAtMs) / 1000);
  std::string small = "by " + HtmlEscaped(d.instance) + ", every " + std::to_string(d.intervalS) + " s, repair " +
                      (d.repair ? "on" : "off");
  // The interval is the document's, while NotReady measures by this collector's own, so card and
  // readiness can differ when the two settings do. The clamp keeps the product within int64_t
  // whatever number the document holds. With 60 s a round is late from 181 s on.
  bool late = ago > std::clamp<int64_t>(d.intervalS, 0, INT32_MAX) * kRoundsToFault;
  return {"Audit", late ? "bad" : "", "round " + Age(ago) + " ago", small};
}

void AppendHeader(std::string& out, const PageInputs& in, const std::string& notReady) {
  out += "<header><h1>okx-collector <span class=\"instance\">" + HtmlEscaped(in.self.instance) + "</span></h1>";
  out += "<div class=\"meta\">";
  out += in.self.scheduling ? "runs the schedule" : "consuming only (another collector runs the schedule)";
  out += " &middot; version " + HtmlEscaped(platform::BuildVersion()) + " (" + HtmlEscaped(platform::BuildCommit()) +
         ") &middot; " + UtcTime(in.wallNowMs) + "</div>";
  // The reasons can name pairs and bars out of the audit document, hence the escaping.
  if (notReady.empty()) out += "<div class=\"ready ok\">ready</div>";
  else out += "<div class=\"ready bad\">not ready: " + HtmlEscaped(notReady) + "</div>";
  out += "</header>\n";
}

// Put together as plain text and escaped once at the end; escaping a part earlier would show its
// entities to the reader. missingTs.front() is called the oldest, which relies on the list being
// in ascending order.
std::string CellTitle(const AuditSeries& s) {
  std::string t = s.instId + " " + s.bar + ": " + std::to_string(s.final) + " final of " +
                  std::to_string(s.expected) + " expected";
  if (s.expected > 0) t += ", window " + UtcTime(s.windowFromMs) + " to " + UtcTime(s.windowToMs);
  if (!s.missingTs.empty()) t += ", oldest missing " + UtcTime(s.missingTs.front());
  if (!s.newestFrom.empty()) t += ", newest from " + s.newestFrom;
  if (!s.repair.empty()) t += ", repair " + s.repair;
  return HtmlEscaped(t);
}

// `counts` and `note` are HTML made of literals and numbers alone, so they go out unescaped. There
// is room for one note: "exchange has none" comes first, then the late count, then a queued
// repair. With 2 missing, 1 forming and 1 late the cell is red, reads "2 missing &middot; 1
// forming" and notes "1 late".
void AppendCell(std::string& out, const AuditSeries& s) {
  CellState state = StateOf(s);
  std::string counts;
  if (s.missing > 0) counts = std::to_string(s.missing) + " missing";
  if (s.forming > 0) counts += (counts.empty() ? "" : " &middot; ") + std::to_string(s.forming) + " forming";
  if (counts.empty()) counts = "complete";
  std::string note;
  if (state == CellState::ExchangeHasNone) note = "exchange has none";
  else if (state != CellState::Complete && s.late > 0) note = std::to_string(s.late) + " late";
  else if (s.repair == "queued") note = "repair queued";
  out += "<td class=\"cell " + std::string(CellStateName(state)) + "\" data-inst=\"" + HtmlEscaped(s.instId) +
         "\" data-bar=\"" + HtmlEscaped(s.bar) + "\" data-state=\"" + CellStateName(state) + "\" data-missing=\"" +
         std::to_string(s.missing) + "\" data-forming=\"" + std::to_string(s.forming) + "\" title=\"" + CellTitle(s) +
         "\">";
  // A negative age means no final candle is stored; it is caught here because Age would print
  // "never".
  out += s.newestAgeS < 0 ? std::string("<b class=\"none\">none stored</b>") : "<b>" + Age(s.newestAgeS) + "</b>";
  out += "<span class=\"counts\">" + counts + "</span>";
  if (!note.empty()) out += "<span class=\"state-note\">" + note + "</span>";
  out += "</td>";
}

// Rows in the order the pairs first appear, columns in that of the bars.
void AppendTable(std::string& out, const AuditDocument& doc) {
  std::vector<std::string> pairs, bars;
  std::unordered_map<std::string, size_t> pairAt, barAt;
  for (const AuditSeries& s : doc.series) {
    // The size before the push is the new pair's index, and emplace leaves a known pair's index
    // alone.
    if (pairAt.emplace(s.instId, pairs.size()).second) pairs.push_back(s.instId);
    if (barAt.emplace(s.bar, bars.size()).second) bars.push_back(s.bar);
  }
  std::vector<const AuditSeries*> grid(pairs.size() * bars.size(), nullptr);
  // The grid is row by row: with 2 bars, the second pair's first bar sits at 1 * 2 + 0 = 2. Slots
  // without a series stay null and become dashes; of two series with the same pair and bar the
  // later one wins. The pointers lead into doc.series, which must outlive the grid.
  for (const AuditSeries& s : doc.series) grid[pairAt[s.instId] * bars.size() + barAt[s.bar]] = &s;
  out += "<table id=\"audit\"><caption>Followed pairs &times; bars, as of the audit round: the newest final "
         "candle's age since its close, and the bars missing or still forming</caption>\n<thead><tr><th>pair</th>";
  for (const std::string& bar : bars) out += "<th>" + HtmlEscaped(bar) + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (size_t p = 0; p < pairs.size(); ++p) {
    out += "<tr><th title=\"" + HtmlEscaped(pairs[p]) + "\">" + HtmlEscaped(pairs[p]) + "</th>";
    for (size_t b = 0; b < bars.size(); ++b) {
      if (const AuditSeries* s = grid[p * bars.size() + b]) AppendCell(out, *s);
      else out += "<td class=\"absent\">&mdash;</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody></table>\n<div class=\"legend\"><span><i style=\"background:var(--ok)\"></i>complete</span>"
         "<span><i style=\"background:var(--warn)\"></i>forming, or missing for less than a round</span>"
         "<span><i style=\"background:var(--bad)\"></i>missing</span>"
         "<span><i style=\"background:var(--none)\"></i>exchange has none</span></div>\n";
}

// In place of the table when there is no document to show.
std::string NoTable(const PageInputs& in) {
  // The order matters: each test assumes the ones before it failed. Text present at the third
  // means it was read but did not parse, as this is called only without a document.
  if (!in.audit.RedisAnswered()) return "Redis is not answering: the audit cannot be read.";
  if (in.audit.err) return "The audit key holds no text: " + HtmlEscaped(in.audit.err.message()) + ".";
  if (in.audit.text) return "The audit document does not read as JSON.";
  return "No audit round yet: the collector that runs the schedule writes one every " +
         std::to_string(in.self.auditInterval.count()) + " s.";
}

}  // namespace

const char* CellStateName(CellState state) {
  switch (state) {
    case CellState::Complete: return "complete";
    case CellState::Late: return "late";
    case CellState::Missing: return "missing";
    case CellState::ExchangeHasNone: return "exchange-has-none";
  }
  // Reached only by a value outside the enumerators, which is shown as the worst state.
  return "missing";
}

// The tests run from harmless to worse, and the first that holds decides.
CellState StateOf(const AuditSeries& s) {
  if (s.missing <= 0 && s.forming <= 0) return CellState::Complete;
  // A series with stuck bars does not go grey, even if the exchange has none; it falls through to
  // red or amber.
  if (s.repair == "exchange has none" && s.stuck <= 0) return CellState::ExchangeHasNone;
  // Which of the late bars are the missing ones is not in the document: a
  // missing count above the late one is red either way.
  if (s.missing > s.late) return CellState::Missing;
  // Amber covers forming bars and missing ones within the late count: 3 missing with 3 late is
  // amber, 3 missing with 1 late is red.
  return CellState::Late;
}

// Fits element text and attribute values in either kind of quote. It is not idempotent: a second
// pass turns "&lt;" into "&amp;lt;". Bytes beyond ASCII pass unchanged, so UTF-8 stays whole.
std::string HtmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string StatusPage(const PageInputs& in, const std::string& notReady,
                       const core::PostDispatcher::Counters& posts) {
  std::string out;
  // An estimate that spares regrowth, not a limit; the string grows past it if need be.
  out.reserve(16384 + (in.doc ? in.doc->series.size() * 600 : 0));
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"30\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<title>okx-collector " + HtmlEscaped(in.self.instance) + "</title><style>";
  out += kStyle;
  out += "</style></head>\n<body>\n";
  AppendHeader(out, in, notReady);
  out += "<section class=\"cards\">\n";
  for (const Card& c : {RedisCard(in), ExchangeCard(in), LiveCard(in), PostsCard(posts), AuditCard(in)})
    AppendCard(out, c);
  out += "</section>\n";
  // A document without series is a round that ran and found no pair, which is told apart from
  // having no document at all.
  if (in.doc && !in.doc->series.empty()) AppendTable(out, *in.doc);
  else if (in.doc) out += "<p class=\"note\">The audit round followed no pair: the watch list held none.</p>\n";
  else out += "<p class=\"note\">" + NoTable(in) + "</p>\n";
  out += "</body></html>\n";
  return out;
}

}  // namespace app
