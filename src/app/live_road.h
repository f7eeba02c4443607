#pragma once
// The live road: closed candles over the exchange's WebSocket as they
// close, stored through the same candle store as REST pages, with every gap
// a dropped connection leaves filled by REST jobs on the job list.
//
// One thread runs it all: the transport's RunFor drives every handler, and
// the same thread reads the watched set, keeps the connection alive, waits
// out the back-off and pushes the gap jobs. Nothing here is shared with
// another thread but the stop (which wakes RunFor) and the record of what
// it stored (which locks). The road owns and wires three pieces: the
// connections, the candle feed and the gap filler.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/live_connections.h"
#include "app/live_feed.h"
#include "app/live_gaps.h"
#include "app/live_options.h"
#include "app/live_record.h"
#include "core/core.h"
#include "okex/ws_message.h"

namespace app {

// The endpoint the road connects to: COLLECTOR_WS_URL, else the configured
// public URL made the business one; empty when there is neither.
std::string LiveUrl(const core::Core& core);

class LiveRoad {
 public:
  // Candles go through the context's Redis client and forwarder hand-off.
  LiveRoad(std::shared_ptr<const core::Core> core, LiveOptions options, std::unique_ptr<LiveTransport> transport);
  ~LiveRoad();
  LiveRoad(const LiveRoad&) = delete;
  LiveRoad& operator=(const LiveRoad&) = delete;

  // Until a stop; then closes every connection (a close frame) within the
  // transport's close timeout and returns.
  void Run(std::stop_token stop);

 private:
  using TimePoint = platform::SteadyClock::time_point;
  LiveConnections::Hooks Hooks();
  // Reads the watched set when it is due, and brings the connections to it.
  void FollowSet(TimePoint now);
  void OnMessage(uint64_t id, std::string_view text, TimePoint arrival);
  void OnEvent(uint64_t id, const okex::WsMessage& m);

  std::shared_ptr<const core::Core> core_;
  LiveOptions options_;
  std::unique_ptr<LiveTransport> transport_;
  LiveGaps gaps_;
  LiveConnections conns_;
  LiveFeed feed_;
  TimePoint nextSetRead_;
};

}  // namespace app
