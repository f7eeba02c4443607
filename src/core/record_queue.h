#pragma once
// The records waiting to be posted, and those under way, for the posters.
//
// Queue policy: records wait in one queue bounded by bytes (content plus
// tag and id). Push never blocks, but a sender may first wait for room:
// while the collector takes posts and more than holdAboveBytes wait, so a
// store faster than the collector leaves its backlog in Redis rather than
// overflowing the queue. A post that fails for a transport reason or a 5xx
// answer is queued again after a back-off growing from 1 s to 30 s, under
// the same bound, so retries yield to the bound, never the reverse.
//
// A record that is not spooled that does not fit makes room: the oldest
// records go first, spooled ones back to the stream (the spool reads them
// again), the others dropped, counted and reported in at most one line a
// second ("post queue full, records dropped: N").
//
// Spooled records in memory, queued or under way, take at most the bound,
// and at most half the spool's own bound; while the collector takes nothing
// (a post failed and none was taken for a second), only a small window of
// them stays for the retries, the rest goes back to the stream, and the
// bound is back once a post is taken.
//
// With batch above 1, a post carries up to that many records of one tag
// that wait next to each other, the first of them waiting at most linger
// for the rest. A batch ends as one post: delivered together, or retried
// together after a back-off. Counts stay in records.
//
// Lock order: this queue's lock, then the spool's; the spool never calls
// in here while it holds its own.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/spool.h"
#include "core/write_log.h"
#include "platform/pacing.h"

namespace core {

class PostSpool;

struct QueueOptions {
  size_t maxBytes = size_t{64} << 20;
  size_t holdAboveBytes = size_t{8} << 20;  // capped at half of maxBytes
  size_t batch = 1;                         // records per post at most
  std::chrono::milliseconds linger{5};      // a batch waits this long for more
};

// One record in the queue or under way.
struct QueueEntry {
  using Clock = std::chrono::steady_clock;
  WriteLog record;
  size_t bytes = 0;
  uint64_t seq = 0;  // arrival order
  Clock::time_point queuedAt{};
  platform::Backoff backoff;
  Clock::time_point due{};
  bool spooled = false;
  StreamId sid;
};

// A poster as the queue sees it: the posts it may have under way, and
// whether it waits for new work (and how to wake it).
struct QueueTaker {
  size_t slots = 1, underWay = 0;
  bool waiting = false;
  std::function<void()> wake;
};

class RecordQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // A collector that has taken no post for this long takes nothing.
  static constexpr auto kCollectorQuiet = std::chrono::seconds(1);
  // While it takes nothing, spooled records in memory take at most this:
  // enough for the retries that find out when it is back.
  static constexpr size_t kQuietWindow = size_t{256} << 10;
  // The largest body of a batch; a single larger record still goes alone.
  static constexpr size_t kBatchBody = size_t{1} << 20;

  explicit RecordQueue(QueueOptions options);
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Before any spooled record: where records left to the stream go, and the
  // spool's own bound.
  void SetSpool(PostSpool* spool, size_t spoolBytes);
  void AddTaker(QueueTaker* taker);

  // The senders' side.
  void Push(std::vector<WriteLog> records);
  bool WaitForRoom(std::stop_token stop);
  void CountFailed(size_t n);

  // The posters' side. A turn: the posts to start, how long to wait at
  // most, whether to hand freed memory back, whether the taker is done.
  struct Turn {
    enum class End { No, Stopped, Drained } end = End::No;
    std::vector<std::vector<QueueEntry>> starts;
    std::chrono::milliseconds wait{0};
    bool trim = false;
  };
  Turn Take(QueueTaker& taker, std::stop_token stop);
  // A post ended: delivered, or (cut short or failed) back in the queue.
  void Ended(QueueTaker& taker, std::vector<QueueEntry> entries, PostResult result, bool stopped);
  void TakerStopped();

  // The spool's side: whether a read-back is worth it now, and the records
  // read back (in stream order); returns how many fitted, from the first.
  bool RoomForReadBack() const;
  size_t PushReadBack(std::vector<QueueEntry> entries);

  // The owner's side: the drain's start, its wait, and its figures.
  void BeginDrain();
  void WaitDrained(Clock::time_point deadline);
  void ReportDropsNow();
  size_t Queued() const;
  size_t UnspooledQueued() const;

  struct Counters {
    uint64_t delivered = 0, failed = 0, retried = 0, dropped = 0;
    size_t queued = 0, bytes = 0;
  };
  Counters counters() const;

 private:
  void PushLocked(QueueEntry entry, bool retry);
  void DropOldestLocked();
  bool TakeBatchLocked(Clock::time_point now, std::vector<QueueEntry>& out, Clock::time_point& wakeAt);
  void TakeDueBatchLocked(Clock::time_point now, std::vector<QueueEntry>& out);
  bool TakeFreshBatchLocked(Clock::time_point now, std::vector<QueueEntry>& out, Clock::time_point& wakeAt);
  void TakenLocked(const QueueEntry& e);
  std::map<uint64_t, QueueEntry>::iterator EraseRetryLocked(std::map<uint64_t, QueueEntry>::iterator it);
  void EraseDueLocked(Clock::time_point due, uint64_t seq);
  void RetryAllNowLocked(Clock::time_point now);
  // While the collector takes nothing, one retry a second finds out when
  // it is back.
  void ProbeLocked(Clock::time_point now);
  void DeliveredLocked(const std::vector<QueueEntry>& entries, std::vector<QueueTaker*>& wake);
  void FailedLocked(std::vector<QueueEntry> entries);
  void ReportDropsLocked(Clock::time_point now);
  std::chrono::milliseconds WaitLocked(Clock::time_point now, Clock::time_point lingerEnds, bool& trim);
  size_t QueuedLocked() const { return fresh_.size() + retry_.size(); }
  size_t HoldAbove() const { return std::min(options_.holdAboveBytes, options_.maxBytes / 2); }
  std::vector<QueueTaker*> WakeLocked(size_t posts);
  static void Wake(const std::vector<QueueTaker*>& takers);

  // Spooled records.
  // The most they may take in memory: the bound, or only the window while
  // the collector takes nothing.
  size_t SpoolCapLocked() const;
  bool FitsSpooledLocked(size_t bytes) const;
  bool RoomForReadBackLocked() const;
  // The collector failed a post and has taken none for a while: spooled
  // records beyond the window go back to the stream.
  void CollectorQuietLocked();
  void LeaveLocked(const StreamId& id);

  const QueueOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any done_;  // a drain waits here for the last post
  std::deque<QueueEntry> fresh_;
  // Every record waiting for a retry arrived before every fresh one (it
  // left the fresh queue first), so the oldest record is retry_.begin()
  // when there is one.
  std::map<uint64_t, QueueEntry> retry_;
  std::multimap<Clock::time_point, uint64_t> due_;  // retry seqs by due time
  size_t bytes_ = 0, underWay_ = 0, underWayBytes_ = 0;
  uint64_t nextSeq_ = 0;
  bool draining_ = false;
  Counters counts_;
  uint64_t unreportedDrops_ = 0;
  Clock::time_point lastDropLine_{};
  Clock::time_point lastDelivered_{};
  // The most bytes queued since freed memory was last handed back.
  size_t heldPeak_ = 0;
  Clock::time_point lastTrim_{};
  size_t roomWaiters_ = 0;
  std::condition_variable_any room_;
  std::vector<QueueTaker*> takers_;
  PostSpool* spool_ = nullptr;
  size_t spoolBytes_ = 0;
  bool quiet_ = false;  // the collector takes nothing: only the window in memory
};

}  // namespace core
