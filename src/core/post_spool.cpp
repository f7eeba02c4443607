/*
 * Tracks which entries of a Redis stream are queued, answered or waiting in the stream only, and
 * runs one thread that deletes the answered ones and reads the waiting ones back. Senders bracket
 * their XADDs with BeginAdds and EndAdds; the queue then reports through Arrived, Left and
 * Answered. Those calls only change state under mu_ and wake the thread, which does its Redis work
 * with the lock released. Start must come first, since the Redis calls use its options.
 */
#include "core/post_spool.h"

#include <algorithm>

#include "platform/task.h"
#include "platform/text.h"

namespace core {

using platform::Error;

namespace {

constexpr size_t kMoveBatch = 500;   // entries per take-over script

}  // namespace

// A failed read of the totals does not stop the spool: totalsKnown_ stays false and Run tries
// again later.
void PostSpool::Start(SpoolOptions options) {
  options_ = std::move(options);
  // Read before any record of this run is added, so the totals count each
  // entry once.
  auto [totals, err] = ReadSpoolTotals(*options_.redis, options_.key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err) {
      counts_.entries = totals.entries;
      counts_.bytes = totals.bytes;
      newestRegistered_ = totals.last;
      totalsKnown_ = true;
    }
    // What an earlier run left goes first.
    behind_ = true;
    readFrom_ = {};
    // Stored with release after options_ is filled in, so a thread that sees Spooling() true also
    // sees the options.
    spooling_.store(true, std::memory_order_release);
  }
  auto thread = platform::StartThread("spool", "spool start failed:", [this](std::stop_token stop) { Run(stop); });
  if (thread) thread_ = std::move(*thread);
}

void PostSpool::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void PostSpool::SetDraining() {
  std::lock_guard<std::mutex> lock(mu_);
  draining_ = true;
}

void PostSpool::WakeLocked() {
  news_ = true;
  wake_.notify_one();
}

// While behind_ is set, even a record that fits is refused, so it cannot overtake older ones still
// in the stream. An id in known_ is already queued, under way or awaiting deletion; keeping it
// again would post it twice.
bool PostSpool::Arrived(const StreamId& id, bool fits) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(id);
  if (known_.count(id)) return false;
  if (behind_ || !fits) {
    LeaveLocked(id, false);
    return false;
  }
  known_.insert(id);
  return true;
}

void PostSpool::Left(const StreamId& id, bool roomForReadBack) {
  std::lock_guard<std::mutex> lock(mu_);
  known_.erase(id);
  LeaveLocked(id, roomForReadBack);
}

// readFrom_ only moves back here: with the reader at 50-0, leaving 40-0 sets it to 40-0, while
// leaving 60-0 changes nothing. Otherwise the reader would pass the older entry by.
void PostSpool::LeaveLocked(const StreamId& id, bool roomForReadBack) {
  if (!behind_) {
    behind_ = true;
    readFrom_ = id;
  } else {
    readFrom_ = std::min(readFrom_, id);
  }
  ++leftGen_;
  if (ReadDueLocked(Clock::now(), roomForReadBack)) WakeLocked();
}

void PostSpool::Answered(const std::vector<QueueEntry>& entries, bool roomForReadBack) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t before = toDelete_.size();
  for (const QueueEntry& e : entries) {
    if (!e.spooled) continue;
    if (toDelete_.empty()) firstToDelete_ = Clock::now();
    toDelete_.emplace_back(e.sid, e.bytes);
  }
  const size_t after = toDelete_.size();
  // The first id wakes the thread so it can time the deletion, and a full batch wakes it to delete
  // at once. Ids in between need no wake for this, as the time already runs from the oldest.
  if (after > before && (before == 0 || after >= kSpoolDeleteBatch)) WakeLocked();
  else if (ReadDueLocked(Clock::now(), roomForReadBack)) WakeLocked();
}

// The smallest mark among the open tickets is the limit: with tickets at 10-0 and 20-0 and a
// newest id of 30-0, it is 10-0.
StreamId PostSpool::SettledLocked() const { return tickets_.empty() ? newestRegistered_ : *tickets_.begin(); }

bool PostSpool::ReadDueLocked(Clock::time_point now, bool room) const {
  return behind_ && !draining_ && !readBlocked_ && now >= readRetryAt_ && room;
}

