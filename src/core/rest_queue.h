#pragma once
// A candle-fetch job: the entry format of the Redis list "restQueue".
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/pacing.h"

namespace core {

struct Core;

// What paces and stops the fetches of a job.
struct FetchControl {
  platform::TokenBucket* bucket = nullptr;  // every candle request takes a token
  std::stop_token stop;                      // no new request or wait
  std::stop_token abort;                     // cut a request under way short
  // The job was under way before (a crash, a stop): its page may be partly
  // stored, so rows already marked still get their index member.
  bool again = false;
};

struct RestQueue {
  std::string InstId;
  std::string Bar;
  int64_t After = 0;   // Unix ms; sent when above 0
  int64_t Before = 0;  // Unix ms; sent when above 0
  std::string Limit;   // sent when not empty
  std::chrono::nanoseconds Duration{0};  // carried along, no effect
  bool WithWs = false;                   // carried along, no effect

  // Prints the job.
  void Show(const Core& core) const;
  // Fetches the job's page of candles and stores it, trying again after a
  // growing wait while the failure may pass (a rate limit, a time-out, a
  // lost connection, a 5xx answer, Redis away). True once the job is done
  // for good, stored or given up; false when a stop cut it short.
  bool Save(const Core& core, const FetchControl& control = {}) const;
  // The candle request path of the job.
  std::string CandlesPath() const;
};

// The written form: the seven members in field order, no white space.
std::string RestQueueJson(const RestQueue& job);
// The read form: members matched ignoring letter case; anything missing,
// null, of the wrong kind or not fitting stays zero, and an entry that is
// not JSON gives a job of zeros. Nothing is reported.
RestQueue DecodeRestQueue(const std::string& entry);

}  // namespace core
