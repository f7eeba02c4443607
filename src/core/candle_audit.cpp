/*
 * Works out which bars of a series ought to be stored, compares that with what was found, and
 * decides which gaps to ask for again. PlanWindow sets the time limits, PlaceOnGrid fills in the
 * bar starts between them, and StateOfRow reads a stored row as final or forming. AuditBook::Round
 * takes those observations and carries a track for each unfinished bar from one round to the next,
 * leaving behind summaries, events and proposed repairs. A proposal takes effect only through
 * Queued, which must follow the Round that made it, and a later Round settles it once its entry is
 * among those done.
 */
#include "core/candle_audit.h"

#include <algorithm>

#include "core/bar_period.h"
#include "core/redis_names.h"

namespace core {

namespace {

constexpr int64_t kHongKongOffsetMs = 8 * 3600000;
// A window longer than this many bars comes only from a foreign bar length.
constexpr size_t kMostWindowBars = 100000;
// Bar lengths up to a year; anything longer is no bar the audit follows.
constexpr int64_t kMostMinutes = 525600;

// The % operator keeps the sign of the dividend, so a negative remainder is lifted into 0 to p-1:
// -8 h over a period of 24 h gives 16 h. The period must be above zero.
int64_t Mod(int64_t a, int64_t p) {
  int64_t r = a % p;
  return r < 0 ? r + p : r;
}

// The first start on the grid that is above `after`.
int64_t FirstAbove(int64_t after, int64_t remainder, int64_t periodMs) {
  // Starting from after + 1 makes the result strictly later: with remainder 0 and period 60, 100
  // gives 120 and 120 gives 180.
  return after + 1 + Mod(remainder - (after + 1), periodMs);
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The fallback when no score shows the grid. Bars of six hours or more start on Hong Kong time
// unless the name ends in "utc": "1D" gives 16 h, "1Dutc" gives 0.
int64_t UsualRemainder(const std::string& bar, int64_t periodMs) {
  if (periodMs <= 0) return 0;
  bool utc = bar.size() >= 3 && bar.compare(bar.size() - 3, 3, "utc") == 0;
  if (periodMs >= 6 * 3600000 && !utc) return Mod(-kHongKongOffsetMs, periodMs);
  return 0;
}

// The remainder shared by the most scores wins, so a few stray scores cannot shift the grid:
// 180000, 120000 and 60500 at one minute give 0.
std::optional<int64_t> GridRemainder(std::span<const int64_t> scores, int64_t periodMs) {
  if (scores.empty() || periodMs <= 0) return std::nullopt;
  std::vector<std::pair<int64_t, int>> counts;  // in order of first sight: newest first
  for (int64_t s : scores) {
    int64_t r = Mod(s, periodMs);
    auto it = std::find_if(counts.begin(), counts.end(), [r](const auto& c) { return c.first == r; });
    if (it == counts.end()) counts.emplace_back(r, 1);
    else ++it->second;
  }
  auto best = counts.begin();
  // Only a strictly higher count replaces the best, so a tie goes to the remainder seen first.
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > best->second) best = it;
  return best->first;
}

std::string SeriesPlan::KeyOf(int64_t ts) const { return names::CandleKey(bar, instId, ts); }

std::string SeriesPlan::IndexKey() const { return names::IndexKey(bar, instId); }

SeriesPlan PlanWindow(const std::string& instId, const std::string& bar, int64_t nowMs, const AuditParams& params) {
  SeriesPlan p;
  p.instId = instId;
  p.bar = bar;
  int64_t minutes = PeriodToMinutes(bar);
  // A count that does not parse comes back as zero minutes and ends here, with no window set.
  if (minutes <= 0 || minutes > kMostMinutes) return p;
  p.periodMs = minutes * 60000;
  const int64_t lifetimeMs = KeyLifetime(minutes).count() * 1000;
  // For "15m" the lifetime is trunc(100 * sqrt(15)) = 387 minutes. Starts that will reach that age
  // within one more interval are left out.
  p.low = nowMs - lifetimeMs + params.intervalMs;
  // The latest start whose bar closed at least settleMs ago.
  p.high = nowMs - params.settleMs - p.periodMs;
  p.gridFrom = p.low - p.periodMs;
  p.gridTo = nowMs;
  return p;
}

// Splits the closed bars into settled starts and those still settling, both ascending, which the
// binary search in SettleDone relies on. With one-minute bars, remainder 0, low 100000, settleMs
// 30000 and now 370000, high is 280000: the starts are 120000, 180000 and 240000, and 300000 is
// settling.
void PlaceOnGrid(SeriesPlan& p, std::span<const int64_t> scores, int64_t nowMs) {
  p.starts.clear();
  p.settling.clear();
  if (p.periodMs <= 0) return;
  std::optional<int64_t> r = GridRemainder(scores, p.periodMs);
  p.gridKnown = r.has_value();
  p.remainder = r ? *r : UsualRemainder(p.bar, p.periodMs);
  int64_t s = FirstAbove(p.low, p.remainder, p.periodMs);
  for (; s <= p.high && p.starts.size() < kMostWindowBars; s += p.periodMs) p.starts.push_back(s);
  // When the window is empty because low lies above high, the larger of the two keeps settling
  // bars from reaching below low.
  for (s = FirstAbove(std::max(p.low, p.high), p.remainder, p.periodMs);
       s + p.periodMs <= nowMs && p.settling.size() < kMostWindowBars; s += p.periodMs)
    p.settling.push_back(s);
}

// Returns a view into the caller's text, so it lives no longer than that text. It stops at the
// wanted element and does not check what follows; a missing element or one that is not a string
// gives nullopt.
std::optional<std::string_view> ArrayString(std::string_view j, size_t index) {
  size_t i = 0;
  const size_t n = j.size();
  auto skip = [&] {
    while (i < n && Blank(j[i])) ++i;
  };
  // Past the string that starts at i; false when it does not end.
  auto skipString = [&](bool& escaped) {
    ++i;
    while (i < n && j[i] != '"') {
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // string. A backslash at the very end carries i past n, which the check below also catches.
      if (j[i] == '\\') {
        escaped = true;
        ++i;
      }
      ++i;
    }
    if (i >= n) return false;
    ++i;
    return true;
  };
  skip();
  if (i >= n || j[i] != '[') return std::nullopt;
  ++i;
  for (size_t at = 0;; ++at) {
    skip();
    if (i >= n) return std::nullopt;
    char c = j[i];
    if (c == '"') {
      size_t start = i + 1;
      bool escaped = false;
      if (!skipString(escaped)) return std::nullopt;
      if (at == index) {
        // A view cannot hold decoded text, so an escaped string is refused, though only when it is
        // the wanted one.
        if (escaped) return std::nullopt;
        return j.substr(start, i - 1 - start);
      }
    } else if (c == '[' || c == '{') {
      int depth = 0;
      while (i < n) {
        c = j[i];
        // Strings inside a nested value are skipped whole, because a bracket within them must not
        // change the depth.
        if (c == '"') {
          bool escaped = false;
          if (!skipString(escaped)) return std::nullopt;
          continue;
        }
        ++i;
        if (c == '[' || c == '{') ++depth;
        else if ((c == ']' || c == '}') && --depth == 0) break;
      }
      if (depth != 0 || at == index) return std::nullopt;
    } else if (c == ']' || c == ',') {
      return std::nullopt;  // no element here
    } else {
      while (i < n && j[i] != ',' && j[i] != ']' && !Blank(j[i])) ++i;
      if (at == index) return std::nullopt;
    }
    skip();
    if (i >= n || j[i] != ',') return std::nullopt;
    ++i;
  }
}

// Only the string "0" as the ninth element means forming. A row too short or unreadable counts as
// final and is therefore not asked for again.
BarState StateOfRow(std::string_view json) {
  std::optional<std::string_view> confirm = ArrayString(json, 8);
  return confirm && *confirm == "0" ? BarState::Forming : BarState::Final;
}

// Both bounds lie one period outside the run: one-minute bars 120000 to 240000 give After 300000,
// Before 60000 and Limit "3".
RestQueue RepairJob(const std::string& instId, const std::string& bar, int64_t first, int64_t last, int64_t periodMs,
                    int64_t bars) {
  RestQueue job;
  job.InstId = instId;
  job.Bar = bar;
  job.After = last + periodMs;
  job.Before = first - periodMs;
  job.Limit = std::to_string(bars);
  job.WithWs = false;
  return job;
}

std::vector<std::string> AuditBook::Outstanding() const {
  std::vector<std::string> out;
  out.reserve(asked_.size());
  for (const auto& [entry, asked] : asked_) out.push_back(entry);
  return out;
}

namespace {

// The newest final bar, settling ones included, and whether the live road
// stored it.
void FillNewest(int64_t nowMs, const SeriesObservation& obs, SeriesSummary& sum,
                const std::function<std::optional<int64_t>(const std::string&, const std::string&)>& newestWs) {
  const SeriesPlan& p = obs.plan;
  // Settling bars are newer than the window's, so they are searched first, each list from its end;
  // zero stands for not found yet.
  for (size_t i = p.settling.size(); i-- > 0 && sum.newestMs == 0;)
    if (obs.settling[i] == BarState::Final) sum.newestMs = p.settling[i];
  for (size_t i = p.starts.size(); i-- > 0 && sum.newestMs == 0;)
    if (obs.states[i] == BarState::Final) sum.newestMs = p.starts[i];
  if (sum.newestMs != 0) {
    sum.newestAgeS = std::max<int64_t>(0, (nowMs - (sum.newestMs + p.periodMs)) / 1000);
    std::optional<int64_t> ws = newestWs ? newestWs(p.instId, p.bar) : std::nullopt;
    sum.newestFrom = ws && *ws == sum.newestMs ? "ws" : "rest";
  }
}

}  // namespace

void AuditBook::Round(int64_t nowMs, std::vector<SeriesObservation> observed, const std::set<std::string>& done,
                      const std::function<bool(int64_t)>& answered,
                      const std::function<std::optional<int64_t>(const std::string&, const std::string&)>& newestWs) {
  repairs_.clear();
  events_.clear();
  summaries_.clear();
  summaryOf_.clear();
  // Runs against the tracks of the previous round, before they are replaced, so a bar whose job
  // has ended can be asked for again in this round.
  SettleDone(nowMs, observed, done, answered);

  std::map<SeriesKey, SeriesTrack> tracks;
  std::vector<Repair> candidates;
  for (SeriesObservation& obs : observed) {
    const SeriesPlan& p = obs.plan;
    SeriesKey key{p.instId, p.bar};
    SeriesTrack old;
    if (auto it = series_.find(key); it != series_.end()) old = std::move(it->second);
    SeriesSummary sum;
    BarsSeen seen;
    SeriesTrack t = TrackBars(nowMs, obs, old, sum, seen);
    FillNewest(nowMs, obs, sum, newestWs);
    Tell(p, sum, seen, t);
    if (params_.repair) AskRuns(p, t, candidates);
    summaryOf_.emplace(key, summaries_.size());
    summaries_.push_back(std::move(sum));
    tracks[key] = std::move(t);
  }
  // Replaces the whole map, so a series not observed this round loses its history.
  series_ = std::move(tracks);

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Repair& a, const Repair& b) { return a.starts.front() < b.starts.front(); });
  // The oldest gaps go first. Repairs cut here were never marked as asked, so they are proposed
  // again next round if still open.
  if (candidates.size() > params_.repairJobs) candidates.resize(params_.repairJobs);
  repairs_ = std::move(candidates);
}