void PostSpool::ReportDropsLocked(Clock::time_point now) {
  if (unreportedDrops_ == 0 || now - lastDropLine_ < std::chrono::seconds(1)) return;
  platform::Println("spool full, records dropped:", unreportedDrops_);
  unreportedDrops_ = 0;
  lastDropLine_ = now;
}

void PostSpool::ReportDropsNow() {
  std::lock_guard<std::mutex> lock(mu_);
  if (unreportedDrops_ == 0) return;
  lastDropLine_ = {};
  ReportDropsLocked(Clock::now());
}

PostSpool::AddsTicket PostSpool::BeginAdds() {
  AddsTicket ticket;
  if (!Spooling()) return ticket;
  std::lock_guard<std::mutex> lock(mu_);
  ticket.at = tickets_.insert(newestRegistered_);
  ticket.open = true;
  return ticket;
}

void PostSpool::EndAdds(AddsTicket& ticket, std::span<WriteLog* const> records, std::span<const Reply> replies) {
  if (!ticket.open) return;
  std::lock_guard<std::mutex> lock(mu_);
  // There may be fewer replies than records: three records with no replies add 3 to unspooled and
  // get no SpoolId. Each id enters pending_ before the ticket goes, so no entry counts as settled
  // while its record is still unaccounted for.
  for (size_t i = 0; i < records.size(); ++i) {
    StreamId id;
    if (i < replies.size() && !replies[i].second && StreamId::Parse(replies[i].first.str, id)) {
      records[i]->SpoolId = replies[i].first.str;
      pending_.insert(id);
      newestRegistered_ = std::max(newestRegistered_, id);
      ++counts_.spooled;
      ++counts_.entries;
      counts_.bytes += RecordBytes(*records[i]);
    } else {
      ++counts_.unspooled;
    }
  }
  tickets_.erase(ticket.at);
  ticket.open = false;
  readBlocked_ = false;
  // The reader asks the queue for room itself.
  if (ReadDueLocked(Clock::now(), true) || counts_.bytes > options_.maxBytes) WakeLocked();
}

void PostSpool::Withdraw(std::span<const std::shared_ptr<WriteLog>> records) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& record : records) {
    StreamId id;
    if (!record || record->SpoolId.empty() || !StreamId::Parse(record->SpoolId, id)) continue;
    pending_.erase(id);
    known_.insert(id);  // until deleted, the reader passes it by
    if (toDelete_.empty()) firstToDelete_ = Clock::now();
    toDelete_.emplace_back(id, RecordBytes(*record));
    // With its id cleared the record is skipped by a second Withdraw, so its bytes are not
    // subtracted twice.
    record->SpoolId.clear();
  }
  WakeLocked();
}

std::pair<uint64_t, Error> PostSpool::TakeOver(const std::string& deadInstance) {
  uint64_t moved = 0;
  if (!Spooling()) return {moved, Error()};
  for (;;) {
    // The ticket keeps the moved entries unsettled until LeaveLocked has put readFrom_ at or
    // before them. With full batches of 500, 1200 entries go as 500, 500 and 200, and a fourth
    // call that moves none ends the loop. An error returns the count moved so far.
    AddsTicket ticket = BeginAdds();
    auto [move, err] = MoveSpoolBatch(*options_.redis, deadInstance, options_.key, kMoveBatch);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err && move.entries > 0) {
        newestRegistered_ = std::max(newestRegistered_, move.last);
        counts_.entries += move.entries;
        counts_.bytes += move.bytes;
        LeaveLocked(move.first, false);
      }
      tickets_.erase(ticket.at);
      readBlocked_ = false;
      WakeLocked();
    }
    if (err || move.alive || move.entries == 0) return {moved, err};
    moved += move.entries;
  }
}

// Retry times already past are left out, since one would make the wait return at once and spin the
// loop.
PostSpool::Clock::time_point PostSpool::NextWakeLocked(Clock::time_point now) const {
  auto wake = now + std::chrono::seconds(1);
  if (!toDelete_.empty()) wake = std::min(wake, firstToDelete_ + kSpoolDeleteEvery);
  if (behind_ && readRetryAt_ > now) wake = std::min(wake, readRetryAt_);
  if (counts_.bytes > options_.maxBytes && trimRetryAt_ > now) wake = std::min(wake, trimRetryAt_);
  return wake;
}

