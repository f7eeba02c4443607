/*
 * Takes one candle job from request to stored page. Save requests and asks Judge until the verdict
 * is no longer Retry, then gives the last answer to StorePage, which repeats the store while Redis
 * fails. Judge and StorePage keep no job state between calls, so the fetch workers call them
 * directly and do the request waits on their own driver.
 */
#include "app/fetch_job.h"

#include "core/metrics.h"
#include "platform/service.h"
#include "platform/task.h"
#include "platform/text.h"

namespace app {

using okex::CandleAnswer;
using platform::Println;

void Show(const core::RestQueue& job) { Println("restQueue:", job.InstId, job.Bar, job.Limit); }

namespace {

// Why a fetch is worth another try, printed; false when it is not.
bool Transient(const okex::CandleFetch& f) {
  switch (f.answer) {
    case CandleAnswer::Timeout:
    case CandleAnswer::Transport: Println("cr.v5PublicInvoke err:", f.err); return true;
    case CandleAnswer::RateLimited:
      Println("cr.v5PublicInvoke rate limited:", f.status, f.page ? f.page->Code : std::string());
      return true;
    case CandleAnswer::ServerError: Println("cr.v5PublicInvoke err: HTTP", f.status); return true;
    default: return false;
  }
}

void CountRequest(CandleAnswer answer, std::chrono::nanoseconds took) {
  core::Metrics& m = core::TheMetrics();
  m.requestSeconds.Observe(took);
  switch (answer) {
    case CandleAnswer::Ok: m.requestsOk.Add(); break;
    case CandleAnswer::RateLimited: m.requestsRateLimited.Add(); break;
    case CandleAnswer::ServerError:
    // A 5xx shares this counter with other codes, yet Transient still has it retried.
    case CandleAnswer::OtherCode: m.requestsOtherCode.Add(); break;
    case CandleAnswer::Transport: m.requestsTransport.Add(); break;
    case CandleAnswer::Timeout: m.requestsTimeout.Add(); break;
    case CandleAnswer::Cancelled: break;  // stopping: not an answer
  }
}

}  // namespace

FetchVerdict Judge(const okex::CandleFetch& f, std::chrono::nanoseconds took) {
  CountRequest(f.answer, took);
  if (Transient(f)) {
    core::TheMetrics().jobsRetried.Add();
    return FetchVerdict::Retry;
  }
  // Reached only by answers not worth another try; one with neither error nor page is given up
  // too.
  return f.err || !f.page ? FetchVerdict::GiveUp : FetchVerdict::Store;
}

bool StorePage(const core::RestQueue& job, const okex::CandleFetch& f, const core::CandleStore& store,
               const FetchControl& control) {
  if (f.err || !f.page) {
    Println("cr.v5PublicInvoke err:", f.err);
    // Given up still returns true: the workers then remove the entry from the processing list, so
    // it does not come back.
    core::TheMetrics().jobsGivenUp.Add();
    return true;
  }
  Println("cr.v5PublicInvoke result count:", f.page->Data.size());

  platform::Backoff backoff;
  core::StoreState state{.again = control.again, .abort = control.abort};
  for (;;) {
    store.SaveCandle(job.InstId, job.Bar, f.page->Data, core::kFromRest, &state);
    // Tested before redisFailed, so a store cut short by abort ends unfinished instead of being
    // retried.
    if (state.cut) return false;
    if (!state.redisFailed) return true;
    core::TheMetrics().jobsRetried.Add();
    auto wait = backoff.Next();
    Println("store retry in:", platform::Dur{wait}, job.InstId, job.Bar);
    if (!platform::SleepFor(control.stop, wait)) return false;
    // The failed try may have marked some rows before Redis went away; again makes the next one
    // still write their index members.
    state = core::StoreState{.again = true, .abort = control.abort};
  }
}

bool Save(const core::RestQueue& job, const okex::Client& exchange, const core::CandleStore& store,
          const FetchControl& control) {
  std::string path = okex::CandlesPath(job);
  Println("restLink: ", path);
  platform::Backoff backoff;
  okex::CandleFetch f;
  for (;;) {
    // Inside the loop, so a retry pays for its own token; a null bucket means no pacing.
    if (control.bucket && !control.bucket->Take(control.stop)) return false;
    if (control.stop.stop_requested()) return false;
    platform::ProgressMade();  // a fetch that retries is alive too
    auto sentAt = std::chrono::steady_clock::now();
    f = exchange.FetchCandlePage(path, control.abort);
    // Must come before Judge: a cancelled request could otherwise be given up and reported as
    // done.
    if (f.answer == CandleAnswer::Cancelled) return false;
    if (Judge(f, std::chrono::steady_clock::now() - sentAt) != FetchVerdict::Retry) break;
    auto wait = backoff.Next();
    Println("fetch retry in:", platform::Dur{wait}, job.InstId, job.Bar);
    if (!platform::SleepFor(control.stop, wait)) return false;
  }
  return StorePage(job, f, store, control);
}

}  // namespace app
