/*
 * Works out which closed bars are missing for a channel and queues REST jobs that fetch them.
 * AfterSubscribe and BeforeClosed choose a span from the newest candle in Redis, the newest the
 * caller knows and covered_, and PushJobs cuts it into pages. covered_ is shared by the three and
 * keeps a span from being asked for twice. Times are bar open times in Unix milliseconds.
 */
#include "app/live_gaps.h"

#include <algorithm>

#include "app/live_printable.h"
#include "core/bar_period.h"
#include "core/candle_audit.h"
#include "core/metrics.h"
#include "core/redis_names.h"
#include "core/rest_queue.h"
#include "platform/clock.h"
#include "platform/redis_reply.h"
#include "platform/text.h"

namespace app {

namespace names = core::names;
using okex::WsArg;
using platform::Println;

namespace {

constexpr int64_t kBarsPerJob = 100;

// Rounds up for a positive b: 7 by 3 gives 3, 6 by 3 gives 2.
int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b > 0 ? 1 : 0); }

int64_t PeriodMillis(const std::string& bar) { return core::PeriodToMinutes(bar) * 60000; }

}  // namespace

LiveGaps::LiveGaps(std::shared_ptr<const core::Core> core, std::function<int64_t()> unixMillis)
    : core_(std::move(core)), unixMillis_(std::move(unixMillis)) {}

int64_t LiveGaps::Now() const { return unixMillis_ ? unixMillis_() : platform::UnixMillis(); }

int64_t LiveGaps::Horizon(const std::string& bar, int64_t now) const {
  return now - core::KeyLifetime(core::PeriodToMinutes(bar)).count() * 1000;
}

void LiveGaps::AfterSubscribe(const WsArg& arg, const std::string& bar, int64_t stored) {
  const int64_t period = PeriodMillis(bar);
  if (period <= 0) return;
  std::optional<int64_t> newest = NewestStored(arg, bar);
  // Without an answer from Redis nothing is queued and covered_ stays as it was. An empty index is
  // different: it gives 0, and the span then starts at the horizon or at what is already covered.
  if (!newest) return;
  int64_t& covered = covered_[arg];
  const int64_t now = Now();
  int64_t known = std::max(*newest, stored);
  int64_t before = std::max({known, covered, Horizon(bar, now)});
  int64_t after;
  bool aligned;
  // With one-minute bars, known 600000 and now 790000, after becomes 780000, the bar still
  // forming, and the jobs bring 660000 and 720000.
  if (known > 0 && known + period <= now) {
    // Up to the bar forming now, which the push brings once it closes.
    after = known + (now - known) / period * period;
    aligned = true;
  } else {
    // Every bar that has closed by now.
    after = now - period + 1;
    aligned = before == known && known > 0;
  }
  if (after > before) PushJobs(arg, bar, before, after, aligned);
  // One less than after, because before is exclusive: the bar at after itself stays open to a
  // later span.
  covered = std::max(covered, after - 1);
}

void LiveGaps::BeforeClosed(const WsArg& arg, const std::string& bar, int64_t ts, int64_t newestKnown) {
  const int64_t period = PeriodMillis(bar);
  const int64_t covered = covered_[arg];
  // Within a bar of the newest known: nothing was missed.
  if (period <= 0 || ts - period <= std::max(newestKnown, covered)) return;
  // Redis is asked only once the local marks show a gap, and it may hold newer bars than they do,
  // which shortens the span.
  if (std::optional<int64_t> newest = NewestStored(arg, bar)) {
    int64_t from = std::max({*newest, newestKnown, covered});
    if (ts - period > from) PushJobs(arg, bar, std::max(from, Horizon(bar, Now())), ts, true);
  }
}

bool LiveGaps::Lacking(const WsArg& arg, const std::string& bar, int64_t ts) const {
  auto [reply, err] = core_->redis()->Command({"GET", names::CandleKey(bar, arg.instId, ts)});
  // Unread, it is stored: the store's own failure handling then applies.
  if (err || reply.type != platform::RedisReply::Type::String) return true;
  // A forming row under the key is not final, so the closed candle still has to replace it.
  return core::StateOfRow(reply.str) == core::BarState::Forming;
}

std::optional<int64_t> LiveGaps::NewestStored(const WsArg& arg, const std::string& bar) const {
  auto [reply, err] =
      core_->redis()->Command({"ZREVRANGE", names::IndexKey(bar, arg.instId), "0", "0", "WITHSCORES"});
  if (err) {
    Println("live gap fill err:", err);
    return std::nullopt;
  }
  // An index of another shape counts as empty, as one with no members.
  auto [scored, shapeErr] = platform::ReadScored(reply);
  if (shapeErr || scored.empty()) return 0;
  if (!core::CanBeBarTime(scored[0].score)) return 0;
  return static_cast<int64_t>(scored[0].score);
}

void LiveGaps::PushJobs(const WsArg& arg, const std::string& bar, int64_t before, int64_t after, bool aligned) {
  const int64_t period = PeriodMillis(bar);
  if (period <= 0 || after <= before) return;
  // Both bounds are exclusive, so a bound that is a bar takes one off: 600000 to 780000 spans
  // three one-minute periods but holds two bars.
  int64_t bars = CeilDiv(after - before, period) - (aligned ? 1 : 0);
  int64_t& covered = covered_[arg];
  covered = std::max(covered, after - 1);
  if (bars <= 0) return;
  size_t jobs = 0;
  for (int64_t done = 0; done < bars; done += kBarsPerJob) {
    core::RestQueue job;
    job.InstId = arg.instId;
    job.Bar = bar;
    job.Before = before + done * period;
    bool last = done + kBarsPerJob >= bars;
    // For 250 bars the limits are 100, 100 and 50. The extra 1 keeps the page's last bar inside
    // its exclusive bound, and the next page's Before, equal to that bar, leaves it out.
    job.After = last ? after : before + (done + kBarsPerJob) * period + 1;
    job.Limit = std::to_string(std::min(kBarsPerJob, bars - done));
    job.WithWs = true;
    platform::Error err = core_->redis()->LPush(std::string(names::kJobList), core::RestQueueJson(job));
    if (err) {
      Println("live gap fill err:", err);
      break;
    }
    ++jobs;
  }
  // After a failed push the loop stops, so this counts the jobs that reached the list.
  core::TheMetrics().liveGapJobs.Add(jobs);
  if (jobs > 0)
    Println("live gap filled:", Printable(arg.instId), bar,
            "span: " + std::to_string(before) + ".." + std::to_string(after), "jobs:", jobs);
}

}  // namespace app
