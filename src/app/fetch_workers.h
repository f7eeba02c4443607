#pragma once
// The fixed set of workers that fetch and store the candle jobs popped from
// the queue (the step of one job: app/fetch_job.h), and the queue's
// consumer that hands the jobs to them.
//
// Policy: at most `inflight` jobs are under way; the consumer takes a slot
// before it takes a job from Redis, so a backlog waits in Redis, never
// here. Candle requests of all jobs share one token bucket. A job that
// a stop cuts short stays in the processing list and goes back onto the
// queue; finished() counts the jobs that left it.
//
// Threads do not grow with the slots: one driver keeps every job's
// request, token wait and retry wait on one HTTP multi handle and its
// timers, and a few store threads read the answers and store the pages.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/fetch_job.h"
#include "core/candle_store.h"
#include "core/core.h"
#include "core/job_queue.h"
#include "core/rest_queue.h"
#include "okex/client.h"
#include "platform/http.h"
#include "platform/pacing.h"

namespace app {

struct FetchJob {
  std::string entry;  // as taken from the queue; removes it from the processing list
  core::RestQueue job;
  bool again = false;  // under way in an earlier run
};

class FetchWorkers {
 public:
  using Clock = std::chrono::steady_clock;
  // Pages are fetched with the exchange client given, and stored over the
  // context's Redis client and forwarder hand-off.
  FetchWorkers(std::shared_ptr<const core::Core> core, std::shared_ptr<const okex::Client> exchange,
               core::JobQueue& queue, size_t inflight, double candlesPerSecond);
  ~FetchWorkers();  // Stop(now)
  FetchWorkers(const FetchWorkers&) = delete;
  FetchWorkers& operator=(const FetchWorkers&) = delete;

  // Waits for a free worker; false when a stop came first.
  bool AcquireSlot(std::stop_token stop);
  void ReleaseSlot();
  // Hands a job to a free worker; the caller holds a slot for it.
  void Run(FetchJob job);

  // No new waits, retries or fetches from now on; work under way (a fetch
  // in flight, a page being stored) may finish until the deadline, then it
  // is cut short. Returns once every worker has ended.
  void Stop(Clock::time_point deadline);

  uint64_t finished() const;
  // The entries of the jobs handed over and not yet ended.
  std::multiset<std::string> UnderWay() const;

 private:
  // One job from its hand-over to its end.
  struct Flight {
    FetchJob job;
    std::string path;
    platform::Backoff backoff;
    bool needsToken = true;  // takes a token when its wait ends
    Clock::time_point sentAt{};
  };
  // Work of the store threads: a job to begin, or the end of its request.
  struct Step {
    std::shared_ptr<Flight> flight;
    bool fetched = false;
    std::string url;
    platform::HttpOutcome outcome;
  };

  void Drive();  // the driver thread
  void Serve();  // a store thread
  void Queue(Step step);
  // Hands a job to the driver, to be sent once `at` has passed.
  void Wait(std::shared_ptr<Flight> flight, Clock::time_point at);
  void Fetched(Step& step);
  void Finish(const FetchJob& job);
  // The job leaves the workers: stored or given up (finished), or cut short.
  void End(const FetchJob& job);

  std::shared_ptr<const core::Core> core_;
  const std::shared_ptr<const okex::Client> exchange_;
  const core::CandleStore store_;
  core::JobQueue& queue_;
  platform::TokenBucket bucket_;
  std::stop_source soft_;   // no new steps
  std::stop_source abort_;  // cut short what is under way

  mutable std::mutex mu_;
  std::condition_variable_any slotFree_;  // a worker came free
  std::condition_variable stepReady_;     // work for a store thread
  std::deque<Step> steps_;
  bool closed_ = false;  // the store threads end once their work is done
  std::multiset<std::string> underWay_;
  size_t free_ = 0, busy_ = 0;
  uint64_t finished_ = 0;

  platform::HttpMulti multi_;  // the driver's; Wakeup from any thread
  std::mutex driverMu_;
  std::vector<std::pair<Clock::time_point, std::shared_ptr<Flight>>> toDriver_;
  bool driverEnded_ = false;
  std::optional<std::stop_callback<std::function<void()>>> wakeOnSoft_, wakeOnAbort_;
  std::jthread driver_;
  std::vector<std::jthread> stores_;
};

// The consumer of "restQueue": puts back what an earlier run left in the
// processing list, then takes jobs while a worker is free, until a stop.
// The jobs it put back are known when they come again, and stored as
// retries: the earlier run may have stopped in the middle of their page.
// A take that failed may still have moved its job (the reply was lost):
// once Redis answers again, jobs in the processing list that no worker has
// are taken up from there, as are the jobs taken over from a dead
// collector once the queue says they arrived. Both are stored as retries.
void LoopSaveCandle(core::JobQueue& queue, FetchWorkers& workers, std::stop_token stop);

}  // namespace app
