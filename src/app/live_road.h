#pragma once
// The live road: closed candles over the exchange's WebSocket as they
// close, stored through the same candle store as REST pages, with every gap
// a dropped connection leaves filled by REST jobs on "restQueue".
//
// One thread runs it all: the transport's RunFor drives every handler, and
// the same thread reads the watched set, keeps the connection alive, waits
// out the back-off and pushes the gap jobs. Nothing here is shared with
// another thread but the stop (which wakes RunFor) and the record of what
// it stored (which locks).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/live_record.h"
#include "core/candle_store.h"
#include "core/core.h"
#include "okex/ws_message.h"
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

// What the road runs over: platform::WsLoop (WsLoopTransport, in its own file
// so that builds without the session's library still link the road) but in
// tests.
class LiveTransport {
 public:
  virtual ~LiveTransport() = default;
  virtual std::shared_ptr<platform::WsConnection> Open(platform::WsOptions options, platform::WsHandlers handlers) = 0;
  virtual void RunFor(std::chrono::milliseconds most) = 0;
  virtual void Wake() = 0;  // from any thread
};
std::unique_ptr<LiveTransport> WsLoopTransport();

struct LiveOptions {
  platform::WsOptions ws;             // the business endpoint and its trust
  std::vector<std::string> bars;  // the schedule's bars, one channel each
  LiveTiming timing = {};
  std::function<int64_t()> unixMillis = {};  // empty: the system clock
  std::shared_ptr<LiveRecord> record;        // told every closed candle stored; may be null
};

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
  using Clock = std::chrono::steady_clock;
  struct Pair {
    int64_t stored = 0;   // the newest closed candle this road stored
    int64_t queued = 0;   // the newest closed candle waiting for the next store; 0: none
    int64_t covered = 0;  // the newest bar stored or asked for by a job; 0: not known yet
  };
  struct Conn {
    std::shared_ptr<platform::WsConnection> ws;
    bool open = false;
    Clock::time_point openedAt, lastMessage, pingAt;
    bool pingSent = false;
    std::string dropReason;  // why this side cut it
    std::set<okex::WsArg> asked;    // subscribed, or asked for
    std::set<okex::WsArg> waiting;  // asked, no answer yet
    std::deque<Clock::time_point> ops;
  };

  void ReadSet();
  std::set<okex::WsArg> Wanted() const;
  // A new connection's id; 0 when the attempt has to wait for the limit.
  uint64_t Connect(Clock::time_point now);
  void OnOpen(uint64_t id);
  void OnMessage(uint64_t id, std::string_view text, Clock::time_point arrival);
  void OnClosed(uint64_t id, const platform::Error& reason);
  void OnEvent(uint64_t id, Conn& conn, const okex::WsMessage& m);
  void OnPush(Conn& conn, const okex::WsMessage& m, Clock::time_point arrival);
  // Sends the requests for args, as far as the hour's budget allows; the
  // args sent are returned.
  std::vector<okex::WsArg> Request(Conn& conn, const char* op, const std::vector<okex::WsArg>& args,
                                   Clock::time_point now);
  void Deltas(Conn& conn, Clock::time_point now);
  void KeepAlive(Clock::time_point now);
  void FillAfterSubscribe(const okex::WsArg& arg);
  // Jobs for the bars in (before, after), both exclusive; aligned: one of the
  // bounds is a bar's open time.
  void PushJobs(const okex::WsArg& arg, const std::string& bar, int64_t before, int64_t after, bool aligned);
  // Whether a closed candle older than the newest known is still to be
  // stored: its key absent or holding a forming row.
  bool Lacking(const okex::WsArg& arg, const std::string& bar, int64_t ts) const;
  // The newest member's time of the pair's index; 0 for none, nullopt when
  // Redis did not answer.
  std::optional<int64_t> NewestStored(const okex::WsArg& arg) const;
  int64_t Now() const;
  std::string BarOf(const std::string& channel) const;
  void Shutdown();

  std::shared_ptr<const core::Core> core_;
  LiveOptions options_;
  std::unique_ptr<LiveTransport> transport_;
  core::CandleStore store_;

  std::vector<std::string> members_;      // the watched instruments
  std::set<okex::WsArg> refused_;         // not asked again until members_ changes
  std::map<okex::WsArg, Pair> pairs_;
  std::map<uint64_t, Conn> conns_;
  uint64_t nextId_ = 1, primary_ = 0, replacement_ = 0;
  Clock::time_point switchBy_;
  bool wantReplacement_ = false;  // an upgrade notice came
  bool everConnected_ = false;
  bool stopping_ = false;
  // Closed candles read and not yet stored: those that arrive together go
  // to Redis in one page, so a burst costs a few round trips, not a few per
  // candle.
  struct Closed {
    okex::WsArg arg;
    std::string bar;
    int64_t ts = 0;
    Clock::time_point arrival;
  };
  std::vector<core::CandleStore::Item> closedRows_;
  std::vector<Closed> closed_;
  Clock::time_point firstClosed_;
  void StoreClosed();
  // Connections ended in a handler, let go after the handler returned.
  std::vector<std::shared_ptr<platform::WsConnection>> graveyard_;
  std::chrono::milliseconds backoff_;
  Clock::time_point nextAttempt_, nextSetRead_;
  std::deque<Clock::time_point> attempts_;
  std::mt19937_64 jitter_;
};

}  // namespace app
