#pragma once
// The completeness audit's reasoning, kept apart from Redis so that tests
// can step time: the window of bars a pair and bar must hold, the grid they
// lie on, what each bar is (final, forming, missing), the repair spans, the
// state carried from round to round (lines, asks, "exchange has none") and
// the document a round leaves.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rest_queue.h"

namespace core {

struct AuditParams {
  int64_t intervalMs = 60000;  // between rounds
  int64_t settleMs = 30000;    // a bar is expected this long after its close
  bool repair = true;
  size_t repairJobs = 40;      // jobs queued per round at most
};

inline constexpr int64_t kSpanBars = 100;          // bars per repair job at most
inline constexpr size_t kMissingShown = 100;       // missing bar starts in the document
inline constexpr int64_t kNoneForMs = 86400000;    // "exchange has none" is not asked again for this long
inline constexpr int kAsksBeforeNone = 2;          // answered asks that still lack a bar
inline constexpr int kRoundsToStick = 3;           // rounds in a row before a bar counts as stuck
inline constexpr int64_t kGridSample = 16;         // index members the grid is read from

// The bar start the exchange uses when nothing stored tells: its 6H and
// longer bars open at Hong Kong midnight (UTC+8) unless named "...utc", the
// shorter ones on the UTC grid. The remainder of a start mod the bar length.
int64_t UsualRemainder(const std::string& bar, int64_t periodMs);

// The remainder most of the scores share (the newest's on a tie); none
// without scores.
std::optional<int64_t> GridRemainder(std::span<const int64_t> scoresNewestFirst, int64_t periodMs);

// Where the audit looks for one pair and bar at one time.
struct SeriesPlan {
  std::string instId, bar;
  int64_t periodMs = 0;  // 0: a bar length the audit cannot read; nothing to look at
  int64_t low = 0, high = 0;  // the window: every start s with low < s <= high
  int64_t remainder = 0;
  bool gridKnown = false;        // from stored candles, else the usual alignment
  std::vector<int64_t> starts;   // the window's bar starts, oldest first
  std::vector<int64_t> settling;  // closed bars after the window, oldest first
  // The index scores the grid is read from: newest first within [from, to].
  int64_t gridFrom = 0, gridTo = 0;

  std::string KeyOf(int64_t ts) const;
  std::string IndexKey() const;
};

// The window of a pair and bar: bars whose keys cannot have expired even if
// stored while forming (s > now - lifetime + interval) and closed at least
// the settle time ago (s + P <= now - settle).
SeriesPlan PlanWindow(const std::string& instId, const std::string& bar, int64_t nowMs, const AuditParams& params);
// Puts the window's bars on the grid the scores show (or the usual one).
void PlaceOnGrid(SeriesPlan& plan, std::span<const int64_t> scoresNewestFirst, int64_t nowMs);

enum class BarState : uint8_t { Missing, Forming, Final };
// A stored row: forming when its confirm flag (element 8) is "0"; a row
// without a readable flag counts as final, as nothing tells otherwise.
BarState StateOfRow(std::string_view json);
// Element `index` of a JSON array when it is a string without escapes;
// none otherwise. Reads no further than it needs.
std::optional<std::string_view> ArrayString(std::string_view json, size_t index);

struct SeriesObservation {
  SeriesPlan plan;
  std::vector<BarState> states;    // one per plan.starts
  std::vector<BarState> settling;  // one per plan.settling
};

// A "candles missing:" line (complete false) or a "candles complete:" one.
struct AuditEvent {
  bool complete = false;
  std::string instId, bar;
  int64_t missing = 0, forming = 0, expected = 0, oldestMs = 0;
};

// One repair job: consecutive bars of one series.
struct Repair {
  std::string instId, bar;
  std::vector<int64_t> starts;
  RestQueue job;
  std::string entry;  // the job's written form
};
// The job for consecutive grid bars first..last: both bounds exclusive, one
// bar beyond each end, so that only those bars come back.
RestQueue RepairJob(const std::string& instId, const std::string& bar, int64_t first, int64_t last, int64_t periodMs,
                    int64_t bars);

// What one series showed in the last round.
struct SeriesSummary {
  std::string instId, bar;
  int64_t windowFrom = 0, windowTo = 0;
  int64_t expected = 0, final = 0, forming = 0, missing = 0;
  std::vector<int64_t> missingTs;  // the first kMissingShown, oldest first
  int64_t newestMs = 0, newestAgeS = -1;
  std::string newestFrom;
  std::string repair = "idle";
  int64_t late = 0, stuck = 0;
};

class AuditBook {
 public:
  explicit AuditBook(AuditParams params) : params_(params) {}

