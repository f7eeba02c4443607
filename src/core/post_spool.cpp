// The post queue's spool side: registering what senders added to the
// stream, reading it back in stream order, deleting answered entries and
// keeping the stream within its bound.
#include <algorithm>

#include "core/post_dispatcher.h"
#include "platform/task.h"
#include "platform/text.h"

namespace core {

using platform::Error;

namespace {

// ReadBack and Trim both take a reply shorter than this as the end of the stream, so the COUNT
// they send and the size they compare with must stay the same.
constexpr size_t kReadBatch = 256;   // entries per read-back
constexpr size_t kXdelAtMost = 512;  // ids per XDEL
constexpr size_t kMoveBatch = 500;   // entries per take-over script
constexpr auto kRedisRetry = std::chrono::seconds(1);

}  // namespace

// With the default options the bound is min(64 MiB, 256 MiB / 2) = 64 MiB, and kQuietWindow cuts
// it to 256 KiB while quiet_ is set.
size_t PostDispatcher::SpoolCapLocked() const {
  size_t cap = std::min(options_.maxBytes, spool_.maxBytes / 2);
  return quiet_ ? std::min(cap, kQuietWindow) : cap;
}

bool PostDispatcher::FitsSpooledLocked(size_t bytes) const {
  size_t held = bytes_ + underWayBytes_;
  // One record larger than the whole bound still goes, alone.
  return held == 0 || held + bytes <= SpoolCapLocked();
}

void PostDispatcher::CollectorQuietLocked() {
  if (quiet_ || !spooling_.load(std::memory_order_relaxed)) return;
  // Set before SpoolCapLocked is asked below, so that the window it returns is already the small
  // one.
  quiet_ = true;
  // Spooled records beyond the window go back to the stream, newest first,
  // so the oldest stay for their retries.
  // (Fresh records are all newer than those waiting for a retry.)
  size_t held = bytes_ + underWayBytes_, window = SpoolCapLocked();
  if (held <= window) return;
  std::deque<Entry> kept;
  // Walks from newest to oldest, and push_front puts the kept records back in their old order.
  // Unspooled records stay even beyond the window, since the stream has no copy of them.
  for (auto it = fresh_.rbegin(); it != fresh_.rend(); ++it) {
    if (held > window && it->spooled) {
      held -= it->bytes;
      bytes_ -= it->bytes;
      // The id must leave known_, or ReadBack would pass the entry by and its record would not be
      // posted again from the stream.
      known_.erase(it->sid);
      LeaveLocked(it->sid);
    } else {
      kept.push_front(std::move(*it));
    }
  }
  fresh_.swap(kept);
  // Runs only if the fresh queue did not free enough. It starts at end(), so each turn steps back
  // first, to the next older retry.
  for (auto it = retry_.end(); held > window && it != retry_.begin();) {
    --it;
    if (!it->second.spooled) continue;
    held -= it->second.bytes;
    // Copied out because erasing the retry destroys the entry that holds it.
    StreamId sid = it->second.sid;
    it = EraseRetryLocked(it);
    known_.erase(sid);
    LeaveLocked(sid);
  }
}

// Moves the reader's place back if need be. With readFrom_ at 9, leaving 5 makes it 5; the next
// read then passes by whatever from 5 on is still known or pending. The new leftGen_ tells a
// ReadBack that is waiting for Redis that its view is out of date.
void PostDispatcher::LeaveLocked(const StreamId& id) {
  if (!behind_) {
    behind_ = true;
    readFrom_ = id;
  } else {
    readFrom_ = std::min(readFrom_, id);
  }
  ++leftGen_;
  if (ReadDueLocked(Clock::now())) spoolWake_.notify_one();
}

// Entries up to this id can be judged by known_ and pending_ alone. With open tickets taken at 7
// and 9 the answer is 7, the lowest: entry 8 may belong to the first sender, who has not
// registered it yet.
StreamId PostDispatcher::SettledLocked() const { return tickets_.empty() ? newestRegistered_ : *tickets_.begin(); }

// With a 64 MiB cap, an eighth is 8 MiB, so 256 KiB of free room is enough to read; with the quiet
// window of 256 KiB it takes 32 KiB. Empty memory is reason enough, however small the cap.
bool PostDispatcher::ReadDueLocked(Clock::time_point now) const {
  if (!behind_ || draining_ || readBlocked_ || now < readRetryAt_) return false;
  size_t cap = SpoolCapLocked(), held = bytes_ + underWayBytes_;
  // Room for a good part of a batch, not for every single record.
  size_t worth = std::max<size_t>(1, std::min<size_t>(cap / 8, size_t{256} << 10));
  return held == 0 || (held < cap && cap - held >= worth);
}

// Drops within a second of the last line stay in the count and go out with a later one; SpoolRun
// calls this on each pass.
void PostDispatcher::ReportSpoolDropsLocked(Clock::time_point now) {
  if (unreportedSpoolDrops_ == 0 || now - lastSpoolDropLine_ < std::chrono::seconds(1)) return;
  platform::Println("spool full, records dropped:", unreportedSpoolDrops_);
  unreportedSpoolDrops_ = 0;
  lastSpoolDropLine_ = now;
}

size_t PostDispatcher::UnspooledQueuedLocked() const {
  size_t n = 0;
  for (const Entry& e : fresh_) n += e.spooled ? 0 : 1;
  for (const auto& [seq, e] : retry_) n += e.spooled ? 0 : 1;
  return n;
}

void PostDispatcher::StartSpool(SpoolOptions options) {
  if (Spooling() || !options.redis || options.key.empty() || options_.collectorAddress.empty()) return;
  spool_ = std::move(options);
  // Read before any record of this run is added, so the totals count each
  // entry once.
  auto [totals, err] = ReadSpoolTotals(*spool_.redis, spool_.key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err) {
      counts_.spoolEntries = totals.entries;
      counts_.spoolBytes = totals.bytes;
      newestRegistered_ = totals.last;
      // If the totals could not be read, this stays false and SpoolRun tries again.
      totalsKnown_ = true;
    }
    // What an earlier run left goes first.
    behind_ = true;
    // The zero id lies before the first entry, so the reader starts at the oldest one.
    readFrom_ = {};
    // The release store pairs with the acquire load in Spooling(): a thread that sees true also
    // sees spool_ filled in.
    spooling_.store(true, std::memory_order_release);
  }
  auto thread = platform::StartThread("spool", "spool start failed:", [this](std::stop_token stop) { SpoolRun(stop); });
  if (thread) spoolThread_ = std::move(*thread);
}