void PostSpool::Run(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    // The queue's room is read without this lock; news_ tells of any change
    // meanwhile.
    news_ = false;
    bool room = false;
    if (behind_) {
      // The queue calls in with its own lock held and then takes mu_, so asking it for room under
      // mu_ could deadlock.
      lock.unlock();
      room = queue_.RoomForReadBack();
      lock.lock();
    }
    auto now = Clock::now();
    ReportDropsLocked(now);
    bool overBound = counts_.bytes > options_.maxBytes && behind_ && now >= trimRetryAt_;
    bool deleteDue = !toDelete_.empty() && (toDelete_.size() >= kSpoolDeleteBatch || now - firstToDelete_ >= kSpoolDeleteEvery);
    bool totalsDue = !totalsKnown_ && now >= readRetryAt_;
    bool readDue = ReadDueLocked(now, room);
    if (!overBound && !deleteDue && !totalsDue && !readDue) {
      wake_.wait_until(lock, stop, NextWakeLocked(now), [this] { return news_; });
      continue;
    }
    Ids answered;
    if (deleteDue) answered.swap(toDelete_);
    lock.unlock();
    if (totalsDue) ReadTotals();
    if (!answered.empty()) FlushDeletes(std::move(answered));
    if (overBound) Trim();
    if (readDue) ReadBack();
    lock.lock();
  }
}

// Start-up could not read them. Records added since are in the sum too: the
// totals may count those twice until they are deleted.
void PostSpool::ReadTotals() {
  auto [totals, err] = ReadSpoolTotals(*options_.redis, options_.key);
  std::lock_guard<std::mutex> lock(mu_);
  if (err) {
    // ReadDueLocked waits on the same time, so a failure here puts off read-backs as well.
    readRetryAt_ = Clock::now() + kRedisRetry;
    return;
  }
  counts_.entries = totals.entries;
  counts_.bytes = totals.bytes;
  newestRegistered_ = std::max(newestRegistered_, totals.last);
  totalsKnown_ = true;
}

void PostSpool::FlushAnswered() {
  Ids answered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answered.swap(toDelete_);
  }
  FlushDeletes(std::move(answered));
}

std::optional<uint64_t> PostSpool::StreamLength() {
  auto [length, err] = options_.redis->Command({"XLEN", options_.key});
  if (err) return std::nullopt;
  return static_cast<uint64_t>(length.integer);
}

// 1200 ids go out as 512, 512 and 176. If the second command fails, the first 512 are already
// accounted for and the other 688 return to toDelete_.
void PostSpool::FlushDeletes(Ids batch) {
  for (size_t from = 0; from < batch.size(); from += kXdelAtMost) {
    size_t to = std::min(batch.size(), from + kXdelAtMost);
    std::vector<std::string> argv{"XDEL", options_.key};
    argv.reserve(2 + to - from);
    for (size_t i = from; i < to; ++i) argv.push_back(batch[i].first.Text());
    auto [reply, err] = options_.redis->Command(argv);
    std::lock_guard<std::mutex> lock(mu_);
    if (err) {
      // Kept for a later try; their records stay known, so none is read
      // back and posted again meanwhile.
      toDelete_.insert(toDelete_.end(), batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end());
      // Shifted so that the age test in Run, which compares now - firstToDelete_ with
      // kSpoolDeleteEvery, first passes kRedisRetry from now.
      firstToDelete_ = Clock::now() + kRedisRetry - kSpoolDeleteEvery;
      return;
    }
    uint64_t deleted = static_cast<uint64_t>(std::max(0LL, reply.integer));
    uint64_t bytes = 0;
    for (size_t i = from; i < to; ++i) {
      known_.erase(batch[i].first);
      bytes += batch[i].second;
    }
    counts_.deleted += deleted;
    // Clamped because the counts are unsigned and would wrap: 3 entries less 5 deleted gives 0.
    counts_.entries -= std::min(counts_.entries, deleted);
    counts_.bytes -= std::min(counts_.bytes, bytes);
  }
}

PostSpool::Counters PostSpool::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

}  // namespace core
