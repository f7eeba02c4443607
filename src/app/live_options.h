#pragma once
// What the live road is given: its timing and limits, the transport it runs
// over and its options. Its connections, feed and gap filler read them too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/live_record.h"
#include "platform/steady_clock.h"
#include "platform/ws_session.h"

namespace app {

// The road's timing and limits; tests shorten them, nothing else does.
struct LiveTiming {
  std::chrono::milliseconds pingAfter{25000};    // silence before "ping"
  std::chrono::milliseconds pongWithin{5000};    // then silence before the drop
  std::chrono::milliseconds backoffFirst{1000};  // the first wait after a drop
  std::chrono::milliseconds backoffMost{30000};  // doubling up to this
  std::chrono::milliseconds goodAfter{60000};    // a connection this old resets the back-off
  std::chrono::milliseconds setEvery{60000};     // the watched set is read again
  // On an upgrade notice the old connection closes once the new one has
  // answered its subscriptions, or after this at most.
  std::chrono::milliseconds switchWithin{10000};
  size_t opsPerHour = 480;     // subscribe and unsubscribe requests per connection
  size_t attemptsPerSecond = 3;  // connection attempts
};

// What the road runs over: platform::WsLoop (WsLoopTransport, in its own
// file so that builds without the session's library still link the road)
// but in tests.
class LiveTransport {
 public:
  virtual ~LiveTransport() = default;
  virtual std::shared_ptr<platform::WsConnection> Open(platform::WsOptions options, platform::WsHandlers handlers) = 0;
  virtual void RunFor(std::chrono::milliseconds most) = 0;
  virtual void Wake() = 0;  // from any thread
};
std::unique_ptr<LiveTransport> WsLoopTransport();

struct LiveOptions {
  platform::WsOptions ws;         // the business endpoint and its trust
  std::vector<std::string> bars;  // the schedule's bars, one channel each
  LiveTiming timing = {};
  std::function<int64_t()> unixMillis = {};  // empty: the system clock
  // Every timer of the road reads this; tests step one by hand.
  std::shared_ptr<const platform::SteadyClock> clock = platform::RealSteadyClock();
  std::shared_ptr<LiveRecord> record;  // told every closed candle stored; may be null
};

}  // namespace app
