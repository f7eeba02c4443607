#pragma once
// The fetch-and-store step of one candle job: the page fetched, judged,
// retried while the failure may pass, and stored.
#include <chrono>
#include <stop_token>

#include "core/candle_store.h"
#include "core/rest_queue.h"
#include "okex/client.h"
#include "platform/pacing.h"

namespace app {

// What paces and stops the fetches of a job.
struct FetchControl {
  platform::TokenBucket* bucket = nullptr;  // every candle request takes a token
  std::stop_token stop;                      // no new request or wait
  std::stop_token abort;                     // cut a request under way short
  // The job was under way before (a crash, a stop): its page may be partly
  // stored, so rows already marked still get their index member.
  bool again = false;
};

// Prints the job.
void Show(const core::RestQueue& job);
// Fetches the job's page of candles and stores it, trying again after a
// growing wait while the failure may pass (a rate limit, a time-out, a
// lost connection, a 5xx answer, Redis away). True once the job is done
// for good, stored or given up; false when a stop cut it short.
bool Save(const core::RestQueue& job, const okex::Client& exchange, const core::CandleStore& store,
          const FetchControl& control = {});

// How the answer to one candle request ends its try: the page to store,
// another try (printed, counted), or the job done without a page.
enum class FetchVerdict { Store, Retry, GiveUp };
FetchVerdict Judge(const okex::CandleFetch& f, std::chrono::nanoseconds took);
// The store of a fetched page (the job's verdict was Store or GiveUp), with
// its retries while Redis is away. True once done for good, false when a
// stop cut it short.
bool StorePage(const core::RestQueue& job, const okex::CandleFetch& f, const core::CandleStore& store,
               const FetchControl& control);

}  // namespace app
