#pragma once
// The posts' spool: this instance's stream holds each record from before it
// is queued until the collector has answered its post.
//
// A record the sender added to the stream before handing it on (a spooled
// record) is never dropped: one that does not fit in the queue waits only
// in the stream, and from then on, until the queue has caught up, every new
// spooled record does too, while one reader takes them back in stream order
// (oldest first) as room frees. Once the collector has answered a post (2xx
// or 4xx), its entry is deleted, many ids to one XDEL within 100 ms. The
// stream keeps its own bound in bytes: past it, the oldest entries that
// wait only in the stream are deleted and counted ("spool full, records
// dropped: N", at most one line a second). What a stop leaves unposted
// stays in the stream, for the next start.
//
// Its state has a lock of its own, taken after the queue's (the queue calls
// in with its lock held); the spool calls the queue only without its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/record_queue.h"
#include "core/spool.h"
#include "core/write_log.h"
#include "platform/redis.h"

namespace core {

struct SpoolOptions {
  std::shared_ptr<platform::RedisClient> redis;
  std::string key;  // the stream, names::SpoolStream(instance)
  size_t maxBytes = size_t{256} << 20;
};

class PostSpool {
 public:
  using Clock = std::chrono::steady_clock;
  using Reply = std::pair<platform::RedisReply, platform::Error>;

  explicit PostSpool(RecordQueue& queue) : queue_(queue) {}
  ~PostSpool() { Stop(); }
  PostSpool(const PostSpool&) = delete;
  PostSpool& operator=(const PostSpool&) = delete;

  // Reads the stream's totals and starts the reader and deleter. What the
  // stream holds from an earlier run is read back first, oldest first.
  void Start(SpoolOptions options);
  bool Spooling() const { return spooling_.load(std::memory_order_acquire); }
  const std::string& key() const { return options_.key; }

  // The queue's side, called with its lock held. Arrived: a spooled record
  // reached the queue; true when the queue keeps it, false when it is here
  // already or waits in the stream.
  bool Arrived(const StreamId& id, bool fits);
  // A queued spooled record goes back to the stream only.
  void Left(const StreamId& id, bool roomForReadBack);
  // The collector answered these posts: their entries go.
  void Answered(const std::vector<QueueEntry>& entries, bool roomForReadBack);

  // The senders' side. A sender's XADDs go out between BeginAdds and
  // EndAdds, so the reader never takes back an entry whose sender has yet
  // to hear its id.
  struct AddsTicket {
    std::multiset<StreamId>::iterator at;
    bool open = false;
  };
  AddsTicket BeginAdds();
  // records[i] was added with replies[i]: each one added gets its SpoolId,
  // the others are counted unspooled. Ends the ticket.
  void EndAdds(AddsTicket& ticket, std::span<WriteLog* const> records, std::span<const Reply> replies);
  // Spooled records the sender will not hand on after all: their entries
  // are deleted and never posted.
  void Withdraw(std::span<const std::shared_ptr<WriteLog>> records);
  // Moves the stream of a dead instance into ours, a batch at a time, and
  // posts its records like our own read-back. Returns how many moved.
  [[nodiscard]] std::pair<uint64_t, platform::Error> TakeOver(const std::string& deadInstance);

  // The owner's side: no more read-backs, the thread's end, the last
  // deletions, and what the stream still holds.
  void SetDraining();
  void Stop();
  void FlushAnswered();
  std::optional<uint64_t> StreamLength();
  void ReportDropsNow();

  struct Counters {
    // Records added to the stream, not added (Redis away), deleted once
    // answered (or withdrawn by their sender), dropped at the stream's
    // bound; the stream's entries and bytes as counted here.
    uint64_t spooled = 0, unspooled = 0, deleted = 0, dropped = 0;
    uint64_t entries = 0, bytes = 0;
  };
  Counters counters() const;

 private:
  static constexpr auto kRedisRetry = std::chrono::seconds(1);
  static constexpr size_t kXdelAtMost = 512;  // ids per XDEL
  using Ids = std::vector<std::pair<StreamId, size_t>>;  // ids and bytes
  // Leaves a record to the stream only, for the reader.
  void LeaveLocked(const StreamId& id, bool roomForReadBack);
  void WakeLocked();
  StreamId SettledLocked() const;
  bool ReadDueLocked(Clock::time_point now, bool room) const;
  void ReportDropsLocked(Clock::time_point now);
  void Run(std::stop_token stop);
  Clock::time_point NextWakeLocked(Clock::time_point now) const;
  void ReadTotals();
  void FlushDeletes(Ids batch);
  void ReadBack();
  void Trim();
  void Trimmed(const std::vector<std::string>& argv, uint64_t freed);

  RecordQueue& queue_;
  SpoolOptions options_;
  std::atomic<bool> spooling_{false};
  mutable std::mutex mu_;
  Counters counts_;
  // An entry of the stream is, for this process: pending (added, its
  // record not yet here), known (queued, under way, or answered and not
  // yet deleted), left to the stream only (neither), or not yet settled
  // (newer than SettledLocked(): its sender may not know its id yet).
  std::set<StreamId> pending_, known_;
  std::multiset<StreamId> tickets_;  // the newest registered id as each open ticket began
  StreamId newestRegistered_;
  bool behind_ = false;  // spooled records wait in the stream for the reader
  bool draining_ = false;
  StreamId readFrom_;         // the reader's next id; entries before it are known, pending or gone
  uint64_t leftGen_ = 0;      // bumped whenever a record is left to the stream
  bool readBlocked_ = false;  // the reader waits for an entry to settle
  Clock::time_point readRetryAt_{}, trimRetryAt_{};
  Ids toDelete_;  // answered
  Clock::time_point firstToDelete_{};
  bool totalsKnown_ = false;
  uint64_t unreportedDrops_ = 0;
  Clock::time_point lastDropLine_{};
  bool news_ = false;  // something for the thread happened since it last looked
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace core
