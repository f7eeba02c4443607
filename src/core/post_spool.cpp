#include "core/post_spool.h"

#include <algorithm>

#include "platform/redis_reply.h"
#include "platform/task.h"
#include "platform/text.h"

namespace core {

using platform::Error;

namespace {

constexpr size_t kReadBatch = 256;   // entries per read-back
constexpr size_t kXdelAtMost = 512;  // ids per XDEL
constexpr size_t kMoveBatch = 500;   // entries per take-over script
constexpr auto kRedisRetry = std::chrono::seconds(1);

std::vector<std::string> RangeFrom(const std::string& key, const StreamId& from) {
  return {"XRANGE", key, from.Text(), "+", "COUNT", std::to_string(kReadBatch)};
}

}  // namespace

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
  if (after > before && (before == 0 || after >= kSpoolDeleteBatch)) WakeLocked();
  else if (ReadDueLocked(Clock::now(), roomForReadBack)) WakeLocked();
}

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
    record->SpoolId.clear();
  }
  WakeLocked();
}

std::pair<uint64_t, Error> PostSpool::TakeOver(const std::string& deadInstance) {
  uint64_t moved = 0;
  if (!Spooling()) return {moved, Error()};
  for (;;) {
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
    counts_.entries -= std::min(counts_.entries, deleted);
    counts_.bytes -= std::min(counts_.bytes, bytes);
  }
}

void PostSpool::ReadBack() {
  StreamId from;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    from = readFrom_;
    gen = leftGen_;
  }
  auto [reply, err] = options_.redis->Command(RangeFrom(options_.key, from));
  std::unique_lock<std::mutex> lock(mu_);
  if (err) {
    readRetryAt_ = Clock::now() + kRedisRetry;
    return;
  }
  // The entries to queue are claimed (known) here, then offered to the
  // queue without this lock; those that do not fit are given back.
  StreamId next = from, settled = SettledLocked();
  bool stopped = false;
  std::vector<QueueEntry> claimed;
  for (const platform::RedisReply& element : reply.elements) {
    platform::StreamEntry entry;
    StreamId id;
    if (!platform::ReadStreamEntry(element, entry) || !StreamId::Parse(entry.id, id)) continue;
    if (id > settled) {
      readBlocked_ = true;  // until a sender has been told its ids
      stopped = true;
      break;
    }
    next = id.Next();
    if (known_.count(id) || pending_.count(id)) continue;
    QueueEntry e;
    e.record = RecordFromEntry(entry);
    e.bytes = RecordBytes(e.record);
    e.spooled = true;
    e.sid = id;
    known_.insert(id);
    claimed.push_back(std::move(e));
  }
  lock.unlock();
  std::vector<StreamId> ids;
  ids.reserve(claimed.size());
  for (const QueueEntry& e : claimed) ids.push_back(e.sid);
  size_t pushed = queue_.PushReadBack(std::move(claimed));
  lock.lock();
  if (pushed < ids.size()) {
    for (size_t i = pushed; i < ids.size(); ++i) known_.erase(ids[i]);
    next = ids[pushed];
    stopped = true;
  }
  // A record left meanwhile may lie before where this read ended.
  readFrom_ = leftGen_ == gen ? next : std::min(readFrom_, next);
  if (!stopped && reply.elements.size() < kReadBatch && leftGen_ == gen) behind_ = false;
}

void PostSpool::Trim() {
  StreamId from;
  uint64_t excess = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!behind_ || counts_.bytes <= options_.maxBytes) return;
    excess = counts_.bytes - options_.maxBytes;
    from = readFrom_;
  }
  // The oldest entries that wait only in the stream: from the reader's
  // place on, passing by those in memory, pending or not yet settled.
  std::vector<std::string> argv{"XDEL", options_.key};
  uint64_t freed = 0;
  bool end = false;
  while (freed < excess && !end && argv.size() < 2 + kXdelAtMost) {
    auto [reply, err] = options_.redis->Command(RangeFrom(options_.key, from));
    std::lock_guard<std::mutex> lock(mu_);
    if (err) {
      trimRetryAt_ = Clock::now() + kRedisRetry;
      return;
    }
    end = reply.elements.size() < kReadBatch;
    StreamId settled = SettledLocked();
    for (const platform::RedisReply& element : reply.elements) {
      platform::StreamEntry entry;
      StreamId id;
      if (!platform::ReadStreamEntry(element, entry) || !StreamId::Parse(entry.id, id)) continue;
      from = id.Next();
      if (id > settled) {
        end = true;
        break;
      }
      if (known_.count(id) || pending_.count(id)) continue;
      for (const auto& [field, value] : entry.fields) freed += value.size();
      argv.push_back(id.Text());
      if (freed >= excess || argv.size() >= 2 + kXdelAtMost) break;
    }
  }
  Trimmed(argv, freed);
}

// The trim's XDEL, and its count.
void PostSpool::Trimmed(const std::vector<std::string>& argv, uint64_t freed) {
  if (argv.size() == 2) {
    std::lock_guard<std::mutex> lock(mu_);
    trimRetryAt_ = Clock::now() + kRedisRetry;
    return;
  }
  auto [reply, err] = options_.redis->Command(argv);
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  if (err) {
    trimRetryAt_ = now + kRedisRetry;
    return;
  }
  uint64_t dropped = static_cast<uint64_t>(std::max(0LL, reply.integer));
  counts_.dropped += dropped;
  counts_.entries -= std::min(counts_.entries, dropped);
  counts_.bytes -= std::min(counts_.bytes, freed);
  unreportedDrops_ += dropped;
  ReportDropsLocked(now);
}

PostSpool::Counters PostSpool::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

}  // namespace core
