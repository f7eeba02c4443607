#pragma once
// Posts log records to the collector from a few threads that keep up to
// `workers` posts under way together, so a slow or absent collector never
// holds up the senders or the candle store.
//
// Queue policy: records wait in one queue bounded by bytes (content plus
// tag and id). Enqueue never blocks, but a sender may first wait for room:
// while the collector takes posts and more than holdAboveBytes wait, so a
// store faster than the collector leaves its backlog in Redis rather than
// overflowing the queue. A post that fails for a transport reason or a 5xx
// answer is queued again after a back-off growing from 1 s to 30 s, under
// the same bound, so retries yield to the bound, never the reverse.
//
// With the spool started (StartSpool), a record the sender added to this
// instance's stream before handing it on (a spooled record) is never
// dropped here: one that does not fit waits only in the stream, and from
// then on, until the queue has caught up, every new spooled record does
// too, while one reader takes them back in stream order (oldest first) as
// room frees. Spooled records in memory, queued or under way, take at most
// the bound, and at most half the spool's own bound; while the collector
// takes nothing (a post failed and none was taken for a second), only a
// small window of them stays for the retries, the rest waits in the
// stream, and the bound is back once a post is taken. Once the collector has
// answered a post (2xx or 4xx), its entry is deleted, many ids to one XDEL
// within 100 ms. The stream keeps its own bound in bytes: past it, the
// oldest entries that wait only in the stream are deleted and counted
// ("spool full, records dropped: N", at most one line a second). What a
// stop leaves unposted stays in the stream, for the next start.
//
// A record that is not spooled (Redis did not take it) that does not fit
// makes room: the oldest records go first, spooled ones back to the stream,
// the others dropped, counted and reported in at most one line a second
// ("post queue full, records dropped: N").
//
// Without a collector address nothing is queued or spooled: each post
// fails at once, with its lines, and is not tried again (no later try
// could reach one). Each thread drives its posts through its own HTTP
// multi handle, so their connections to the collector stay alive between
// posts. The lines of the posts that end together are written in one write.
//
// With batch above 1, a post carries up to that many records of one tag
// that wait next to each other, as one JSON array of at most kBatchBody
// bytes; the first of them waits at most linger for the rest. A batch ends
// as one post: delivered together, or retried together after a back-off.
// Counts stay in records.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <optional>
#include <thread>
#include <set>
#include <span>
#include <vector>

#include "core/spool.h"
#include "core/write_log.h"
#include "platform/http.h"
#include "platform/pacing.h"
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

struct SpoolOptions {
  std::shared_ptr<platform::RedisClient> redis;
  std::string key;  // the stream, SpoolKey(instance)
  size_t maxBytes = size_t{256} << 20;
};

class PostDispatcher {
 public:
  using Clock = std::chrono::steady_clock;
  // A collector that has taken no post for this long takes nothing.
  static constexpr auto kCollectorQuiet = std::chrono::seconds(1);
  // While it takes nothing, spooled records in memory take at most this:
  // enough for the retries that find out when it is back.
  static constexpr size_t kQuietWindow = size_t{256} << 10;
  // The largest body of a batch; a single larger record still goes alone.
  static constexpr size_t kBatchBody = size_t{1} << 20;
  explicit PostDispatcher(PostDispatcherOptions options);
  ~PostDispatcher();  // stops at once: what is queued stays unposted
  PostDispatcher(const PostDispatcher&) = delete;
  PostDispatcher& operator=(const PostDispatcher&) = delete;

  void Enqueue(WriteLog record);
  void Enqueue(std::vector<WriteLog> records);  // in order, one wake-up

  // Waits while more than holdAboveBytes are queued and a post was
  // delivered in the last second; a collector that takes nothing holds up
  // no sender. False when the stop came first.
  bool WaitForRoom(std::stop_token stop);

  // Lets the poster post what is queued until it is all delivered or the
  // deadline passes, then cuts posts under way short and ends the poster.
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
  bool Spooling() const { return spooling_.load(std::memory_order_acquire); }
  const std::string& spoolKey() const { return spool_.key; }

  // A sender's XADDs go out between BeginAdds and EndAdds, so the reader
  // never takes back an entry whose sender has yet to hear its id.
  struct AddsTicket {
    std::multiset<StreamId>::iterator at;
    bool open = false;
  };
  AddsTicket BeginAdds();
  // records[i] was added with replies[i]: each one added gets its SpoolId,
  // the others are counted unspooled. Ends the ticket.
  void EndAdds(AddsTicket& ticket, std::span<WriteLog* const> records,
               std::span<const std::pair<platform::RedisReply, platform::Error>> replies);
  // Spooled records the sender will not hand on after all: their entries
  // are deleted and never posted.
  void Withdraw(std::span<const std::shared_ptr<WriteLog>> records);
  // Moves the stream of a dead instance into ours, a batch at a time, and
  // posts its records like our own read-back. Returns how many moved.
  [[nodiscard]] std::pair<uint64_t, platform::Error> TakeOverSpool(const std::string& deadInstance);

