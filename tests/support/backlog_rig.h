#pragma once
// The real daemon against a real Redis and the two doubles, with a backlog
// of jobs, one instrument each, so every job's candles can be checked.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/proc_stats.h"
#include "support/redis_server.h"

namespace testsupport {

class BacklogRig {
 public:
  static constexpr int kRows = 3;  // candles per page unless told
  static constexpr const char* kProcessing = "restQueue|processing|rig";

  explicit BacklogRig(bool persistentRedis = false, int rows = kRows);
  ~BacklogRig();

  // Starts (or starts again) the daemon with the rig's environment plus extra.
  void StartDaemon(const std::map<std::string, std::string>& extra = {},
                   const std::string& binary = COLLECTOR_BINARY);
  Daemon& daemon() { return *daemon_; }
  int rows() const { return rows_; }
  ProcSampler& sampler() { return *sampler_; }

  // Jobs first..first+count-1, one instrument each ("J0007-USDT"), bar 1m.
  void Push(int first, int count);
  static std::string InstId(int job);
  static std::string Entry(int job);

  // A configuration directory for another daemon on the rig's doubles.
  std::unique_ptr<TempDir> OtherDir() const;

  // Jobs whose every candle is stored, index included (-1 while Redis is away).
  long StoredJobs();
  // Whether job's page is wholly stored.
  bool Stored(int job);
  long Llen(const std::string& key);
  // Waits (bounded) until stored reaches count; false on time-out.
  bool WaitStored(long count, std::chrono::seconds timeout);
  // Distinct candle records the collector accepted.
  size_t PostedCandles() const;

  RedisServer redis;
  FakeExchange exchange;
  FakeCollector collector;
  TempDir dir;

 private:
  int rows_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<ProcSampler> sampler_;
};

}  // namespace testsupport
