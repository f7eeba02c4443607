#pragma once
// The live road's connections: the primary and, after an upgrade notice, a
// replacement that takes over once its subscriptions are answered; the
// keep-alive ping and the drop of a connection that leaves it unanswered;
// the back-off after a drop and the limit on connection attempts; each
// connection's hourly budget of requests. Channels are not its business:
// the owner's hooks subscribe, read the messages and say whether a
// connection's subscriptions are answered. Runs on the road's one thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/live_options.h"
#include "platform/error.h"

namespace app {

class LiveConnections {
 public:
  using TimePoint = platform::SteadyClock::time_point;
  struct Hooks {
    // A connection opened: subscribes it; the number of channels asked.
    std::function<size_t(uint64_t id, TimePoint now)> opened;
    std::function<void(uint64_t id, std::string_view text, TimePoint arrival)> message;
    // A connection ended (at a stop too): what was kept for it goes.
    std::function<void(uint64_t id)> closed;
    // Whether every subscription the connection asked for is answered.
    std::function<bool(uint64_t id)> answered;
  };

  LiveConnections(const LiveOptions& options, LiveTransport& transport, Hooks hooks);

  // The first attempt is due at now.
  void Start(TimePoint now);
  // One round of the loop: connects when due, hands over to a replacement,
  // resets the back-off after a good connection, pings and drops the silent.
  void Round(TimePoint now);
  // The earliest of the connections' timers, or bound when that is sooner.
  TimePoint NextTimer(TimePoint bound) const;
  // After each RunFor: connections ended in a handler are let go.
  void Bury() { graveyard_.clear(); }

  // The primary when it is open; 0 otherwise.
  uint64_t OpenPrimary() const;
  // The open primary and replacement: those that follow the wanted set.
  std::vector<uint64_t> Serving() const;
  // An upgrade notice came on connection id.
  void UpgradeNotice(uint64_t id);
  // Sends every message on connection id when the hour's budget allows them
  // all; false, and nothing sent, otherwise.
  bool Request(uint64_t id, std::vector<std::string> messages, TimePoint now);
  // Closes every connection (a close frame) within the close timeout.
  void Shutdown();

 private:
  struct Conn {
    std::shared_ptr<platform::WsConnection> ws;
    bool open = false;
    TimePoint openedAt, lastMessage, pingAt;
    bool pingSent = false;
    std::string dropReason;  // why this side cut it
    std::deque<TimePoint> ops;
  };

  // A new connection's id; 0 when the attempt has to wait for the limit.
  uint64_t Connect();
  void OnOpen(uint64_t id);
  void OnMessage(uint64_t id, std::string_view text);
  void OnClosed(uint64_t id, const platform::Error& reason);
  // The primary ended with no replacement: the next attempt after a wait.
  void Retry(bool opened, const std::string& why);
  void SwitchWhenReady(TimePoint now);
  void KeepAlive(TimePoint now);

  const LiveOptions& options_;
  LiveTransport& transport_;
  Hooks hooks_;
  std::map<uint64_t, Conn> conns_;
  uint64_t nextId_ = 1, primary_ = 0, replacement_ = 0;
  TimePoint switchBy_;
  bool wantReplacement_ = false;  // an upgrade notice came
  bool everConnected_ = false;
  bool stopping_ = false;
  // Connections ended in a handler, let go after the handler returned.
  std::vector<std::shared_ptr<platform::WsConnection>> graveyard_;
  std::chrono::milliseconds backoff_;
  TimePoint nextAttempt_;
  std::deque<TimePoint> attempts_;
  std::mt19937_64 jitter_;
};

}  // namespace app