void AuditBook::SettleDone(int64_t nowMs, const std::vector<SeriesObservation>& observed,
                           const std::set<std::string>& done, const std::function<bool(int64_t)>& answered) {
  std::map<SeriesKey, size_t> at;
  for (size_t i = 0; i < observed.size(); ++i) at.emplace(SeriesKey{observed[i].plan.instId, observed[i].plan.bar}, i);
  // What the bar shows this round, if it is in the window.
  auto stateNow = [&](const SeriesKey& key, int64_t ts) -> std::optional<BarState> {
    auto o = at.find(key);
    if (o == at.end()) return std::nullopt;
    const SeriesObservation& obs = observed[o->second];
    auto it = std::lower_bound(obs.plan.starts.begin(), obs.plan.starts.end(), ts);
    if (it == obs.plan.starts.end() || *it != ts) return std::nullopt;
    return obs.states[static_cast<size_t>(it - obs.plan.starts.begin())];
  };

  for (const std::string& entry : done) {
    auto it = asked_.find(entry);
    if (it == asked_.end()) continue;
    Asked a = std::move(it->second);
    asked_.erase(it);
    auto s = series_.find(a.series);
    if (s == series_.end()) continue;
    const bool counts = answered(a.pushedNanos);
    for (int64_t ts : a.starts) {
      auto b = s->second.bars.find(ts);
      if (b == s->second.bars.end()) continue;
      // Cleared whether or not the ask counts, as otherwise the bar could never be asked for
      // again.
      b->second.asked = false;
      std::optional<BarState> st = stateNow(a.series, ts);
      // A miss needs an ask that counts and a bar still in the window and still not final.
      if (!counts || !st || *st == BarState::Final) continue;
      if (++b->second.misses >= kAsksBeforeNone) {
        b->second.noneUntil = nowMs + kNoneForMs;
        b->second.misses = 0;
      }
    }
  }
}