 private:
  struct Entry {
    WriteLog record;
    size_t bytes = 0;
    uint64_t seq = 0;  // arrival order
    Clock::time_point queuedAt{};
    platform::Backoff backoff;
    Clock::time_point due{};
    bool spooled = false;
    StreamId sid;
  };

  // One posting thread and the posts it has under way.
  struct Poster {
    platform::HttpMulti multi;  // used by its thread only, but for Wakeup
    size_t slots = 1, underWay = 0;
    bool polling = false;  // waits in Poll and needs a wake-up for new work
    std::jthread thread;
  };
  struct WakePosters {
    std::vector<std::unique_ptr<Poster>>* posters;
    void operator()() const {
      for (auto& p : *posters) p->multi.Wakeup();
    }
  };

  void FailUnaddressed(const std::vector<WriteLog>& records);
  void Run(Poster& poster, std::stop_token stop);
  void Finished(Poster& poster, std::vector<Entry> entries, const platform::HttpRequest& request,
                const platform::HttpOutcome& outcome, std::stop_token stop);
  bool TakeLocked(Entry& out);
  // The records of the next post; false when none is ready. A batch that
  // may still grow is not ready before its linger ends, which lowers wakeAt.
  bool TakeBatchLocked(Clock::time_point now, std::vector<Entry>& out, Clock::time_point& wakeAt);
  void TakenLocked(const Entry& e);
  void PushLocked(Entry entry, bool retry);
  void DropOldestLocked();
  std::map<uint64_t, Entry>::iterator EraseRetryLocked(std::map<uint64_t, Entry>::iterator it);
  void EraseDueLocked(Clock::time_point due, uint64_t seq);
  void RetryAllNowLocked(Clock::time_point now);
  // While the collector takes nothing, one retry a second finds out when
  // it is back.
  void ProbeLocked(Clock::time_point now);
  void ReportDropsLocked(Clock::time_point now);
  size_t QueuedLocked() const { return fresh_.size() + retry_.size(); }
  size_t HoldAbove() const { return std::min(options_.holdAboveBytes, options_.maxBytes / 2); }
  std::vector<Poster*> WakeLocked(size_t records);

  // The spool's side, under mu_.
  // The most spooled records may take in memory: the bound, or only the
  // window while the collector takes nothing.
  size_t SpoolCapLocked() const;
  bool FitsSpooledLocked(size_t bytes) const;
  // The collector failed a post and has taken none for a while: spooled
  // records beyond the window go back to the stream.
  void CollectorQuietLocked();
  // Leaves a spooled record to the stream only, for the reader.
  void LeaveLocked(const StreamId& id);
  StreamId SettledLocked() const;
  bool ReadDueLocked(Clock::time_point now) const;
  void ReportSpoolDropsLocked(Clock::time_point now);
  void SpoolRun(std::stop_token stop);
  void FlushDeletes(std::vector<std::pair<StreamId, size_t>> batch);
  void ReadBack();
  void Trim();
  void StopSpool();
  size_t UnspooledQueuedLocked() const;

  const PostDispatcherOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any done_;  // a drain waits here for the last post
  std::deque<Entry> fresh_;
  // Every record waiting for a retry arrived before every fresh one (it
  // left the fresh queue first), so the oldest record is retry_.begin()
  // when there is one.
  std::map<uint64_t, Entry> retry_;
  std::multimap<Clock::time_point, uint64_t> due_;  // retry seqs by due time
  size_t bytes_ = 0, underWay_ = 0;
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
  std::stop_source abort_;  // cuts posts under way short
  std::vector<std::unique_ptr<Poster>> posters_;
  std::optional<std::stop_callback<WakePosters>> wakeOnAbort_;

  // The spool. An entry of the stream is, for this process: pending (added,
  // its record not yet here), known (queued, under way, or answered and not
  // yet deleted), left to the stream only (neither), or not yet settled
  // (newer than SettledLocked(): its sender may not know its id yet).
  std::atomic<bool> spooling_{false};
  SpoolOptions spool_;
  std::set<StreamId> pending_, known_;
  std::multiset<StreamId> tickets_;  // the newest registered id as each open ticket began
  StreamId newestRegistered_;
  bool behind_ = false;  // spooled records wait in the stream for the reader
  bool quiet_ = false;   // the collector takes nothing: only the window in memory
  StreamId readFrom_;    // the reader's next id; entries before it are known, pending or gone
  uint64_t leftGen_ = 0;  // bumped whenever a record is left to the stream
  bool readBlocked_ = false;  // the reader waits for an entry to settle
  Clock::time_point readRetryAt_{}, trimRetryAt_{};
  size_t underWayBytes_ = 0;
  std::vector<std::pair<StreamId, size_t>> toDelete_;  // answered: ids and bytes
  Clock::time_point firstToDelete_{};
  bool totalsKnown_ = false;
  uint64_t unreportedSpoolDrops_ = 0;
  Clock::time_point lastSpoolDropLine_{};
  std::condition_variable_any spoolWake_;
  std::jthread spoolThread_;
};

}  // namespace core
