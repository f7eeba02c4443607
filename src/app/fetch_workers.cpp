#include "app/fetch_workers.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <set>

#include "core/metrics.h"
#include "platform/service.h"
#include "platform/task.h"
#include "platform/text.h"

namespace app {

using platform::Println;

void Show(const core::RestQueue& job) { Println("restQueue:", job.InstId, job.Bar, job.Limit); }

namespace {

// How a candle request ended; the retry decision and the counters read it.
enum class RequestEnd { Ok, RateLimited, OtherCode, Transport, Timeout };

RequestEnd EndOf(const okex::CandleFetch& f) {
  using platform::ErrorKind;
  // Whatever kept the answer from arriving whole may pass; an answer that
  // came and does not decode, or a request we refuse to send, would not.
  ErrorKind kind = f.err.kind();
  if (kind == ErrorKind::Timeout) return RequestEnd::Timeout;
  if (f.err && kind != ErrorKind::Decode && kind != ErrorKind::Invalid) return RequestEnd::Transport;
  // The exchange's rate limit: code 50011, usually with HTTP 429. Never an
  // empty page.
  if (f.status == 429 || (f.page && f.page->Code == "50011")) return RequestEnd::RateLimited;
  if (!f.err && f.page && f.page->Code == "0" && f.status < 300) return RequestEnd::Ok;
  return RequestEnd::OtherCode;
}

// Why a fetch is worth another try, printed; false when it is not.
bool Transient(const okex::CandleFetch& f, RequestEnd end) {
  switch (end) {
    case RequestEnd::Timeout:
    case RequestEnd::Transport: Println("cr.v5PublicInvoke err:", f.err); return true;
    case RequestEnd::RateLimited:
      Println("cr.v5PublicInvoke rate limited:", f.status, f.page ? f.page->Code : std::string());
      return true;
    default: break;
  }
  if (f.status >= 500) {
    Println("cr.v5PublicInvoke err: HTTP", f.status);
    return true;
  }
  return false;
}

void CountRequest(RequestEnd end, std::chrono::nanoseconds took) {
  core::Metrics& m = core::TheMetrics();
  m.requestSeconds.Observe(took);
  switch (end) {
    case RequestEnd::Ok: m.requestsOk.Add(); break;
    case RequestEnd::RateLimited: m.requestsRateLimited.Add(); break;
    case RequestEnd::OtherCode: m.requestsOtherCode.Add(); break;
    case RequestEnd::Transport: m.requestsTransport.Add(); break;
    case RequestEnd::Timeout: m.requestsTimeout.Add(); break;
  }
}

}  // namespace

FetchVerdict Judge(const okex::CandleFetch& f, std::chrono::nanoseconds took) {
  RequestEnd end = EndOf(f);
  CountRequest(end, took);
  if (Transient(f, end)) {
    core::TheMetrics().jobsRetried.Add();
    return FetchVerdict::Retry;
  }
  return f.err || !f.page ? FetchVerdict::GiveUp : FetchVerdict::Store;
}

bool StorePage(const core::RestQueue& job, const okex::CandleFetch& f, const core::CandleStore& store,
               const FetchControl& control) {
  if (f.err || !f.page) {
    Println("cr.v5PublicInvoke err:", f.err);
    core::TheMetrics().jobsGivenUp.Add();
    return true;
  }
  Println("cr.v5PublicInvoke result count:", f.page->Data.size());

  platform::Backoff backoff;
  core::StoreState state{.again = control.again, .abort = control.abort};
  for (;;) {
    store.SaveCandle(job.InstId, job.Bar, f.page->Data, core::kFromRest, &state);
    if (state.cut) return false;
    if (!state.redisFailed) return true;
    core::TheMetrics().jobsRetried.Add();
    auto wait = backoff.Next();
    Println("store retry in:", platform::Dur{wait}, job.InstId, job.Bar);
    if (!platform::SleepFor(control.stop, wait)) return false;
    state = core::StoreState{.again = true, .abort = control.abort};
  }
}

bool Save(const core::RestQueue& job, const okex::Client& exchange, const core::CandleStore& store,
          const FetchControl& control) {
  std::string path = job.CandlesPath();
  Println("restLink: ", path);
  platform::Backoff backoff;
  okex::CandleFetch f;
  for (;;) {
    if (control.bucket && !control.bucket->Take(control.stop)) return false;
    if (control.stop.stop_requested()) return false;
    platform::ProgressMade();  // a fetch that retries is alive too
    auto sentAt = std::chrono::steady_clock::now();
    f = exchange.FetchCandlePage(path, control.abort);
    if (f.err.kind() == platform::ErrorKind::Cancelled) return false;
    if (Judge(f, std::chrono::steady_clock::now() - sentAt) != FetchVerdict::Retry) break;
    auto wait = backoff.Next();
    Println("fetch retry in:", platform::Dur{wait}, job.InstId, job.Bar);
    if (!platform::SleepFor(control.stop, wait)) return false;
  }
  return StorePage(job, f, store, control);
}

namespace {

// Enough to store pages as fast as Redis takes them; the slots only wait
// on the exchange, in the driver.
constexpr size_t kStoreThreads = 8;
// The driver looks round at least this often.
constexpr auto kLongestWait = std::chrono::seconds(60);

}  // namespace

FetchWorkers::FetchWorkers(std::shared_ptr<const core::Core> core, core::JobQueue& queue, size_t inflight,
                           double candlesPerSecond)
    : core_(std::move(core)),
      store_(core_->redis(), core_->writeLogChan(), core_->posts()),
      queue_(queue),
      bucket_(candlesPerSecond) {
  size_t slots = inflight == 0 ? 1 : inflight;
  std::function<void()> wake = [this] { multi_.Wakeup(); };
  wakeOnSoft_.emplace(soft_.get_token(), wake);
  wakeOnAbort_.emplace(abort_.get_token(), wake);
  auto driver = platform::StartThread("fetch", "fetch worker start failed:", [this](std::stop_token) { Drive(); });
  if (!driver) return;  // no fetch can go out: no slot is offered
  driver_ = std::move(*driver);
  for (size_t i = 0; i < std::min(slots, kStoreThreads); ++i) {
    auto worker = platform::StartThread("store", "fetch worker start failed:", [this](std::stop_token) { Serve(); });
    if (worker) stores_.push_back(std::move(*worker));
  }
  if (!stores_.empty()) free_ = slots;
}

FetchWorkers::~FetchWorkers() { Stop(Clock::now()); }

bool FetchWorkers::AcquireSlot(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!slotFree_.wait(lock, stop, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void FetchWorkers::ReleaseSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  ++free_;
  slotFree_.notify_one();
}

void FetchWorkers::Run(FetchJob job) {
  auto flight = std::make_shared<Flight>();
  flight->job = std::move(job);
  std::lock_guard<std::mutex> lock(mu_);
  underWay_.insert(flight->job.entry);
  ++busy_;
  core::TheMetrics().fetchesUnderWay.Set(static_cast<int64_t>(busy_));
  Step begin;
  begin.flight = std::move(flight);
  steps_.push_back(std::move(begin));
  stepReady_.notify_one();
}

void FetchWorkers::Queue(Step step) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_.push_back(std::move(step));
  stepReady_.notify_one();
}

void FetchWorkers::Wait(std::shared_ptr<Flight> flight, Clock::time_point at) {
  {
    std::lock_guard<std::mutex> lock(driverMu_);
    if (!driverEnded_) {
      toDriver_.emplace_back(at, std::move(flight));
      flight = nullptr;
    }
  }
  if (flight) End(flight->job);  // no driver: cut short
  else multi_.Wakeup();
}

void FetchWorkers::Drive() {
  std::stop_token soft = soft_.get_token(), abort = abort_.get_token();
  std::multimap<Clock::time_point, std::shared_ptr<Flight>> waiting;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(driverMu_);
      for (auto& [at, flight] : toDriver_) waiting.emplace(at, std::move(flight));
      toDriver_.clear();
    }
    if (abort.stop_requested()) break;
    // No new request or wait after a stop: the waiting jobs are cut short.
    if (soft.stop_requested()) {
      for (auto& [at, flight] : waiting) End(flight->job);
      waiting.clear();
    }
    auto now = Clock::now();
    while (!waiting.empty() && waiting.begin()->first <= now) {
      std::shared_ptr<Flight> flight = std::move(waiting.begin()->second);
      waiting.erase(waiting.begin());
      if (flight->needsToken) {
        flight->needsToken = false;
        if (auto at = bucket_.Reserve(); at > now) {
          waiting.emplace(at, std::move(flight));
          continue;
        }
      }
      platform::ProgressMade();  // a fetch that retries is alive too
      flight->sentAt = Clock::now();
      multi_.Start(core_->exchange().CandlePageRequest(flight->path),
                   [this, flight](const platform::HttpRequest& request, platform::HttpOutcome outcome) {
                     Queue(Step{flight, true, request.url, std::move(outcome)});
                   });
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait);
    if (!waiting.empty())
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(waiting.begin()->first - Clock::now()),
                        std::chrono::milliseconds(0), wait);
    multi_.Poll(wait);
  }
  // Requests under way end as Cancelled, for the store threads.
  multi_.CancelAll();
  {
    std::lock_guard<std::mutex> lock(driverMu_);
    driverEnded_ = true;
    for (auto& [at, flight] : toDriver_) waiting.emplace(at, std::move(flight));
    toDriver_.clear();
  }
  for (auto& [at, flight] : waiting) End(flight->job);
}