// Builds a fresh track holding only unfinished bars, so a bar that turns final loses its counts.
// Bars settled for less than one interval are late and do not count towards an event: with
// one-minute bars, settleMs 30000, intervalMs 60000 and now 370000, 240000 is late and 180000 is
// counted.
AuditBook::SeriesTrack AuditBook::TrackBars(int64_t nowMs, const SeriesObservation& obs, const SeriesTrack& old,
                                            SeriesSummary& sum, BarsSeen& seen) const {
  const SeriesPlan& p = obs.plan;
  SeriesTrack t;
  t.incompleteRounds = old.incompleteRounds;
  t.told = old.told;
  sum.instId = p.instId;
  sum.bar = p.bar;
  if (!p.starts.empty()) {
    sum.windowFrom = p.starts.front();
    sum.windowTo = p.starts.back();
  }
  sum.expected = static_cast<int64_t>(p.starts.size());
  bool anyNone = false, anyAsked = false;
  for (size_t i = 0; i < p.starts.size(); ++i) {
    const int64_t s = p.starts[i];
    const BarState st = obs.states[i];
    if (st == BarState::Final) {
      ++sum.final;
      continue;
    }
    if (st == BarState::Forming) ++sum.forming;
    else {
      ++sum.missing;
      if (sum.missingTs.size() < kMissingShown) sum.missingTs.push_back(s);
    }
    if (seen.oldest == 0) seen.oldest = s;
    BarTrack b;
    if (auto it = old.bars.find(s); it != old.bars.end()) b = it->second;
    if (b.noneUntil != 0 && b.noneUntil <= nowMs) b.noneUntil = 0;
    ++b.rounds;
    const bool none = b.noneUntil != 0;
    anyNone = anyNone || none;
    anyAsked = anyAsked || b.asked;
    // Settled less than one round ago: latency, not yet a fault.
    if (s + p.periodMs + params_.settleMs > nowMs - params_.intervalMs) ++sum.late;
    else ++seen.counted;
    if (params_.repair && !none && b.rounds >= kRoundsToStick) ++sum.stuck;
    t.bars.emplace(s, b);
  }
  sum.repair = anyAsked ? "queued" : anyNone ? "exchange has none" : "idle";
  return t;
}

