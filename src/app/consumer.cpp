// The queue's consumer: takes jobs while a worker is free, and puts back
// or takes up again what an earlier run, a lost reply or a dead collector
// left behind.
#include <deque>
#include <set>

#include "app/fetch_workers.h"
#include "core/metrics.h"
#include "platform/service.h"
#include "platform/task.h"
#include "platform/text.h"

namespace app {

using platform::Println;

namespace {

// Jobs in the processing list that no worker has: moved by a take whose
// reply never came, or taken over from a dead collector. The snapshot of
// the workers comes first, so a job that ends meanwhile is not taken for one.
std::pair<std::deque<std::string>, platform::Error> Strays(core::JobQueue& queue, const FetchWorkers& workers) {
  std::multiset<std::string> underWay = workers.UnderWay();
  auto [listed, err] = queue.Listed();
  std::deque<std::string> strays;
  for (std::string& entry : listed) {
    if (auto it = underWay.find(entry); it != underWay.end()) underWay.erase(it);
    else strays.push_front(std::move(entry));  // oldest first
  }
  return {strays, err};
}

// A take that waits no longer than this lets the consumer go round, which
// shows it is alive while the queue is empty.
constexpr std::chrono::seconds kTakeWait{30};

// What the consumer keeps from one round to the next.
class Consumer {
 public:
  Consumer(core::JobQueue& queue, FetchWorkers& workers) : queue_(queue), workers_(workers) {}

  // The next entry to fetch, with the consumer's slot held: what an earlier
  // run left under way first, then strays, then a take. Empty with no
  // error when nothing came in the wait.
  struct Next {
    std::string entry;
    platform::Error err;
    bool stray = false;
    bool none = false;
  };
  Next Take() {
    Next next;
    // Until the put-back has been done a failure of it counts as a failed pop.
    if (!recovered_) {
      std::vector<std::string> moved;
      std::tie(moved, next.err) = queue_.PutBack();
      again_.insert(moved.begin(), moved.end());
      core::TheMetrics().jobsPutBack.Add(moved.size());
      recovered_ = !next.err;
      if (recovered_ && !again_.empty()) Println("restQueue jobs put back:", again_.size());
    }
    // Jobs taken over from a dead collector are strays of this list.
    if (queue_.TakeArrived()) checkStrays_ = true;
    if (!next.err && checkStrays_) {
      std::tie(strays_, next.err) = Strays(queue_, workers_);
      checkStrays_ = static_cast<bool>(next.err);
      if (!next.err && !strays_.empty()) Println("restQueue jobs taken up again:", strays_.size());
    }
    if (next.err) return next;
    if (!strays_.empty()) {
      next.entry = std::move(strays_.front());
      strays_.pop_front();
      next.stray = true;
      return next;
    }
    // The client backs off between failed connects, so a dead server
    // does not turn this into a busy loop.
    std::optional<std::string> taken;
    std::tie(taken, next.err) = queue_.Take(kTakeWait);
    checkStrays_ = next.err && next.err.kind() != platform::ErrorKind::Cancelled;
    if (taken) next.entry = std::move(*taken);
    next.none = !next.err && !taken;
    return next;
  }

  // A failed take: false when a stop ended the wait after it.
  bool Failed(const platform::Error& err, std::stop_token stop) {
    Println("brpop err:", err);
    // A lost connection is paced by the client's reconnects; an error
    // reply (a wrong type, a server without BLMOVE, a full or read-only
    // one) comes back at once.
    bool replied = err.kind() == platform::ErrorKind::ServerReply || err.kind() == platform::ErrorKind::Unavailable;
    return !replied || platform::SleepFor(stop, refused_.Next());
  }

  // Hands the entry's job to the workers, or drops a job fetched for nothing.
  void Hand(Next next) {
    refused_ = {};
    core::TheMetrics().jobsTaken.Add();
    core::RestQueue job = core::DecodeRestQueue(next.entry);
    bool wasUnderWay = next.stray;
    if (auto it = again_.find(next.entry); it != again_.end()) {
      again_.erase(it);
      wasUnderWay = true;
    }
    Println("before: ", job.InstId);

    std::optional<std::string> fetched = core::FetchedInstId(job.InstId);
    if (!fetched) {
      (void)queue_.Done(next.entry);  // if this fails the job comes back and is dropped again
      core::TheMetrics().jobsFinished.Add();
      workers_.ReleaseSlot();
      return;
    }
    job.InstId = std::move(*fetched);
    Println("after: ", job.InstId);
    workers_.Run({std::move(next.entry), std::move(job), wasUnderWay});
  }

 private:
  core::JobQueue& queue_;
  FetchWorkers& workers_;
  bool recovered_ = false;
  std::multiset<std::string> again_;  // put back here, not yet taken again
  bool checkStrays_ = false;
  std::deque<std::string> strays_;
  platform::Backoff refused_;  // for answers Redis means, which no reconnect paces
};

}  // namespace

void LoopSaveCandle(core::JobQueue& queue, FetchWorkers& workers, std::stop_token stop) {
  Consumer consumer(queue, workers);
  while (workers.AcquireSlot(stop)) {
    if (stop.stop_requested()) {
      workers.ReleaseSlot();
      return;
    }
    core::TheMetrics().consumerRounds.Add();
    core::TheMetrics().consumerLastRoundNanos.Set(std::chrono::steady_clock::now().time_since_epoch().count());
    platform::ProgressMade();
    Consumer::Next next = consumer.Take();
    if (next.none) {
      workers.ReleaseSlot();  // nothing came: round again
      continue;
    }
    if (next.err) {
      workers.ReleaseSlot();
      if (stop.stop_requested() || !consumer.Failed(next.err, stop)) return;
      continue;
    }
    consumer.Hand(std::move(next));
  }
}

}  // namespace app
