/*
 * Checks in rounds that the candles expected for the followed pairs are stored in Redis, and
 * queues jobs for those that are not. Run wakes on an interval and calls Round, which passes the
 * watch list to RoundFor. There the jobs queued earlier are looked up, a window is planned per
 * pair and bar, and chunked pipelines read first the index scores and then the candle rows. Those
 * observations go to book_, which yields the events to print, the repairs to push and the document
 * to publish. A failed read ends the round before book_.Round sees it.
 */
#include "app/audit.h"

#include <algorithm>
#include <chrono>

#include "core/bar_period.h"
#include "core/metrics.h"
#include "core/redis_names.h"
#include "okex/reachability.h"
#include "platform/clock.h"
#include "platform/number_text.h"
#include "platform/redis_reply.h"
#include "platform/text.h"
#include "platform/ticker.h"

namespace app {

using platform::Error;
using platform::RedisReply;
namespace names = core::names;

namespace {

// Series read in one pair of round trips: bounds the size of a round trip
// when a great many pairs are audited.
constexpr size_t kChunkSeries = 1000;

// Steady readings only compare with other steady readings, so this stamps pushes, while windows
// are planned with the wall-clock milliseconds of Now().
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Iso(int64_t ms) {
  return platform::FormatRfc3339(
      platform::ToUtc(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))));
}

// A pipelined command can fail as a call or be answered with an error reply. The latter gets the
// kind ServerReply, by which the readers tell one series' bad key from a failure that must end the
// round.
Error ReplyErr(const std::pair<RedisReply, Error>& r) {
  if (r.second) return r.second;
  if (r.first.type == RedisReply::Type::Error) return Error(platform::ErrorKind::ServerReply, r.first.str);
  return Error();
}

// The scores of a WITHSCORES reply that can be bar starts; others are
// passed over, as the grid is read from the rest.
void GridScores(const RedisReply& reply, std::vector<int64_t>& scores) {
  scores.clear();
  const auto& items = reply.elements;
  // WITHSCORES alternates member and score, so for m0, s0, m1, s1 the loop reads indexes 1 and 3.
  for (size_t k = 1; k < items.size(); k += 2) {
    double score = 0;
    if (platform::ParseFloat64(items[k].str, score) != platform::FloatParse::Ok || !core::CanBeBarTime(score))
      continue;
    scores.push_back(static_cast<int64_t>(score));
  }
}

// The series of the members, under the instrument the consumer fetches for
// each (a member it fetches nothing for has nothing to audit), every bar.
std::vector<core::SeriesObservation> PlanSeries(const std::vector<std::string>& pairs,
                                                const std::vector<std::string>& bars, int64_t now,
                                                const core::AuditParams& params) {
  // Several members can resolve to one instrument; it is kept once, in order of first appearance.
  // Three members resolving to two instruments, with 4 bars, give 8 series and not 12.
  std::vector<std::string> fetched;
  for (const std::string& pair : pairs) {
    std::optional<std::string> id = core::FetchedInstId(pair);
    if (id && std::find(fetched.begin(), fetched.end(), *id) == fetched.end()) fetched.push_back(std::move(*id));
  }
  std::vector<core::SeriesObservation> observed;
  observed.reserve(fetched.size() * bars.size());
  for (const std::string& pair : fetched)
    for (const std::string& bar : bars) observed.push_back({core::PlanWindow(pair, bar, now, params), {}, {}});
  return observed;
}

void TellEvents(const std::vector<core::AuditEvent>& events) {
  for (const core::AuditEvent& e : events) {
    if (e.complete) platform::Println("candles complete:", e.instId, e.bar);
    else
      platform::Println("candles missing:", e.instId, e.bar, e.missing, "missing", e.forming, "forming of", e.expected,
                        "(oldest " + Iso(e.oldestMs) + ")");
  }
}

}  // namespace

AuditOptions AuditOptionsFor(const core::Settings& settings, std::vector<std::string> bars,
                             std::shared_ptr<const LiveRecord> live) {
  AuditOptions o;
  o.instance = settings.instance;
  o.bars = std::move(bars);
  // Casting to milliseconds truncates: an interval below one millisecond becomes 0, which Run and
  // RoundFor raise to 1.
  o.params.intervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(settings.auditInterval).count();
  o.params.settleMs = std::chrono::duration_cast<std::chrono::milliseconds>(settings.auditSettle).count();
  o.params.repair = settings.repair;
  o.params.repairJobs = settings.repairJobs;
  o.live = std::move(live);
  return o;
}

// Members are initialized in the order the class declares them, not the order here: core_ must be
// declared before redis_, and options_ before book_, as each second one reads the first.
Audit::Audit(std::shared_ptr<const core::Core> core, AuditOptions options)
    : core_(std::move(core)), redis_(core_->redis()), options_(std::move(options)), book_(options_.params) {}

int64_t Audit::Now() const { return options_.unixMillis ? options_.unixMillis() : platform::UnixMillis(); }