void AuditBook::Tell(const SeriesPlan& p, const SeriesSummary& sum, const BarsSeen& seen, SeriesTrack& t) {
  if (seen.counted > 0) {
    // An event waits for the second incomplete round in a row and is told once; the recovery event
    // follows only if it was told.
    if (++t.incompleteRounds >= 2 && !t.told) {
      events_.push_back({false, p.instId, p.bar, sum.missing, sum.forming, sum.expected, seen.oldest});
      t.told = true;
    }
  } else {
    t.incompleteRounds = 0;
    if (t.told) {
      events_.push_back({true, p.instId, p.bar, 0, 0, sum.expected, 0});
      t.told = false;
    }
  }
}

void AuditBook::AskRuns(const SeriesPlan& p, const SeriesTrack& t, std::vector<Repair>& out) {
  // Runs of consecutive bars to ask for, at most a job's worth each.
  std::vector<int64_t> run;
  auto flush = [&] {
    if (run.empty()) return;
    Repair r;
    r.instId = p.instId;
    r.bar = p.bar;
    r.job = RepairJob(p.instId, p.bar, run.front(), run.back(), p.periodMs, static_cast<int64_t>(run.size()));
    r.entry = RestQueueJson(r.job);
    // The job and its entry are built from the run before this move empties it.
    r.starts = std::move(run);
    run.clear();
    out.push_back(std::move(r));
  };
  for (size_t i = 0; i < p.starts.size(); ++i) {
    auto b = t.bars.find(p.starts[i]);
    bool ask = b != t.bars.end() && !b->second.asked && b->second.noneUntil == 0;
    // A bar that is final, already asked for or set aside splits the run, so no job spans it.
    if (!ask) {
      flush();
      continue;
    }
    run.push_back(p.starts[i]);
    if (static_cast<int64_t>(run.size()) >= kSpanBars) flush();
  }
  flush();
}

void AuditBook::Queued(const Repair& repair, int64_t pushedNanos) {
  SeriesKey key{repair.instId, repair.bar};
  asked_[repair.entry] = Asked{key, repair.starts, pushedNanos};
  if (auto s = series_.find(key); s != series_.end())
    for (int64_t ts : repair.starts)
      if (auto b = s->second.bars.find(ts); b != s->second.bars.end()) b->second.asked = true;
  // The summary was written before this ask existed, so its repair state is corrected here.
  if (auto at = summaryOf_.find(key); at != summaryOf_.end()) summaries_[at->second].repair = "queued";
}

}  // namespace core