void FetchWorkers::Serve() {
  for (;;) {
    Step step;
    {
      std::unique_lock<std::mutex> lock(mu_);
      stepReady_.wait(lock, [&] { return !steps_.empty() || closed_; });
      if (steps_.empty()) return;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    std::shared_ptr<Flight> keep = step.flight;  // for the catch, once handed on
    Flight& f = *keep;
    try {
      if (!step.fetched) {
        Show(f.job.job);
        f.path = f.job.job.CandlesPath();
        Println("restLink: ", f.path);
        if (soft_.stop_requested()) End(f.job);
        else Wait(std::move(step.flight), Clock::now());
      } else {
        Fetched(step);
      }
    } catch (const std::exception& e) {
      Println("task failed:", e.what());  // the job stays in the processing list
      End(f.job);
    }
  }
}

void FetchWorkers::Fetched(Step& step) {
  Flight& f = *step.flight;
  okex::CandleFetch page = core_->exchange().CandlePageOf(step.url, step.outcome);
  if (page.err.kind() == platform::ErrorKind::Cancelled) return End(f.job);
  FetchVerdict verdict = Judge(page, Clock::now() - f.sentAt);
  if (verdict == FetchVerdict::Retry) {
    auto wait = f.backoff.Next();
    Println("fetch retry in:", platform::Dur{wait}, f.job.job.InstId, f.job.job.Bar);
    if (soft_.stop_requested()) return End(f.job);
    f.needsToken = true;
    return Wait(std::move(step.flight), Clock::now() + wait);
  }
  FetchControl control{&bucket_, soft_.get_token(), abort_.get_token(), f.job.again};
  if (StorePage(f.job.job, page, store_, control)) Finish(f.job);
  End(f.job);
}

void FetchWorkers::End(const FetchJob& job) {
  std::lock_guard<std::mutex> lock(mu_);
  underWay_.erase(underWay_.find(job.entry));
  --busy_;
  core::TheMetrics().fetchesUnderWay.Set(static_cast<int64_t>(busy_));
  ++free_;
  // The consumer waits for a slot; Stop waits for busy_ to reach 0.
  slotFree_.notify_all();
}

// Leaves the processing list; a failed removal is tried again, since the
// job would otherwise come back at the next start.
void FetchWorkers::Finish(const FetchJob& job) {
  platform::Backoff backoff;
  std::stop_token soft = soft_.get_token();
  for (;;) {
    platform::Error err = queue_.Done(job.entry);
    if (!err) break;
    Println("lrem err:", err);
    if (!platform::SleepFor(soft, backoff.Next())) return;
  }
  core::TheMetrics().jobsFinished.Add();
  std::lock_guard<std::mutex> lock(mu_);
  ++finished_;
}

void FetchWorkers::Stop(Clock::time_point deadline) {
  soft_.request_stop();
  {
    std::unique_lock<std::mutex> lock(mu_);
    std::stop_token none;
    slotFree_.wait_until(lock, none, deadline, [&] { return busy_ == 0; });
  }
  abort_.request_stop();
  if (driver_.joinable()) driver_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  stepReady_.notify_all();
  stores_.clear();  // joins, once their work is done
}

std::multiset<std::string> FetchWorkers::UnderWay() const {
  std::lock_guard<std::mutex> lock(mu_);
  return underWay_;
}

uint64_t FetchWorkers::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

namespace {

// Jobs in the processing list that no worker has: moved by a take whose
// reply never came. The snapshot of the workers comes first, so a job that
// ends meanwhile is not taken for one.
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

}  // namespace

// A take that waits no longer than this lets the consumer go round, which
// shows it is alive while the queue is empty.
constexpr std::chrono::seconds kTakeWait{30};

void LoopSaveCandle(core::JobQueue& queue, FetchWorkers& workers, std::stop_token stop) {
  bool recovered = false;
  std::multiset<std::string> again;  // put back here, not yet taken again
  bool checkStrays = false;
  std::deque<std::string> strays;
  platform::Backoff refused;  // for answers Redis means, which no reconnect paces
  while (workers.AcquireSlot(stop)) {
    if (stop.stop_requested()) {
      workers.ReleaseSlot();
      return;
    }
    core::TheMetrics().consumerRounds.Add();
    core::TheMetrics().consumerLastRoundNanos.Set(std::chrono::steady_clock::now().time_since_epoch().count());
    platform::ProgressMade();
    // What an earlier run left under way goes first. Until that has been
    // done a failure of it counts as a failed pop.
    auto [entry, err] = std::pair<std::string, platform::Error>{};
    bool stray = false;
    if (!recovered) {
      std::vector<std::string> moved;
      std::tie(moved, err) = queue.PutBack();
      again.insert(moved.begin(), moved.end());
      core::TheMetrics().jobsPutBack.Add(moved.size());
      recovered = !err;
      if (recovered && !again.empty()) Println("restQueue jobs put back:", again.size());
    }
    if (!err && checkStrays) {
      std::tie(strays, err) = Strays(queue, workers);
      checkStrays = static_cast<bool>(err);
      if (!err && !strays.empty()) Println("restQueue jobs taken up again:", strays.size());
    }
    if (!err && !strays.empty()) {
      entry = std::move(strays.front());
      strays.pop_front();
      stray = true;
    } else if (!err) {
      // The client backs off between failed connects, so a dead server
      // does not turn this into a busy loop.
      std::optional<std::string> taken;
      std::tie(taken, err) = queue.Take(kTakeWait);
      checkStrays = err && err.kind() != platform::ErrorKind::Cancelled;
      if (!err && !taken) {
        workers.ReleaseSlot();  // nothing came: round again
        continue;
      }
      if (taken) entry = std::move(*taken);
    }
    if (err) {
      workers.ReleaseSlot();
      if (stop.stop_requested()) return;
      Println("brpop err:", err);
      // A lost connection is paced by the client's reconnects; an error
      // reply (a wrong type, a server without BLMOVE, a full or read-only
      // one) comes back at once.
      bool replied = err.kind() == platform::ErrorKind::ServerReply || err.kind() == platform::ErrorKind::Unavailable;
      if (replied && !platform::SleepFor(stop, refused.Next())) return;
      continue;
    }
    refused = {};
    core::TheMetrics().jobsTaken.Add();
    core::RestQueue job = core::DecodeRestQueue(entry);
    bool wasUnderWay = stray;
    if (auto it = again.find(entry); it != again.end()) {
      again.erase(it);
      wasUnderWay = true;
    }
    Println("before: ", job.InstId);

    std::optional<std::string> fetched = core::FetchedInstId(job.InstId);
    if (!fetched) {
      (void)queue.Done(entry);  // if this fails the job comes back and is dropped again
      core::TheMetrics().jobsFinished.Add();
      workers.ReleaseSlot();
      continue;
    }
    job.InstId = std::move(*fetched);
    Println("after: ", job.InstId);
    workers.Run({std::move(entry), std::move(job), wasUnderWay});
  }
}

}  // namespace app
