#pragma once
// Posts log records to the collector, so a slow or absent collector never
// holds up the senders or the candle store: the owner of the record queue
// (record_queue.h: its bound, retries and drops), the posters (posters.h:
// the threads and their HTTP posts) and the spool (post_spool.h: the
// stream that keeps each record until its post is answered).
//
// Without a collector address nothing is queued or spooled: each post
// fails at once, with its lines, and is not tried again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/post_spool.h"
#include "core/posters.h"
#include "core/record_queue.h"
#include "core/spool.h"
#include "core/write_log.h"
#include "platform/redis.h"

namespace core {

struct PostDispatcherOptions {
  std::string collectorAddress;
  size_t workers = 8;  // posts under way at once
  size_t maxBytes = size_t{64} << 20;
  size_t holdAboveBytes = size_t{8} << 20;  // capped at half of maxBytes
  size_t threads = 2;  // that share the posts out, at most one per post
  size_t batch = 1;    // records per post at most
  std::chrono::milliseconds linger{5};  // a batch waits this long for more
};

class PostDispatcher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kCollectorQuiet = RecordQueue::kCollectorQuiet;
  static constexpr size_t kQuietWindow = RecordQueue::kQuietWindow;
  static constexpr size_t kBatchBody = RecordQueue::kBatchBody;
  explicit PostDispatcher(PostDispatcherOptions options);
  ~PostDispatcher();  // stops at once: what is queued stays unposted
  PostDispatcher(const PostDispatcher&) = delete;
  PostDispatcher& operator=(const PostDispatcher&) = delete;

  void Enqueue(WriteLog record);
  void Enqueue(std::vector<WriteLog> records);  // in order, one wake-up

  // Waits while more than holdAboveBytes are queued and a post was
  // delivered in the last second; a collector that takes nothing holds up
  // no sender. False when the stop came first.
  bool WaitForRoom(std::stop_token stop) { return queue_.WaitForRoom(stop); }

  // Lets the posters post what is queued until it is all delivered or the
  // deadline passes, then cuts posts under way short and ends them.
  // Returns the number of records left unposted.
  size_t Drain(Clock::time_point deadline);

  struct Counters {
    // failed: a transport failure, a 5xx, or no collector address
    uint64_t delivered = 0, failed = 0, retried = 0, dropped = 0;
    size_t queued = 0, bytes = 0;
    // The spool: records added to the stream, not added (Redis away),
    // deleted once answered (or withdrawn by their sender), dropped at the
    // stream's bound; the stream's entries and bytes as counted here.
    uint64_t spooled = 0, unspooled = 0, spoolDeleted = 0, spoolDropped = 0;
    uint64_t spoolEntries = 0, spoolBytes = 0;
  };
  Counters counters() const;

  // Reads the stream's totals, starts its reader and deleter, and from now
  // on takes spooled records. What the stream holds from an earlier run is
  // posted first, oldest first. Call once, before any record is spooled,
  // and only with a collector address.
  void StartSpool(SpoolOptions options);
  bool Spooling() const { return spool_.Spooling(); }
  const std::string& spoolKey() const { return spool_.key(); }
  PostSpool& spool() { return spool_; }
  // Moves the stream of a dead instance into ours, a batch at a time, and
  // posts its records like our own read-back. Returns how many moved.
  [[nodiscard]] std::pair<uint64_t, platform::Error> TakeOverSpool(const std::string& deadInstance) {
    return spool_.TakeOver(deadInstance);
  }

 private:
  const PostDispatcherOptions options_;
  RecordQueue queue_;
  PostSpool spool_;
  Posters posters_;
};

// The spool entries of one sender's records, written into the sender's own
// round trip where its order of commands wants them.
class SpoolAdds {
 public:
  using Reply = std::pair<platform::RedisReply, platform::Error>;
  SpoolAdds(PostSpool* spool, std::span<const std::shared_ptr<WriteLog>> records);
  ~SpoolAdds() { Close(); }
  SpoolAdds(const SpoolAdds&) = delete;
  SpoolAdds& operator=(const SpoolAdds&) = delete;
  // One XADD per record, in order; nothing when the posts do not spool.
  void Write(platform::RedisWire& wire) const;
  size_t commands() const { return spool_ ? records_.size() : 0; }
  // Those XADDs' replies, in order: each record added gets its SpoolId.
  void Read(std::span<const Reply> replies);
  // Without Read: none was added.
  void Close() { Read({}); }

 private:
  PostSpool* spool_;
  std::vector<WriteLog*> records_;
  PostSpool::AddsTicket ticket_;
};

// What a sender does with its records (one page's, one ticker's) in one
// call: round runs the sender's Redis round trip, spooling them through the
// SpoolAdds it is given, and returns how many of them, from the first, go
// on; handOn hands those to the forwarder and returns how many it took.
// The entries of the records that do not go on are deleted, and so are
// those of the records not taken when `retried` (the caller stores them
// again, records and all); otherwise those wait in the stream, for the
// next start.
using SendRound = std::function<size_t(SpoolAdds& adds)>;
using HandOn = std::function<size_t(std::vector<std::shared_ptr<WriteLog>> records)>;
size_t SpoolAndSend(PostDispatcher* posts, std::vector<std::shared_ptr<WriteLog>> records, const SendRound& round,
                    const HandOn& handOn, bool retried);

}  // namespace core
