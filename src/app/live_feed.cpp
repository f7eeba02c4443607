/*
 * Turns the watched instruments and bars into channel subscriptions and the pushes that come back
 * into stored candles. Subscribe and Deltas bring a connection's asked set towards Wanted, and
 * OnSubscribed and OnError settle the answers. A push runs from OnPush through TakeRow, ToStore
 * and Queue into a batch that StoreIfDue hands to StoreClosed. Subscriptions are kept per
 * connection, but pairs_, refused_ and the batch are shared by them, which is how a candle pushed
 * on two connections is queued once.
 */
#include "app/live_feed.h"

#include <algorithm>

#include "app/live_printable.h"
#include "core/metrics.h"
#include "core/redis_names.h"
#include "okex/candle_data.h"
#include "platform/text.h"

namespace app {

namespace names = core::names;
using okex::WsArg;
using platform::Println;

namespace {

// Closed candles wait this long at most for others to share their store,
// and no more than this many share one.
constexpr auto kClosedWithin = std::chrono::milliseconds(2);
constexpr size_t kClosedMost = 500;

}  // namespace

LiveFeed::LiveFeed(std::shared_ptr<const core::Core> core, const LiveOptions& options, LiveConnections& conns,
                   LiveGaps& gaps, LiveTransport& transport)
    : core_(std::move(core)),
      options_(options),
      conns_(conns),
      gaps_(gaps),
      transport_(transport),
      store_(core_->redis(), core_->writeLogChan(), core_->posts()) {}

// "candle" is 6 characters, so "candle1m" gives "1m" when that bar is configured, and an unknown
// channel gives "". The size is compared first because compare(6, ...) throws on a shorter string.
std::string LiveFeed::BarOf(const std::string& channel) const {
  for (const std::string& bar : options_.bars)
    if (channel.size() == 6 + bar.size() && channel.compare(6, std::string::npos, bar) == 0 &&
        channel.rfind("candle", 0) == 0)
      return bar;
  return "";
}

std::set<WsArg> LiveFeed::Wanted() const {
  std::set<WsArg> out;
  for (const std::string& member : members_)
    for (const std::string& bar : options_.bars) {
      WsArg arg{"candle" + bar, member};
      if (!refused_.contains(arg)) out.insert(std::move(arg));
    }
  return out;
}

void LiveFeed::ReadSet() {
  auto [list, err] = core_->ReadScoreList(names::kWatchListRead);
  if (err) return;  // the set stays as it was; the scan loops print the failure
  list = names::Followed(std::move(list));
  if (list == members_) return;
  members_ = std::move(list);
  refused_.clear();
}

std::vector<WsArg> LiveFeed::Request(uint64_t id, const char* op, const std::vector<WsArg>& args, TimePoint now) {
  if (args.empty()) return {};
  // All or nothing: callers record just the args returned here. After a refusal the asked set is
  // unchanged, and the next Deltas finds the same difference again.
  if (!conns_.Request(id, okex::WsRequests(op, args), now)) return {};
  return args;
}

size_t LiveFeed::Subscribe(uint64_t id, TimePoint now) {
  std::set<WsArg> wanted = Wanted();
  std::vector<WsArg> sent = Request(id, "subscribe", {wanted.begin(), wanted.end()}, now);
  // The entry is made even when nothing could be sent; asked is then empty and the count 0.
  Subs& subs = subs_[id];
  subs.asked.insert(sent.begin(), sent.end());
  subs.waiting.insert(sent.begin(), sent.end());
  return subs.asked.size();
}

void LiveFeed::Deltas(uint64_t id, TimePoint now) {
  Subs& subs = subs_[id];
  std::set<WsArg> wanted = Wanted();
  // The differences are collected first, because the loops below change subs.asked, which must not
  // happen while it is being walked.
  std::vector<WsArg> gone, added;
  for (const WsArg& arg : subs.asked)
    if (!wanted.contains(arg)) gone.push_back(arg);
  for (const WsArg& arg : wanted)
    if (!subs.asked.contains(arg)) added.push_back(arg);
  for (const WsArg& arg : Request(id, "unsubscribe", gone, now)) {
    subs.asked.erase(arg);
    subs.waiting.erase(arg);
    // What was known of the pair goes too. If the channel is wanted again later, its gap check
    // starts from what Redis holds.
    pairs_.erase(arg);
    gaps_.Forget(arg);
  }
  for (const WsArg& arg : Request(id, "subscribe", added, now)) {
    subs.asked.insert(arg);
    subs.waiting.insert(arg);
  }
}

bool LiveFeed::Answered(uint64_t id) const {
  auto it = subs_.find(id);
  return it == subs_.end() || it->second.waiting.empty();
}

size_t LiveFeed::Subscribed(uint64_t id) const {
  auto it = subs_.find(id);
  // waiting is a subset of asked, since whatever leaves asked leaves waiting as well, so the
  // subtraction cannot wrap below zero.
  return it == subs_.end() ? 0 : it->second.asked.size() - it->second.waiting.size();
}

void LiveFeed::OnSubscribed(uint64_t id, const WsArg& arg) {
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  Subs& subs = it->second;
  // An answer for a channel dropped in the meantime is ignored, while a repeated answer for one
  // still asked runs the gap check again.
  if (subs.waiting.erase(arg) == 0 && !subs.asked.contains(arg)) return;
  auto pair = pairs_.find(arg);
  gaps_.AfterSubscribe(arg, BarOf(arg.channel), pair == pairs_.end() ? 0 : pair->second.stored);
}

void LiveFeed::OnError(uint64_t id, const okex::WsMessage& error) {
  Println("live error: code:", Printable(error.code), "msg:", Printable(error.msg));
  std::optional<WsArg> named = okex::RefusedArg(error);
  auto it = subs_.find(id);
  if (!named || it == subs_.end() || !it->second.asked.contains(*named)) return;
  // refused_ holds for both connections: the channel leaves Wanted, so Deltas on the other one
  // unsubscribes it there too.
  refused_.insert(*named);
  it->second.asked.erase(*named);
  it->second.waiting.erase(*named);
}

void LiveFeed::OnPush(uint64_t id, const okex::WsMessage& push, TimePoint arrival) {
  std::string bar = BarOf(push.arg.channel);
  auto it = subs_.find(id);
  if (it == subs_.end() || !it->second.asked.contains(push.arg)) {
    // A channel of ours just unsubscribed may still push once or twice.
    if (bar.empty() || std::find(members_.begin(), members_.end(), push.arg.instId) == members_.end()) {
      core::TheMetrics().liveMessagesBad.Add();
      Println("live bad message: unknown channel", Printable(push.arg.channel), Printable(push.arg.instId));
    }
    return;
  }
  // Counts messages, not rows; one push may carry several candles.
  core::TheMetrics().liveMessagesPush.Add();
  for (const okex::CandleRow& row : push.rows) TakeRow(push.arg, bar, row, arrival);
}

void LiveFeed::TakeRow(const WsArg& arg, const std::string& bar, const okex::CandleRow& row, TimePoint arrival) {
  const okex::PushedRow read = okex::ReadPushedRow(row);
  if (read.confirm == okex::PushedRow::Confirm::Missing) {
    Println("live bad row:", Printable(arg.channel), Printable(arg.instId), "no confirm flag");
    return;
  }
  if (read.confirm == okex::PushedRow::Confirm::Forming) return;  // still forming: the scan loops store it
  if (read.ts <= 0 || !read.prices) {
    Println("live bad row:", Printable(arg.channel), Printable(arg.instId), "time or prices not numbers");
    return;
  }
  // ToStore has to come before Queue: its gap check reads the newest candle from Redis and
  // compares it with a pair that does not yet include this one.
  if (ToStore(arg, bar, read.ts)) Queue(arg, bar, row, read.ts, arrival);
}

bool LiveFeed::ToStore(const WsArg& arg, const std::string& bar, int64_t ts) {
  const Pair& pair = pairs_[arg];
  // With one-minute bars and 600000 as the newest known, 600000 again is a duplicate, 540000 is
  // looked up in Redis, and 720000 is stored after the missing 660000 is reported. For a new pair
  // the newest known is 0, so a first candle counts as newer.
  const int64_t newestKnown = std::max(pair.stored, pair.queued);
  if (ts == newestKnown) return false;  // both connections push it across a switch
  if (ts < newestKnown) {
    // Older than the newest known: stored only when Redis lacks it final
    // (its key gone, or a forming row), and only once.
    bool waiting = std::any_of(closed_.begin(), closed_.end(),
                               [&](const Closed& c) { return c.ts == ts && c.arg == arg; });
    return !waiting && gaps_.Lacking(arg, bar, ts);
  }
  // Newer: the bars between it and the newest known were missed while the
  // connection was down.
  gaps_.BeforeClosed(arg, bar, ts, newestKnown);
  return true;
}

void LiveFeed::Queue(const WsArg& arg, const std::string& bar, const okex::CandleRow& row, int64_t ts,
                     TimePoint arrival) {
  // The first candle of a batch alone sets the clock; later ones do not push the store back.
  if (closed_.empty()) {
    // The loop's wait ends now and takes in what arrives with this one.
    firstClosed_ = arrival;
    transport_.Wake();
  }
  // closedRows_ and closed_ are filled and cleared together: the first goes to the store, the
  // second keeps what is needed afterwards.
  closedRows_.push_back({arg.instId, bar, okex::CandleOf(row)});
  closed_.push_back({arg, bar, ts, arrival});
  Pair& pair = pairs_[arg];
  // An older candle may be queued after a newer one and must not move the mark back.
  pair.queued = std::max(pair.queued, ts);
}

LiveFeed::TimePoint LiveFeed::StoreDue(TimePoint bound) const {
  return closed_.empty() ? bound : std::min(bound, firstClosed_ + kClosedWithin);
}

void LiveFeed::StoreIfDue(TimePoint now) {
  // Two triggers: the batch's age, or its size. StoreDue tells the loop about the age alone, so a
  // full batch is noticed when this is next called.
  if (!closed_.empty() && (now >= firstClosed_ + kClosedWithin || closed_.size() >= kClosedMost)) StoreClosed();
}

void LiveFeed::StoreClosed() {
  if (closed_.empty()) return;
  core::StoreState state;
  store_.SaveCandles(closedRows_, core::kFromWs, &state);
  auto now = options_.clock->now();
  for (const Closed& c : closed_) {
    // Observed for failed stores too.
    core::TheMetrics().liveStoreSeconds.Observe(now - c.arrival);
    auto it = pairs_.find(c.arg);
    // The channel was unsubscribed while its candle waited. The candle went to the store all the
    // same, but there is no mark left to move.
    if (it == pairs_.end()) continue;
    // A failed store leaves the pair at what Redis has: the next closed
    // candle then finds the gap and fills it.
    if (!state.redisFailed) {
      it->second.stored = std::max(it->second.stored, c.ts);
      if (options_.record) options_.record->Stored(c.arg.instId, c.bar, c.ts);
    }
    // Cleared on failure as well. With stored at 600000 and a failed 660000, the newest known
    // falls back to 600000, so a one-minute candle at 720000 shows the gap.
    it->second.queued = 0;
  }
  // The batch is dropped whatever the outcome; nothing here retries it.
  closedRows_.clear();
  closed_.clear();
}

}  // namespace app