// Call without mu_ held: the thread needs that mutex to finish its pass, so the join would never
// return.
void PostDispatcher::StopSpool() {
  if (!spoolThread_.joinable()) return;
  spoolThread_.request_stop();
  spoolThread_.join();
}

// Take the ticket before the first XADD is sent. If the newest registered id is 7, entries 8 and 9
// count as unsettled until EndAdds, and the reader stops in front of them. A ticket left open
// would hold the reader there for good. Without a spool the ticket stays closed and EndAdds does
// nothing with it.
PostDispatcher::AddsTicket PostDispatcher::BeginAdds() {
  AddsTicket ticket;
  if (!Spooling()) return ticket;
  std::lock_guard<std::mutex> lock(mu_);
  ticket.at = tickets_.insert(newestRegistered_);
  ticket.open = true;
  return ticket;
}

void PostDispatcher::EndAdds(AddsTicket& ticket, std::span<WriteLog* const> records,
                             std::span<const std::pair<platform::RedisReply, Error>> replies) {
  if (!ticket.open) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < records.size(); ++i) {
    StreamId id;
    // A record without a reply, with an error or with an unreadable id counts as unspooled, and
    // its SpoolId is left as it was.
    if (i < replies.size() && !replies[i].second && StreamId::Parse(replies[i].first.str, id)) {
      records[i]->SpoolId = replies[i].first.str;
      pending_.insert(id);
      // Senders may report out of order, so the newest id only ever moves up.
      newestRegistered_ = std::max(newestRegistered_, id);
      ++counts_.spooled;
      ++counts_.spoolEntries;
      counts_.spoolBytes += RecordBytes(*records[i]);
    } else {
      ++counts_.unspooled;
    }
  }
  // Goes after the ids are in pending_, under the same lock: the reader finds an entry either
  // unsettled or pending, never free to take while its sender still holds the record.
  tickets_.erase(ticket.at);
  ticket.open = false;
  // The settled id may have moved up, so the reader may look again.
  readBlocked_ = false;
  if (ReadDueLocked(Clock::now()) || counts_.spoolBytes > spool_.maxBytes) spoolWake_.notify_one();
}

