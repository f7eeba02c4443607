#pragma once
// The exchange for the road benchmarks: every candle answer is made before
// the clock starts, and a request costs a lookup. Each candle request is
// still checked the way the daemon must send it: the path, and exactly the
// parameters instId, bar, limit and after of its job (no before, nothing
// else). The start-up clock probe and the minute ticker poll get empty
// successful answers, unchecked: they are not on the road.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http_server.h"
#include "road_data.h"

namespace bench {

class FastExchange {
 public:
  static constexpr const char* kCandlesPath = "/api/v5/market/candles";

  FastExchange();
  std::string BaseUrl() const;

  // The jobs whose pages are served from now on; call with no fetch under way.
  void Load(const std::vector<BenchJob>& jobs);

  struct Counts {
    size_t served = 0;    // candle pages answered 200
    size_t rejected = 0;  // failed a check; answered 400 or 404
    size_t other = 0;     // clock probe and ticker polls
    std::string firstReject;  // why the first rejected request was
    size_t connections = 0;   // accepted since the start
  };
  Counts counts() const;
  // Forgets the counts and arrival times (not the connection count).
  void Reset();
  // The most candle requests that arrived within any window.
  size_t MaxArrivalsWithin(std::chrono::milliseconds window) const;

  // The check of one candle request target against the loaded pages: the
  // page's whole response, or nullptr with why in reason.
  const std::string* Check(std::string_view target, std::string& reason) const;

 private:
  struct Page {
    int64_t after = 0;
    std::string response;  // status line to body
  };
  void Handle(const HttpRequestView& req, std::string& out);

  mutable std::mutex mu_;
  std::shared_ptr<const std::unordered_map<std::string, Page>> pages_;
  Counts counts_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  HttpServer server_;  // last: its threads use the members above
};

}  // namespace bench
