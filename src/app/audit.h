#pragma once
// The completeness audit on the collector that runs the schedule: every
// interval, for each followed pair and bar, which closed bars Redis holds
// final, forming or not at all; repair jobs for the rest; one line when a
// series stays incomplete and one when it is whole again; and the round's
// document under names::kAuditKey for every collector's pages.
//
// Its own thread; Redis is read a few pipelined round trips per round, not
// a command per candle, and nothing here waits on the consumer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/audit_view.h"  // the pages' reading of the document a round writes
#include "app/live_record.h"
#include "core/candle_audit.h"
#include "core/core.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace app {

struct AuditOptions {
  std::string instance;
  std::vector<std::string> bars;  // in schedule order
  core::AuditParams params;
  std::function<int64_t()> unixMillis = {};  // empty: the system clock
  // Whether the exchange answered any request since the steady-clock nanos
  // given; empty: the exchange client's own record.
  std::function<bool(int64_t)> answeredSince = {};
  std::shared_ptr<const LiveRecord> live;  // null: no live road
};

// The options a collector's settings give.
AuditOptions AuditOptionsFor(const core::Settings& settings, std::vector<std::string> bars,
                             std::shared_ptr<const LiveRecord> live);

class Audit {
 public:
  Audit(std::shared_ptr<const core::Core> core, AuditOptions options);

  // One round over the followed set: the first four of the five watch-list
  // members the scan loops read.
  platform::Error Round();
  // One round over the pairs given, in that order.
  platform::Error RoundFor(const std::vector<std::string>& pairs);
  // A round every interval, the first one interval after the start, until
  // a stop. A failed round is told once, until its error changes.
  void Run(std::stop_token stop);

  const core::AuditBook& book() const { return book_; }
  const std::string& document() const { return document_; }

 private:
  int64_t Now() const;
  // Of the entries given, those neither on the queue nor in any processing list.
  [[nodiscard]] std::pair<std::set<std::string>, platform::Error> Done(const std::vector<std::string>& entries);
  // Reads a chunk's grids, then the states of their bars.
  [[nodiscard]] platform::Error Observe(std::vector<core::SeriesObservation>& chunk, int64_t now);
  [[nodiscard]] platform::Error ReadGrids(std::vector<core::SeriesObservation>& chunk, int64_t now);
  [[nodiscard]] platform::Error ReadStates(std::vector<core::SeriesObservation>& chunk);
  // Every series observed, a chunk at a time.
  [[nodiscard]] platform::Error ObserveAll(std::vector<core::SeriesObservation>& observed, int64_t now);
  // The round's repair jobs onto the queue; the book learns which went.
  void QueueRepairs();

  std::shared_ptr<const core::Core> core_;
  std::shared_ptr<platform::RedisClient> redis_;
  AuditOptions options_;
  core::AuditBook book_;
  std::string document_;
  std::stop_token stop_;  // Run's, so that a long look over the keyspace ends on a stop
};

}  // namespace app