void PostDispatcher::Withdraw(std::span<const std::shared_ptr<WriteLog>> records) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& record : records) {
    StreamId id;
    if (!record || record->SpoolId.empty() || !StreamId::Parse(record->SpoolId, id)) continue;
    pending_.erase(id);
    known_.insert(id);  // until deleted, the reader passes it by
    // The age that SpoolRun tests is that of the oldest waiting id, so the clock starts only when
    // the list was empty.
    if (toDelete_.empty()) firstToDelete_ = Clock::now();
    toDelete_.emplace_back(id, RecordBytes(*record));
    record->SpoolId.clear();
  }
  spoolWake_.notify_one();
}

// Each batch moves under a ticket, so its entries stay unsettled until they are counted here. If
// every batch is full, 1,200 entries go as 500, 500 and 200, and a fourth call that moves nothing
// ends the loop. On an error, the count of what moved before it is returned too.
std::pair<uint64_t, Error> PostDispatcher::TakeOverSpool(const std::string& deadInstance) {
  uint64_t moved = 0;
  if (!Spooling()) return {moved, Error()};
  for (;;) {
    AddsTicket ticket = BeginAdds();
    auto [move, err] = MoveSpoolBatch(*spool_.redis, deadInstance, spool_.key, kMoveBatch);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err && move.entries > 0) {
        newestRegistered_ = std::max(newestRegistered_, move.last);
        counts_.spoolEntries += move.entries;
        counts_.spoolBytes += move.bytes;
        // Sends the reader back to the first moved entry, as these records are nowhere in this
        // process's memory.
        LeaveLocked(move.first);
      }
      tickets_.erase(ticket.at);
      readBlocked_ = false;
      spoolWake_.notify_one();
    }
    if (err || move.alive || move.entries == 0) return {moved, err};
    moved += move.entries;
  }
}

// Decides under mu_ what is due, then lets go of it for the Redis calls, so senders and posters
// are not held up by a slow Redis. Each step takes the lock again for its own bookkeeping.
void PostDispatcher::SpoolRun(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    ReportSpoolDropsLocked(now);
    // Needs behind_, because Trim may delete only entries that wait in the stream alone.
    bool overBound = counts_.spoolBytes > spool_.maxBytes && behind_ && now >= trimRetryAt_;
    bool deleteDue = !toDelete_.empty() && (toDelete_.size() >= kSpoolDeleteBatch || now - firstToDelete_ >= kSpoolDeleteEvery);
    bool totalsDue = !totalsKnown_ && now >= readRetryAt_;
    bool readDue = ReadDueLocked(now);
    if (!overBound && !deleteDue && !totalsDue && !readDue) {
      // Sleeps a second at most, or less if a delete or a retry falls due sooner.
      auto wake = now + std::chrono::seconds(1);
      if (!toDelete_.empty()) wake = std::min(wake, firstToDelete_ + kSpoolDeleteEvery);
      if (behind_ && readRetryAt_ > now) wake = std::min(wake, readRetryAt_);
      if (counts_.spoolBytes > spool_.maxBytes && trimRetryAt_ > now) wake = std::min(wake, trimRetryAt_);
      spoolWake_.wait_until(lock, stop, wake, [] { return false; });
      continue;
    }
    std::vector<std::pair<StreamId, size_t>> answered;
    // The ids leave the list but stay in known_ until XDEL has answered, so ReadBack does not take
    // them for waiting entries.
    if (deleteDue) answered.swap(toDelete_);
    lock.unlock();
    if (totalsDue) {
      // Start-up could not read them. Records added since are in the sum
      // too: the totals may count those twice until they are deleted.
      auto [totals, err] = ReadSpoolTotals(*spool_.redis, spool_.key);
      std::lock_guard<std::mutex> relock(mu_);
      if (err) {
        readRetryAt_ = Clock::now() + kRedisRetry;
      } else {
        counts_.spoolEntries = totals.entries;
        counts_.spoolBytes = totals.bytes;
        newestRegistered_ = std::max(newestRegistered_, totals.last);
        totalsKnown_ = true;
      }
    }
    // Deletes go first: they may bring the stream back within its bound, and Trim, which checks
    // again, then drops nothing.
    if (!answered.empty()) FlushDeletes(std::move(answered));
    if (overBound) Trim();
    if (readDue) ReadBack();
    lock.lock();
  }
}

