// The workers: one driver thread keeps every request on one multi handle,
// a few store threads read the answers and store the pages.
#include "app/fetch_workers.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>

#include "core/metrics.h"
#include "platform/service.h"
#include "platform/task.h"
#include "platform/text.h"

namespace app {

using platform::Println;

namespace {

// Enough to store pages as fast as Redis takes them; the slots only wait
// on the exchange, in the driver.
constexpr size_t kStoreThreads = 8;
// The driver looks round at least this often.
constexpr auto kLongestWait = std::chrono::seconds(60);

}  // namespace

FetchWorkers::FetchWorkers(std::shared_ptr<const core::Core> core, std::shared_ptr<const okex::Client> exchange,
                           core::JobQueue& queue, size_t inflight, double candlesPerSecond)
    : core_(std::move(core)),
      exchange_(std::move(exchange)),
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
      multi_.Start(exchange_->CandlePageRequest(flight->path),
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
        f.path = okex::CandlesPath(f.job.job);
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
  okex::CandleFetch page = exchange_->CandlePageOf(step.url, step.outcome);
  if (page.answer == okex::CandleAnswer::Cancelled) return End(f.job);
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

}  // namespace app
