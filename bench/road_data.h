#pragma once
// The backlog the road benchmarks run: jobs of one instrument each, bar 1m,
// with a limit and an "after" that the exchange double checks, and what
// each job must turn into: the exchange's page, the four store commands per
// candle and the collector record per candle, all made before any clock.
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr int kRowsPerPage = 100;
constexpr const char* kBar = "1m";

struct BenchJob {
  std::string instId;  // "J00007-USDT"
  int64_t after = 0;   // Unix ms: the page holds the 100 minutes before it
  std::string entry;   // the queue entry as a producer pushes it
};

// Jobs 0..count-1.
std::vector<BenchJob> MakeJobs(int count);

// The exchange's answer body for a job: kRowsPerPage rows, newest first.
std::string PageBody(const BenchJob& job);

// What the daemon derives from one page.
struct PageWork {
  // The candle, refer and index commands of every row in RESP, in the
  // daemon's order (SET, GETSET, EXPIRE, ZADD), back to back.
  std::string commands;
  std::vector<uint32_t> commandEnds;  // end offset of each command in `commands`
  std::vector<std::string> records;   // the collector record of each row
};

// Built through the collector's own decoding and record code, so the bodies
// and values are the ones the daemon produces.
PageWork MakePageWork(const BenchJob& job);

// The key of the instrument's index ("candle1m|<instId>|sortedSet").
std::string IndexKey(const BenchJob& job);
// The key and stored value of a page's first row, for spot checks.
std::string FirstCandleKey(const BenchJob& job);

// The lifetime of a 1m candle, in seconds.
int64_t CandleLifetimeSeconds();

}  // namespace bench