  // Entries of the jobs queued and not yet seen done.
  std::vector<std::string> Outstanding() const;

  // One round. `observed` in the document's order; `done`: outstanding
  // entries found neither waiting nor under way; answered(pushedNanos):
  // whether the exchange answered any request since that job was queued
  // (a job given up while it answered nothing tells nothing about its
  // bars); newestWs(instId, bar): the newest candle the live road stored.
  void Round(int64_t nowMs, std::vector<SeriesObservation> observed, const std::set<std::string>& done,
             const std::function<bool(int64_t)>& answered,
             const std::function<std::optional<int64_t>(const std::string&, const std::string&)>& newestWs);

  // The round's repair jobs, oldest span first, at most repairJobs.
  const std::vector<Repair>& repairs() const { return repairs_; }
  // A repair job went onto the queue.
  void Queued(const Repair& repair, int64_t pushedNanos);
  const std::vector<AuditEvent>& events() const { return events_; }
  const std::vector<SeriesSummary>& summaries() const { return summaries_; }

  // The round's document (one JSON object, no white space).
  std::string Document(const std::string& instance, int64_t checkedAtMs) const;

 private:
  struct BarTrack {
    int rounds = 0;         // rounds in a row missing or forming
    int misses = 0;         // answered asks after which it still was
    int64_t noneUntil = 0;  // Unix ms; "exchange has none" until then
    bool asked = false;     // a job for it is waiting or under way
  };
  struct SeriesTrack {
    std::map<int64_t, BarTrack> bars;
    int incompleteRounds = 0;
    bool told = false;
  };
  struct Asked {
    std::pair<std::string, std::string> series;
    std::vector<int64_t> starts;
    int64_t pushedNanos = 0;
  };
  using SeriesKey = std::pair<std::string, std::string>;
  // Of one series' bars this round: how many are missing or forming past
  // their latency, and the oldest missing or forming one (0: none).
  struct BarsSeen {
    int64_t counted = 0, oldest = 0;
  };

  // The jobs seen done: their bars may be asked again, and an answer that
  // still lacks them counts towards "exchange has none".
  void SettleDone(int64_t nowMs, const std::vector<SeriesObservation>& observed, const std::set<std::string>& done,
                  const std::function<bool(int64_t)>& answered);
  // One series' window: its summary's counts and the track for the next round.
  SeriesTrack TrackBars(int64_t nowMs, const SeriesObservation& obs, const SeriesTrack& old, SeriesSummary& sum,
                        BarsSeen& seen) const;
  // The "candles missing:" line after two incomplete rounds, the
  // "candles complete:" one when it is whole again.
  void Tell(const SeriesPlan& p, const SeriesSummary& sum, const BarsSeen& seen, SeriesTrack& t);
  // The repair jobs of a series: runs of consecutive bars to ask for.
  static void AskRuns(const SeriesPlan& p, const SeriesTrack& t, std::vector<Repair>& out);

  AuditParams params_;
  std::map<SeriesKey, SeriesTrack> series_;
  std::map<std::string, Asked> asked_;
  std::vector<Repair> repairs_;
  std::vector<AuditEvent> events_;
  std::vector<SeriesSummary> summaries_;
  std::map<SeriesKey, size_t> summaryOf_;
};

}  // namespace core
