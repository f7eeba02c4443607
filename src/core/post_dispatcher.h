#pragma once
// Posts log records to the collector from a few threads that keep up to
// `workers` posts under way together, so a slow or absent collector never
// holds up the senders or the candle store.
//
// Queue policy: records wait in one queue bounded by bytes (content plus
// tag). Enqueue never blocks, but a sender may first wait for room: while
// the collector takes posts and more than holdAboveBytes wait, so a store
// faster than the collector leaves its backlog in Redis rather than
// overflowing the queue. When a record does not fit, the oldest
// records are dropped until it does; drops are counted and reported in at
// most one line a second. A post that fails for a transport reason or a
// 5xx answer is queued again after a back-off growing from 1 s to 30 s,
// under the same bound, so retries yield to the bound, never the reverse.
// Without a collector address nothing is queued: each post fails at once,
// with its lines, and is not tried again (no later try could reach one).
// Each thread drives its posts through its own HTTP multi handle, so their
// connections to the collector stay alive between posts. The lines of the posts that end
// together are written in one write.
#include <algorithm>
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
#include <vector>

#include "core/write_log.h"
#include "platform/http.h"
#include "platform/pacing.h"

namespace core {

struct PostDispatcherOptions {
  std::string collectorAddress;
  size_t workers = 8;  // posts under way at once
  size_t maxBytes = size_t{64} << 20;
  size_t holdAboveBytes = size_t{8} << 20;  // capped at half of maxBytes
  size_t threads = 2;  // that share the posts out, at most one per post
};

class PostDispatcher {
 public:
  using Clock = std::chrono::steady_clock;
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
  };
  Counters counters() const;

 private:
  struct Entry {
    WriteLog record;
    size_t bytes = 0;
    uint64_t seq = 0;  // arrival order
    platform::Backoff backoff;
    Clock::time_point due{};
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
  void Finished(Poster& poster, Entry entry, const platform::HttpRequest& request, const platform::HttpOutcome& outcome,
                std::stop_token stop);
  bool TakeLocked(Entry& out);
  void PushLocked(Entry entry, bool retry);
  void DropOldestLocked();
  void ReportDropsLocked(Clock::time_point now);
  size_t QueuedLocked() const { return fresh_.size() + retry_.size(); }
  size_t HoldAbove() const { return std::min(options_.holdAboveBytes, options_.maxBytes / 2); }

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
};

}  // namespace core