void PostDispatcher::FlushDeletes(std::vector<std::pair<StreamId, size_t>> batch) {
  for (size_t from = 0; from < batch.size(); from += kXdelAtMost) {
    size_t to = std::min(batch.size(), from + kXdelAtMost);
    std::vector<std::string> argv{"XDEL", spool_.key};
    argv.reserve(2 + to - from);
    for (size_t i = from; i < to; ++i) argv.push_back(batch[i].first.Text());
    auto [reply, err] = spool_.redis->Command(argv);
    std::lock_guard<std::mutex> lock(mu_);
    if (err) {
      // Kept for a later try; their records stay known, so none is read
      // back and posted again meanwhile.
      toDelete_.insert(toDelete_.end(), batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end());
      // SpoolRun's age test asks for kSpoolDeleteEvery, so taking it off here makes that test pass
      // kRedisRetry from now.
      firstToDelete_ = Clock::now() + kRedisRetry - kSpoolDeleteEvery;
      return;
    }
    uint64_t deleted = static_cast<uint64_t>(std::max(0LL, reply.integer));
    uint64_t bytes = 0;
    for (size_t i = from; i < to; ++i) {
      known_.erase(batch[i].first);
      bytes += batch[i].second;
    }
    counts_.spoolDeleted += deleted;
    // The counters are unsigned and can be off from the stream, so each subtraction stops at zero
    // instead of wrapping round.
    counts_.spoolEntries -= std::min(counts_.spoolEntries, deleted);
    counts_.spoolBytes -= std::min(counts_.spoolBytes, bytes);
  }
}

void PostDispatcher::ReadBack() {
  StreamId from;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    from = readFrom_;
    // Noted before the lock is released for the Redis call, to tell afterwards whether a record
    // was left to the stream meanwhile.
    gen = leftGen_;
  }
  auto [reply, err] = spool_.redis->Command({"XRANGE", spool_.key, from.Text(), "+", "COUNT", std::to_string(kReadBatch)});
  std::unique_lock<std::mutex> lock(mu_);
  if (err) {
    readRetryAt_ = Clock::now() + kRedisRetry;
    return;
  }
  StreamId next = from, settled = SettledLocked();
  bool stopped = false;
  size_t pushed = 0;
  for (const platform::RedisReply& element : reply.elements) {
    WriteLog record;
    StreamId id;
    bool read = RecordFromEntry(element, record, id);
    if (!StreamId::Parse(element.elements.empty() ? "" : element.elements[0].str, id)) continue;
    if (id > settled) {
      readBlocked_ = true;  // until a sender has been told its ids
      stopped = true;
      break;
    }
    // Moves past entries that cannot be read and those this process already accounts for; a
    // pending one comes in through its sender.
    if (!read || known_.count(id) || pending_.count(id)) {
      next = id.Next();
      continue;
    }
    size_t bytes = RecordBytes(record);
    // next stays at this entry, so the next read begins with it and stream order holds.
    if (!FitsSpooledLocked(bytes)) {
      stopped = true;
      break;
    }
    Entry e;
    e.bytes = bytes;
    e.spooled = true;
    e.sid = id;
    e.record = std::move(record);
    // A new number, even for a record that was in memory before: it joins the fresh queue, whose
    // records must all be newer than those in retry_.
    e.seq = nextSeq_++;
    known_.insert(id);
    PushLocked(std::move(e), false);
    ++pushed;
    next = id.Next();
  }
  // A record left meanwhile may lie before where this read ended.
  readFrom_ = leftGen_ == gen ? next : std::min(readFrom_, next);
  // The reader has caught up only if it stopped at nothing, the batch was short and no record was
  // left meanwhile. A full batch may have more behind it.
  if (!stopped && reply.elements.size() < kReadBatch && leftGen_ == gen) behind_ = false;
  std::vector<Poster*> wake = WakeLocked(pushed);
  lock.unlock();
  for (Poster* p : wake) p->multi.Wakeup();
}

