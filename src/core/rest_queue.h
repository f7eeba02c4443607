#pragma once
// A candle-fetch job, a plain value: its JSON form is the entry format of
// the Redis list "restQueue".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace core {

struct RestQueue {
  std::string InstId;
  std::string Bar;
  int64_t After = 0;   // Unix ms; sent when above 0
  int64_t Before = 0;  // Unix ms; sent when above 0
  std::string Limit;   // sent when not empty
  std::chrono::nanoseconds Duration{0};  // carried along, no effect
  bool WithWs = false;                   // carried along, no effect
};

// The instrument the consumer fetches for a job's InstId: "X|position"
// stands for X-USDT, and an id whose first "|" part is USDT is fetched for
// nothing (none). Every other id is fetched as it is.
std::optional<std::string> FetchedInstId(const std::string& instId);

// The written form: the seven members in field order, no white space.
std::string RestQueueJson(const RestQueue& job);
// The read form: members matched ignoring letter case; anything missing,
// null, of the wrong kind or not fitting stays zero, and an entry that is
// not JSON gives a job of zeros. Nothing is reported.
RestQueue DecodeRestQueue(const std::string& entry);

}  // namespace core
