#pragma once
// The log collector for the road benchmarks: a Fluent Bit HTTP input that
// takes POST /<tag> with a JSON object, or an array of objects (a record
// each), as body and answers 201 at once. It reads every body through a full
// JSON parse and counts candle records (tag brisol.log.candle.<bar>) apart
// from everything else; a post that is neither, or not a POST with a JSON
// content type, is answered 400 and counted as bad.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "http_server.h"

namespace bench {

class FastCollector {
 public:
  FastCollector();
  std::string Address() const;  // "127.0.0.1:PORT"

  // Forgets the counts; the candle post that makes count is timed.
  void Reset(size_t expectedCandles);
  size_t candles() const { return candles_.load(); }
  size_t others() const { return others_.load(); }
  size_t posts() const { return posts_.load(); }  // taken, of records of any tag
  size_t bad() const { return bad_.load(); }
  std::string firstBad() const;
  size_t connections() const { return server_.accepted(); }
  // When the expected candle post arrived; the epoch until then.
  std::chrono::steady_clock::time_point reachedAt() const;

  // The body check alone: one JSON object and nothing after it.
  static bool IsJsonObject(std::string_view body);
  // The records of a body: 1 for an object, the count of a non-empty array
  // of objects, 0 for anything else.
  static size_t RecordsIn(std::string_view body);

 private:
  void Handle(const HttpRequestView& req, std::string& out);

  std::atomic<size_t> candles_{0}, others_{0}, bad_{0}, posts_{0};
  std::atomic<size_t> expected_{0};
  std::atomic<std::chrono::steady_clock::rep> reachedAt_{0};
  mutable std::mutex mu_;
  std::string firstBad_;
  HttpServer server_;  // last: its threads use the members above
};

}  // namespace bench
