#pragma once
// The live road's candle feed: which channels are wanted (the watched
// instruments times the bars, less those refused) and which each
// connection asked for; the subscribe answers and refusals; the pushes,
// checked row by row; and the closed candles, stored together in one page.
// Runs on the road's one thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/live_connections.h"
#include "app/live_gaps.h"
#include "app/live_options.h"
#include "core/candle_store.h"
#include "core/core.h"
#include "okex/ws_message.h"

namespace app {

class LiveFeed {
 public:
  using TimePoint = platform::SteadyClock::time_point;

  LiveFeed(std::shared_ptr<const core::Core> core, const LiveOptions& options, LiveConnections& conns,
           LiveGaps& gaps, LiveTransport& transport);

  // Reads the watched set again; a change lets refused channels be asked again.
  void ReadSet();
  // Subscribes a connection just opened to every wanted channel; the number asked.
  size_t Subscribe(uint64_t id, TimePoint now);
  // Brings a connection's subscriptions to the wanted set.
  void Deltas(uint64_t id, TimePoint now);
  // A connection ended: its subscriptions with it.
  void Forget(uint64_t id) { subs_.erase(id); }
  // Whether connection id has an answer to every subscription it asked for.
  bool Answered(uint64_t id) const;
  // Its channels asked and answered.
  size_t Subscribed(uint64_t id) const;

  void OnSubscribed(uint64_t id, const okex::WsArg& arg);
  void OnError(uint64_t id, const okex::WsMessage& error);
  void OnPush(uint64_t id, const okex::WsMessage& push, TimePoint arrival);

  // When the closed candles read wait no longer; bound when none wait.
  TimePoint StoreDue(TimePoint bound) const;
  // Stores them when they have waited long enough, or are many enough.
  void StoreIfDue(TimePoint now);
  // Stores the closed candles read, in one page.
  void StoreClosed();

 private:
  struct Subs {
    std::set<okex::WsArg> asked;    // subscribed, or asked for
    std::set<okex::WsArg> waiting;  // asked, no answer yet
  };
  struct Pair {
    int64_t stored = 0;  // the newest closed candle this road stored
    int64_t queued = 0;  // the newest closed candle waiting for the next store; 0: none
  };
  // A closed candle read and not yet stored.
  struct Closed {
    okex::WsArg arg;
    std::string bar;
    int64_t ts = 0;
    TimePoint arrival;
  };

  std::set<okex::WsArg> Wanted() const;
  std::string BarOf(const std::string& channel) const;
  // Sends the requests for args, as far as the hour's budget allows; the
  // args sent are returned.
  std::vector<okex::WsArg> Request(uint64_t id, const char* op, const std::vector<okex::WsArg>& args,
                                   TimePoint now);
  // One row of a push to a channel asked for.
  void TakeRow(const okex::WsArg& arg, const std::string& bar, const okex::CandleRow& row, TimePoint arrival);
  // Whether a closed candle at ts is to be queued for the store.
  bool ToStore(const okex::WsArg& arg, const std::string& bar, int64_t ts);
  void Queue(const okex::WsArg& arg, const std::string& bar, const okex::CandleRow& row, int64_t ts,
             TimePoint arrival);

  std::shared_ptr<const core::Core> core_;
  const LiveOptions& options_;
  LiveConnections& conns_;
  LiveGaps& gaps_;
  LiveTransport& transport_;
  core::CandleStore store_;

  std::vector<std::string> members_;  // the watched instruments
  std::set<okex::WsArg> refused_;     // not asked again until members_ changes
  std::map<uint64_t, Subs> subs_;
  std::map<okex::WsArg, Pair> pairs_;
  // Closed candles read and not yet stored: those that arrive together go
  // to Redis in one page, so a burst costs a few round trips, not a few per
  // candle.
  std::vector<core::CandleStore::Item> closedRows_;
  std::vector<Closed> closed_;
  TimePoint firstClosed_;
};

}  // namespace app