Error Audit::Round() {
  auto [list, err] = core_->ReadScoreList(names::kWatchListRead);
  if (err) return err;
  return RoundFor(names::Followed(std::move(list)));
}

// Returns the entries found in neither the job list nor a processing list. All start as done, and
// each LPOS that answers with a position takes its entry out again.
std::pair<std::set<std::string>, Error> Audit::Done(const std::vector<std::string>& entries) {
  auto [lists, err] = platform::ScanKeys(*redis_, names::kProcessingMatch, {}, 1000, stop_);
  if (err) return {{}, err};
  // One transaction: a job moving from the queue to a processing list
  // cannot slip between two of the looks.
  std::vector<std::vector<std::string>> commands;
  commands.push_back({"MULTI"});
  lists.insert(lists.begin(), std::string(names::kJobList));
  for (const std::string& list : lists)
    for (const std::string& e : entries) commands.push_back({"LPOS", list, e});
  commands.push_back({"EXEC"});
  // MULTI and EXEC have no result among the looks: 2 lists and 3 entries make 8 commands and 6
  // results. Result 4 is then the second list's look for entry 1, as 4 % 3 is 1.
  auto [found, execErr] = platform::ReadExec(redis_->Pipeline(commands), commands.size() - 2);
  if (execErr) return {{}, execErr};
  // The looks go list by list, each over every entry.
  std::set<std::string> done(entries.begin(), entries.end());
  for (size_t i = 0; i < found.size(); ++i)
    if (found[i].type == RedisReply::Type::Integer) done.erase(entries[i % entries.size()]);
  return {std::move(done), Error()};
}

// The grid comes first, because ReadStates builds its keys from the plan that PlaceOnGrid was
// given.
Error Audit::Observe(std::vector<core::SeriesObservation>& chunk, int64_t now) {
  if (Error err = ReadGrids(chunk, now)) return err;
  return ReadStates(chunk);
}

Error Audit::ReadGrids(std::vector<core::SeriesObservation>& chunk, int64_t now) {
  // The newest index members in or near the window, with scores.
  std::vector<std::vector<std::string>> commands;
  commands.reserve(chunk.size());
  // This command takes the upper bound before the lower one; with the two swapped the range would
  // be empty.
  for (const auto& o : chunk)
    commands.push_back({"ZREVRANGEBYSCORE", o.plan.IndexKey(), std::to_string(o.plan.gridTo),
                        std::to_string(o.plan.gridFrom), "WITHSCORES", "LIMIT", "0",
                        std::to_string(core::kGridSample)});
  auto replies = redis_->Pipeline(commands);
  std::vector<int64_t> scores;
  for (size_t i = 0; i < chunk.size(); ++i) {
    // Needed for the error path, which skips GridScores: the scores of the previous series would
    // otherwise place this one.
    scores.clear();
    // A key of the wrong type answers for its own series alone: the grid
    // then comes from the exchange's usual one.
    if (Error err = ReplyErr(replies[i])) {
      if (err.kind() != platform::ErrorKind::ServerReply) return err;
    } else {
      GridScores(replies[i].first, scores);
    }
    core::PlaceOnGrid(chunk[i].plan, scores, now);
  }
  return Error();
}

Error Audit::ReadStates(std::vector<core::SeriesObservation>& chunk) {
  // The expected keys, the window's and the settling bars', one MGET a series.
  std::vector<std::vector<std::string>> commands;
  // A series expecting no keys sends no command, since MGET needs at least one, so reply and chunk
  // positions can differ. If the middle one of three is skipped, asked is {0, 2} and reply 1
  // belongs to series 2.
  std::vector<size_t> asked;  // the series of each command
  for (size_t i = 0; i < chunk.size(); ++i) {
    const core::SeriesPlan& p = chunk[i].plan;
    if (p.starts.empty() && p.settling.empty()) continue;
    std::vector<std::string> mget;
    mget.reserve(1 + p.starts.size() + p.settling.size());
    mget.push_back("MGET");
    for (int64_t s : p.starts) mget.push_back(p.KeyOf(s));
    for (int64_t s : p.settling) mget.push_back(p.KeyOf(s));
    commands.push_back(std::move(mget));
    asked.push_back(i);
  }
  auto replies = commands.empty() ? std::vector<std::pair<RedisReply, Error>>{} : redis_->Pipeline(commands);
  // Sizing both lists up front keeps them parallel to the plan, whatever is later skipped, refused
  // or answered with nil.
  for (auto& o : chunk) {
    o.states.assign(o.plan.starts.size(), core::BarState::Missing);
    o.settling.assign(o.plan.settling.size(), core::BarState::Missing);
  }
  for (size_t c = 0; c < asked.size(); ++c) {
    if (Error err = ReplyErr(replies[c])) {
      if (err.kind() != platform::ErrorKind::ServerReply) return err;
      continue;  // read as missing, as the keys it could not read
    }
    core::SeriesObservation& o = chunk[asked[c]];
    const auto& values = replies[c].first.elements;
    const size_t n = o.plan.starts.size();
    // Values follow the key order, starts and then settling: with 3 starts, k = 3 is settling[0].
    for (size_t k = 0; k < values.size() && k < n + o.plan.settling.size(); ++k) {
      if (values[k].type != RedisReply::Type::String) continue;
      core::BarState st = core::StateOfRow(values[k].str);
      if (k < n) o.states[k] = st;
      else o.settling[k - n] = st;
    }
  }
  return Error();
}

