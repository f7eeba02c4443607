/*
 * Keeps waiting records in two places under one lock: fresh_, in the order they were pushed, and
 * retry_, by sequence number with due_ as its index by time. Push fills the first, Take moves
 * batches out to a poster, and Ended either settles them or puts them back. bytes_ counts what
 * waits and underWayBytes_ what the posters hold, so a record that moves between them must change
 * both. Takers to wake are picked under the lock and called after it is released. A drain starts
 * with BeginDrain, and WaitDrained then waits for it.
 */
#include "core/record_queue.h"

#include "core/post_spool.h"
#include "platform/text.h"

namespace core {

namespace {

// The allocator keeps what a drained backlog freed; past this much queued,
// an empty queue hands it back to the system, at most once per interval.
constexpr size_t kTrimAfterBytes = size_t{4} << 20;
constexpr auto kTrimEvery = std::chrono::seconds(5);
// A poster waits this long at most when nothing is due; a new record or a
// stop wakes it earlier.
constexpr auto kLongestWait = std::chrono::seconds(60);

}  // namespace

RecordQueue::RecordQueue(QueueOptions options) : options_(options) {}

void RecordQueue::SetSpool(PostSpool* spool, size_t spoolBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  spool_ = spool;
  spoolBytes_ = spoolBytes;
}

// Keeps the bare pointer and has no way to remove it, so the taker must outlive every later call
// that may wake it.
void RecordQueue::AddTaker(QueueTaker* taker) {
  std::lock_guard<std::mutex> lock(mu_);
  takers_.push_back(taker);
}

void RecordQueue::Wake(const std::vector<QueueTaker*>& takers) {
  for (QueueTaker* t : takers) t->wake();
}

void RecordQueue::Push(std::vector<WriteLog> records) {
  auto now = Clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  size_t queued = 0;
  for (WriteLog& record : records) {
    QueueEntry e;
    e.bytes = RecordBytes(record);
    e.queuedAt = now;
    if (!record.SpoolId.empty() && spool_ && StreamId::Parse(record.SpoolId, e.sid)) {
      e.spooled = true;
      // Here already, behind the stream, or out of room: in the last two
      // the reader takes it in its turn.
      if (!spool_->Arrived(e.sid, FitsSpooledLocked(e.bytes))) continue;
    }
    e.record = std::move(record);
    e.seq = nextSeq_++;
    PushLocked(std::move(e), false);
    ++queued;
  }
  size_t batch = std::max<size_t>(options_.batch, 1);
  // Rounds up to whole posts: 5 records with a batch of 2 ask for 3.
  std::vector<QueueTaker*> wake = WakeLocked((queued + batch - 1) / batch);
  lock.unlock();
  Wake(wake);
}

// A poster with every slot busy takes the new records as its posts end.
std::vector<QueueTaker*> RecordQueue::WakeLocked(size_t posts) {
  std::vector<QueueTaker*> wake;
  size_t unclaimed = posts;
  for (QueueTaker* t : takers_) {
    if (unclaimed == 0) break;
    if (!t->waiting || t->underWay >= t->slots) continue;
    // Cleared at once, so another Push before this taker's next Take does not count on it again
    // and looks to the others.
    t->waiting = false;
    wake.push_back(t);
    // A taker with 4 slots and 1 under way covers 3 of 5 posts, leaving 2; the min keeps the
    // unsigned count from wrapping below zero.
    unclaimed -= std::min(unclaimed, t->slots - t->underWay);
  }
  return wake;
}

void RecordQueue::CountFailed(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counts_.failed += n;
}

// Returns false only on a stop. True does not promise room: the hold also ends once no post has
// been delivered for kCollectorQuiet. That end is worked out again on each pass, since a delivery
// during the wait moves it.
bool RecordQueue::WaitForRoom(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  ++roomWaiters_;
  while (!stop.stop_requested() && bytes_ > HoldAbove()) {
    auto quietAt = lastDelivered_ + kCollectorQuiet;
    if (Clock::now() >= quietAt) break;  // the collector takes nothing: no hold
    room_.wait_until(lock, stop, quietAt, [&] { return bytes_ <= HoldAbove(); });
  }
  --roomWaiters_;
  return !stop.stop_requested();
}

void RecordQueue::PushLocked(QueueEntry entry, bool retry) {
  // A spooled record back from a post that did not fit meanwhile waits in
  // the stream; it never pushes others out.
  if (entry.spooled && !FitsSpooledLocked(entry.bytes)) {
    LeaveLocked(entry.sid);
    return;
  }
  bytes_ += entry.bytes;
  heldPeak_ = std::max(heldPeak_, bytes_);
  if (retry) {
    due_.emplace(entry.due, entry.seq);
    uint64_t seq = entry.seq;
    retry_.emplace(seq, std::move(entry));
  } else {
    fresh_.push_back(std::move(entry));
  }
  while (bytes_ > options_.maxBytes && QueuedLocked() > 0) DropOldestLocked();
  ReportDropsLocked(Clock::now());
}

// Records of one failed batch share a due time, so the sequence number picks the right one among
// equals.
void RecordQueue::EraseDueLocked(Clock::time_point due, uint64_t seq) {
  auto [lo, hi] = due_.equal_range(due);
  for (auto d = lo; d != hi; ++d) {
    if (d->second == seq) {
      due_.erase(d);
      return;
    }
  }
}

std::map<uint64_t, QueueEntry>::iterator RecordQueue::EraseRetryLocked(std::map<uint64_t, QueueEntry>::iterator it) {
  EraseDueLocked(it->second.due, it->first);
  bytes_ -= it->second.bytes;
  return retry_.erase(it);
}

// Equal keys in a multimap keep their insertion order, so the records are tried oldest first.
// Back-offs are not reset: a record that fails again goes on from its last step.
void RecordQueue::RetryAllNowLocked(Clock::time_point now) {
  due_.clear();
  for (auto& [seq, entry] : retry_) {
    entry.due = now;
    due_.emplace(now, seq);
  }
}

// Acts only when nothing is due within the next second: if the first retry is 8 s away, the oldest
// record moves to 1 s from now; if it is 0.4 s away, nothing changes.
void RecordQueue::ProbeLocked(Clock::time_point now) {
  auto probeAt = now + kCollectorQuiet;
  if (retry_.empty() || due_.begin()->first <= probeAt) return;
  // The oldest record tries again in a second, whatever its back-off says.
  auto it = retry_.begin();
  // Finds the index entry by the old due time, so it must run before that time is overwritten.
  EraseDueLocked(it->second.due, it->first);
  it->second.due = probeAt;
  due_.emplace(probeAt, it->first);
}

void RecordQueue::DropOldestLocked() {
  QueueEntry gone;
  if (!retry_.empty()) {
    gone = std::move(retry_.begin()->second);
    EraseRetryLocked(retry_.begin());
  } else {
    bytes_ -= fresh_.front().bytes;
    gone = std::move(fresh_.front());
    fresh_.pop_front();
  }
  if (gone.spooled) {
    LeaveLocked(gone.sid);  // not lost: its entry waits in the stream
    return;
  }
  ++counts_.dropped;
  ++unreportedDrops_;
}

// After a quiet second a drop is reported at once; later ones add up until a push comes at least a
// second after that line. No timer runs this, so ReportDropsNow writes what is left.
void RecordQueue::ReportDropsLocked(Clock::time_point now) {
  if (unreportedDrops_ == 0 || now - lastDropLine_ < std::chrono::seconds(1)) return;
  platform::Println("post queue full, records dropped:", unreportedDrops_);
  unreportedDrops_ = 0;
  lastDropLine_ = now;
}

void RecordQueue::TakenLocked(const QueueEntry& e) {
  bytes_ -= e.bytes;
  underWayBytes_ += e.bytes;
}

bool RecordQueue::TakeBatchLocked(Clock::time_point now, std::vector<QueueEntry>& out, Clock::time_point& wakeAt) {
  if (!due_.empty() && due_.begin()->first <= now) {
    TakeDueBatchLocked(now, out);
    return true;
  }
  return TakeFreshBatchLocked(now, out, wakeAt);
}

namespace {

size_t ContentSize(const QueueEntry& e) { return e.record.Content ? e.record.Content->size() : 0; }
bool GoesAlone(const QueueEntry& e) { return !e.record.Content || e.record.Content->empty(); }
// Whether a record may join a batch of `body` bytes so far.
bool Joins(const QueueEntry& e, const std::string& tag, size_t body) {
  if (GoesAlone(e) || e.record.Tag != tag) return false;
  return body + e.record.Content->size() + 1 <= RecordQueue::kBatchBody;
}

}  // namespace

// Records retried together were due together.
void RecordQueue::TakeDueBatchLocked(Clock::time_point now, std::vector<QueueEntry>& out) {
  const size_t most = std::max<size_t>(options_.batch, 1);
  const std::string tag = retry_.find(due_.begin()->second)->second.record.Tag;
  // Counts one byte to begin with and one after each content: 100 and 200 bytes make 1 + 101 + 201
  // = 303.
  size_t body = 1;
  while (out.size() < most && !due_.empty() && due_.begin()->first <= now) {
    auto it = retry_.find(due_.begin()->second);
    if (!out.empty() && !Joins(it->second, tag, body)) break;
    body += ContentSize(it->second) + 1;
    due_.erase(due_.begin());
    TakenLocked(it->second);
    out.push_back(std::move(it->second));
    // Not EraseRetryLocked: TakenLocked has already taken the bytes off bytes_, and they would be
    // subtracted twice.
    retry_.erase(it);
    if (out.size() == 1 && GoesAlone(out[0])) break;
  }
}

// The run of one tag at the front of the queue; not before its linger ends
// while it may still grow.
bool RecordQueue::TakeFreshBatchLocked(Clock::time_point now, std::vector<QueueEntry>& out, Clock::time_point& wakeAt) {
  if (fresh_.empty()) return false;
  const size_t most = std::max<size_t>(options_.batch, 1);
  const QueueEntry& front = fresh_.front();
  size_t n = 1;
  if (most > 1) {
    const std::string tag = front.record.Tag;
    size_t body = 1 + ContentSize(front) + 1;
    bool full = GoesAlone(front);
    while (!full && n < most && n < fresh_.size()) {
      if (!Joins(fresh_[n], tag, body)) {
        full = true;
        break;
      }
      body += ContentSize(fresh_[n]) + 1;
      ++n;
    }
    if (n == most) full = true;
    // With a linger of 5 ms and a batch of 10, three records of one tag that are the whole queue,
    // the first pushed 2 ms ago, stay there, and wakeAt is at most 3 ms away.
    if (!full && !draining_ && now < front.queuedAt + options_.linger) {
      wakeAt = std::min(wakeAt, front.queuedAt + options_.linger);
      return false;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    TakenLocked(fresh_.front());
    out.push_back(std::move(fresh_.front()));
    fresh_.pop_front();
  }
  return true;
}

RecordQueue::Turn RecordQueue::Take(QueueTaker& taker, std::stop_token stop) {
  Turn turn;
  std::lock_guard<std::mutex> lock(mu_);
  if (stop.stop_requested()) {
    turn.end = Turn::End::Stopped;
    return turn;
  }
  auto now = Clock::now();
  auto lingerEnds = Clock::time_point::max();
  std::vector<QueueEntry> batch;
  while (taker.underWay < taker.slots && TakeBatchLocked(now, batch, lingerEnds)) {
    turn.starts.push_back(std::move(batch));
    batch.clear();
    ++taker.underWay;
    ++underWay_;
  }
  if (roomWaiters_ > 0 && bytes_ <= HoldAbove()) room_.notify_all();
  if (draining_ && QueuedLocked() == 0 && underWay_ == 0) {
    done_.notify_all();
    turn.end = Turn::End::Drained;
    return turn;
  }
  turn.wait = WaitLocked(now, lingerEnds, turn.trim);
  // Set under the same lock as the look at the queue, so a Push right after sees it and can wake
  // this taker.
  taker.waiting = true;
  return turn;
}

std::chrono::milliseconds RecordQueue::WaitLocked(Clock::time_point now, Clock::time_point lingerEnds, bool& trim) {
  using std::chrono::milliseconds;
  // Starts from the longest wait and is only ever shortened. Times are rounded up: 2.3 ms left
  // gives 3 ms, where 2 ms would end too early and find nothing due.
  auto wait = std::chrono::duration_cast<milliseconds>(kLongestWait);
  if (lingerEnds != Clock::time_point::max())
    wait = std::clamp(std::chrono::ceil<milliseconds>(lingerEnds - now), milliseconds(0), wait);
  if (!due_.empty()) {
    auto untilDue = std::chrono::ceil<milliseconds>(due_.begin()->first - Clock::now());
    wait = std::clamp(untilDue, milliseconds(0), wait);
  }
  // Memory goes back only when nothing waits or is under way. With a 10 MiB peak and the last trim
  // 2 s ago, the wait is cut to 3 s at most, so that a later turn can do it.
  if (heldPeak_ >= kTrimAfterBytes && QueuedLocked() == 0 && underWay_ == 0) {
    now = Clock::now();
    if (now - lastTrim_ >= kTrimEvery) {
      trim = true;
      heldPeak_ = 0;
      lastTrim_ = now;
    } else {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(lastTrim_ + kTrimEvery - now));
    }
  }
  return wait;
}

void RecordQueue::TakerStopped() {
  std::lock_guard<std::mutex> lock(mu_);
  done_.notify_all();
}

void RecordQueue::Ended(QueueTaker& taker, std::vector<QueueEntry> entries, PostResult result, bool stopped) {
  std::unique_lock<std::mutex> lock(mu_);
  --taker.underWay;
  --underWay_;
  // Comes before any push back, which adds the same bytes to bytes_; counted twice, a spooled
  // record could seem not to fit.
  for (const QueueEntry& e : entries) underWayBytes_ -= e.bytes;
  std::vector<QueueTaker*> wake;
  // Tested before stopped, so a post delivered just as the stop came is not queued again.
  if (result == PostResult::Delivered) {
    DeliveredLocked(entries, wake);
  } else if (stopped) {
    for (QueueEntry& e : entries) PushLocked(std::move(e), false);  // left unposted; counted by the drain
  } else {
    FailedLocked(std::move(entries));
  }
  if (draining_) done_.notify_all();
  lock.unlock();
  Wake(wake);
}

void RecordQueue::DeliveredLocked(const std::vector<QueueEntry>& entries, std::vector<QueueTaker*>& wake) {
  counts_.delivered += entries.size();
  lastDelivered_ = Clock::now();
  if (quiet_) {
    // It is back: what waits for a retry goes now, not after its back-off.
    quiet_ = false;
    RetryAllNowLocked(lastDelivered_);
    wake = WakeLocked(retry_.size());
  }
  if (spool_) spool_->Answered(entries, RoomForReadBackLocked());
}

void RecordQueue::FailedLocked(std::vector<QueueEntry> entries) {
  const size_t n = entries.size();
  counts_.failed += n;
  counts_.retried += n;
  auto now = Clock::now();
  // Decided before the push back, so the spooled records of this batch already have to fit the
  // smaller window.
  if (now - lastDelivered_ >= kCollectorQuiet) CollectorQuietLocked();
  // The batch stays one: all of it is due at once, after the first's back-off.
  auto due = now + entries[0].backoff.Next();
  // The other records' back-offs move on too, since a later batch may be led by one of them.
  for (size_t i = 1; i < n; ++i) (void)entries[i].backoff.Next();
  for (QueueEntry& e : entries) {
    e.due = due;
    PushLocked(std::move(e), true);
  }
  if (quiet_) ProbeLocked(now);
}

void RecordQueue::BeginDrain() {
  std::vector<QueueTaker*> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    draining_ = true;
    // Records waiting for a retry get their try now rather than after the
    // deadline.
    RetryAllNowLocked(Clock::now());
    for (QueueTaker* t : takers_) t->waiting = false;
    all = takers_;
  }
  Wake(all);
}

// Also returns at the deadline, without saying which it was; the default stop token never fires.
void RecordQueue::WaitDrained(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  std::stop_token none;
  done_.wait_until(lock, none, deadline, [&] { return QueuedLocked() == 0 && underWay_ == 0; });
}

void RecordQueue::ReportDropsNow() {
  std::lock_guard<std::mutex> lock(mu_);
  if (unreportedDrops_ == 0) return;
  lastDropLine_ = {};
  ReportDropsLocked(Clock::now());
}

size_t RecordQueue::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return QueuedLocked();
}

size_t RecordQueue::UnspooledQueued() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const QueueEntry& e : fresh_) n += e.spooled ? 0 : 1;
  for (const auto& [seq, e] : retry_) n += e.spooled ? 0 : 1;
  return n;
}

// queued and bytes are read from the live state, the rest from counts_; bytes leaves out records
// under way.
RecordQueue::Counters RecordQueue::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  Counters c = counts_;
  c.queued = QueuedLocked();
  c.bytes = bytes_;
  return c;
}

}  // namespace core