// With 260 MiB counted against a bound of 256 MiB, it collects the oldest free entries until their
// values add up to 4 MiB or one XDEL is full. A local position walks the stream; readFrom_ stays,
// as deleted entries simply no longer turn up in a read.
void PostDispatcher::Trim() {
  StreamId from;
  uint64_t excess = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!behind_ || counts_.spoolBytes <= spool_.maxBytes) return;
    excess = counts_.spoolBytes - spool_.maxBytes;
    from = readFrom_;
  }
  // The oldest entries that wait only in the stream: from the reader's
  // place on, passing by those in memory, pending or not yet settled.
  std::vector<std::string> argv{"XDEL", spool_.key};
  uint64_t freed = 0;
  bool end = false;
  while (freed < excess && !end && argv.size() < 2 + kXdelAtMost) {
    auto [reply, err] = spool_.redis->Command({"XRANGE", spool_.key, from.Text(), "+", "COUNT", std::to_string(kReadBatch)});
    std::lock_guard<std::mutex> lock(mu_);
    if (err) {
      trimRetryAt_ = Clock::now() + kRedisRetry;
      return;
    }
    end = reply.elements.size() < kReadBatch;
    StreamId settled = SettledLocked();
    for (const platform::RedisReply& element : reply.elements) {
      StreamId id;
      if (element.elements.size() != 2 || !StreamId::Parse(element.elements[0].str, id)) continue;
      from = id.Next();
      if (id > settled) {
        end = true;
        break;
      }
      if (known_.count(id) || pending_.count(id)) continue;
      const auto& fields = element.elements[1].elements;
      // Fields come as name, value, name, value, so the odd places hold the values, and only these
      // are summed.
      for (size_t j = 1; j < fields.size(); j += 2) freed += fields[j].str.size();
      argv.push_back(id.Text());
      if (freed >= excess || argv.size() >= 2 + kXdelAtMost) break;
    }
  }
  // Nothing could be deleted. Without the pause SpoolRun would find the stream over its bound
  // again at once and keep reading it in a tight loop.
  if (argv.size() == 2) {
    std::lock_guard<std::mutex> lock(mu_);
    trimRetryAt_ = Clock::now() + kRedisRetry;
    return;
  }
  // The lock is free between choosing the ids and this call, but SpoolRun runs ReadBack on this
  // same thread, so it cannot queue one of them in between.
  auto [reply, err] = spool_.redis->Command(argv);
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  if (err) {
    trimRetryAt_ = now + kRedisRetry;
    return;
  }
  // Counts what Redis really deleted, which may be fewer than the ids sent.
  uint64_t dropped = static_cast<uint64_t>(std::max(0LL, reply.integer));
  counts_.spoolDropped += dropped;
  counts_.spoolEntries -= std::min(counts_.spoolEntries, dropped);
  counts_.spoolBytes -= std::min(counts_.spoolBytes, freed);
  unreportedSpoolDrops_ += dropped;
  ReportSpoolDropsLocked(now);
}

}  // namespace core
