#pragma once
// What the road's two peers can take, measured with plain clients on the
// same data the daemon handled: the candle store straight into Redis with
// hiredis, and the posts straight into the collector double with libcurl.
#include <cstddef>
#include <string>
#include <vector>

#include "road_data.h"

namespace bench {

struct RateRun {
  size_t candles = 0;
  double seconds = 0;
  size_t errors = 0;  // error replies or failed posts
  std::string firstError;
  double rate() const { return seconds > 0 ? static_cast<double>(candles) / seconds : 0; }
};

// Every page's commands, one command per round trip, over `connections`
// connections (page i on connection i mod connections).
RateRun StoreUnpipelined(const std::string& host, int port, const std::vector<PageWork>& pages, int connections);
// The same with one page's commands per round trip.
RateRun StorePipelined(const std::string& host, int port, const std::vector<PageWork>& pages, int connections);
// Every record posted to http://<address>/brisol.log.candle.1m from
// `threads` threads, each reusing one handle and so one connection.
RateRun PostKeepAlive(const std::string& address, const std::vector<PageWork>& pages, int threads);

}  // namespace bench
