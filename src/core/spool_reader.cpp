// The spool's reader: records that wait only in the stream go back to the
// queue in stream order, and past the stream's bound the oldest of them go.
#include <algorithm>

#include "core/post_spool.h"
#include "platform/redis_reply.h"
#include "platform/text.h"

namespace core {

namespace {

constexpr size_t kReadBatch = 256;   // entries per read-back

std::vector<std::string> RangeFrom(const std::string& key, const StreamId& from) {
  return {"XRANGE", key, from.Text(), "+", "COUNT", std::to_string(kReadBatch)};
}

}  // namespace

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
    std::string idText;
    StreamId id;
    if (!platform::ReadStreamEntryId(element, idText) || !StreamId::Parse(idText, id)) continue;
    if (id > settled) {
      readBlocked_ = true;  // until a sender has been told its ids
      stopped = true;
      break;
    }
    // Past it even when its fields do not read: the next read starts after it.
    next = id.Next();
    platform::StreamEntry entry;
    if (!platform::ReadStreamEntry(element, entry) || known_.count(id) || pending_.count(id)) continue;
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
      std::string idText;
      StreamId id;
      if (!platform::ReadStreamEntryId(element, idText) || !StreamId::Parse(idText, id)) continue;
      from = id.Next();
      if (id > settled) {
        end = true;
        break;
      }
      if (known_.count(id) || pending_.count(id)) continue;
      // An entry whose fields do not read holds no record: it goes too.
      platform::StreamEntry entry;
      if (platform::ReadStreamEntry(element, entry))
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

}  // namespace core