// Each chunk is moved out and moved back even on an error, so observed keeps its elements. 2500
// series go as 1000, 1000 and 500.
Error Audit::ObserveAll(std::vector<core::SeriesObservation>& observed, int64_t now) {
  for (size_t from = 0; from < observed.size(); from += kChunkSeries) {
    const auto first = observed.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = observed.begin() + static_cast<std::ptrdiff_t>(std::min(observed.size(), from + kChunkSeries));
    std::vector<core::SeriesObservation> chunk(std::make_move_iterator(first), std::make_move_iterator(last));
    Error err = Observe(chunk, now);
    std::move(chunk.begin(), chunk.end(), first);
    if (err) return err;
  }
  return Error();
}

void Audit::QueueRepairs() {
  // The repair jobs go where the scan loops put theirs, oldest span first.
  const auto& repairs = book_.repairs();
  if (repairs.empty()) return;
  std::vector<std::vector<std::string>> pushes;
  pushes.reserve(repairs.size());
  for (const core::Repair& r : repairs) pushes.push_back({"LPUSH", std::string(names::kJobList), r.entry});
  // Read before the push, because a job can be taken up as soon as it lands; a later reading could
  // fall after the exchange's answer to it.
  const int64_t pushedAt = SteadyNanos();
  auto replies = redis_->Pipeline(pushes);
  size_t queued = 0;
  for (size_t i = 0; i < repairs.size(); ++i) {
    // A failed push is neither recorded in book_ nor counted, and the others still are.
    if (ReplyErr(replies[i])) continue;
    book_.Queued(repairs[i], pushedAt);
    ++queued;
  }
  core::TheMetrics().repairJobs.Add(queued);
}

Error Audit::RoundFor(const std::vector<std::string>& pairs) {
  // One reading serves the whole round, so that windows, grids and document agree on the time.
  const int64_t now = Now();
  std::set<std::string> done;
  // Asked before the candles are read: in the other order, a job finishing in between could count
  // as done while its bars were seen as missing.
  if (std::vector<std::string> outstanding = book_.Outstanding(); !outstanding.empty()) {
    auto [found, err] = Done(outstanding);
    if (err) return err;
    done = std::move(found);
  }
  std::vector<core::SeriesObservation> observed = PlanSeries(pairs, options_.bars, now, options_.params);
  if (Error err = ObserveAll(observed, now)) return err;

  auto answered = options_.answeredSince ? options_.answeredSince
                                         : [](int64_t since) { return okex::LastAnswerNanos() >= since; };
  // Stays an empty function when there is no live record.
  std::function<std::optional<int64_t>(const std::string&, const std::string&)> newestWs;
  if (options_.live)
    newestWs = [live = options_.live](const std::string& instId, const std::string& bar) {
      return live->Newest(instId, bar);
    };
  book_.Round(now, std::move(observed), done, answered, newestWs);
  QueueRepairs();
  TellEvents(book_.events());
  core::TheMetrics().auditRounds.Add();
  document_ = book_.Document(options_.instance, now);
  // The key outlives three intervals, so it survives a late round but disappears once the audit
  // stops. Redis refuses an expiry of 0, hence the minimum of 1.
  auto [reply, err] = redis_->Command({"SET", std::string(names::kAuditKey), document_, "PX",
                                       std::to_string(3 * std::max<int64_t>(options_.params.intervalMs, 1))});
  return err;
}

// The first round comes one interval after the start. The token is kept in stop_ so that the key
// scan in Done can see a stop too.
void Audit::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(std::max<int64_t>(options_.params.intervalMs, 1));
  auto next = Clock::now() + interval;
  std::string told;
  stop_ = stop;
  while (platform::SleepFor(stop, next - Clock::now())) {
    Error err = Round();
    if (err.kind() == platform::ErrorKind::Cancelled) break;
    std::string now = err ? err.message() : std::string();
    // A repeated message is printed once until it changes or a round succeeds: fail, fail,
    // success, fail with the same text prints two lines.
    if (err && now != told) platform::Println("audit err:", err);
    told = now;
    next += interval;
    // A round that overran does not cause a burst of catch-up rounds. With a 60 s interval, a 20 s
    // round is followed by a 40 s sleep, a 150 s round by a full 60 s.
    if (next < Clock::now()) next = Clock::now() + interval;
  }
}

}  // namespace app
