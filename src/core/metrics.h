#pragma once
// What the collector counts as it runs, for the metrics endpoint. Bumped
// where the work happens; read only when scraped.
#include "platform/metrics.h"

namespace core {

struct Metrics {
  // Jobs from the queue.
  platform::Counter jobsTaken, jobsFinished, jobsRetried, jobsGivenUp, jobsPutBack;
  // Candle requests by how they ended.
  platform::Counter requestsOk, requestsRateLimited, requestsOtherCode, requestsTransport, requestsTimeout;
  platform::LatencyHistogram requestSeconds;
  // Candle rows given to the store, of either origin (a fetched page or a
  // live push): stored, rejected by the price check, passed over as unreadable.
  platform::Counter candlesStored, candlesRejected, candlesPassedOver;
  // Candle keys written, by the origin of their rows.
  platform::Counter candlesStoredRest, candlesStoredWs;
  // The live road: its connection, the messages it read by kind, the
  // connection attempts after the first, the gap jobs it pushed, and the
  // time from a push's arrival to its candle's key in Redis.
  platform::Gauge liveConnected;
  platform::Counter liveMessagesPush, liveMessagesEvent, liveMessagesPong, liveMessagesBad;
  platform::Counter liveReconnects, liveGapJobs;
  platform::Gauge liveChannels;  // channels subscribed on the open connection
  platform::LatencyHistogram liveStoreSeconds;
  // Ticker polls (failed: no snapshot in the answer) and the tickers they
  // published.
  platform::Counter tickerPollsOk, tickerPollsFailed, tickersPublished;
  platform::Gauge fetchesUnderWay;
  platform::Counter consumerRounds;
  // 1 while the last read of the watch list found it empty.
  platform::Gauge watchListEmpty;
  // Completeness audit rounds run here, and the repair jobs they queued.
  platform::Counter auditRounds, repairJobs;
  platform::Gauge consumerLastRoundNanos;  // steady clock; 0: none yet
};

// The process's one set.
Metrics& TheMetrics();

}  // namespace core
