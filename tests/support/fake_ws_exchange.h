#pragma once
// The exchange's WebSocket side as a test double: a server on 127.0.0.1 that
// speaks the candle-channel protocol, checks what clients send against the
// exchange's rules and records every breach as a fault. Plain C++ here; the
// network library stays inside the .cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct FakeWsExchangeOptions {
  bool tls = false;  // wss:// with a fresh self-signed certificate (CertFile())
  // The exchange closes (code 4004) a connection that has had no
  // subscription, or no message either way, for this long.
  std::chrono::milliseconds idleTimeout{30000};
  // The exchange's limits; going past them is a fault.
  size_t maxRequestsPerConnection = 480;  // subscribe + unsubscribe messages
  size_t maxConnectsPerSecond = 3;
};

// channel ("candle15m"), instId ("BTC-USDT")
using WsChannel = std::pair<std::string, std::string>;

struct WsPushResult {
  size_t delivered = 0;  // connections subscribed to the pair that were sent it
  std::chrono::steady_clock::time_point written;  // when it was handed to their sockets
};

// One accepted TCP connection as the double saw it.
struct WsConnectionInfo {
  int id = 0;                 // 1, 2, ... in accept order
  std::string connId;         // the exchange's connection id in its answers
  std::string target;         // request target of the upgrade (path and query)
  bool upgraded = false;      // the WebSocket upgrade was accepted
  bool open = false;          // still connected
  std::vector<std::string> received;  // every text message, in order ("ping" included)
  std::set<WsChannel> subscriptions;  // current ones
  // Codes of close frames this client started (not its answers to ours).
  std::vector<int> closeCodes;
};

class FakeWsExchange {
 public:
  using Options = FakeWsExchangeOptions;
  static constexpr const char* kBusinessPath = "/ws/v5/business";
  static constexpr const char* kPublicPath = "/ws/v5/public";

  explicit FakeWsExchange(Options opts = {});
  ~FakeWsExchange();
  FakeWsExchange(const FakeWsExchange&) = delete;
  FakeWsExchange& operator=(const FakeWsExchange&) = delete;

  // "ws://127.0.0.1:PORT" + path ("wss://..." with tls).
  std::string Url(const std::string& pathAndQuery = kBusinessPath) const;
  int Port() const;
  std::string CertFile() const;  // PEM to trust with tls, else ""

  // Controls; each has taken effect on the server when it returns.
  // rows: [ts, o, h, l, c, vol, volCcy, volCcyQuote, confirm] each, as strings.
  WsPushResult Push(const std::string& channel, const std::string& instId,
                    const std::vector<std::vector<std::string>>& rows);
  size_t SendRaw(const std::string& text);  // to every open connection, as is
  size_t Notice64008();                     // the service-upgrade notice to every open connection
  void DropAll();                           // cuts every TCP connection, no close frame
  void CloseAll(int code, const std::string& reason = "");  // a close frame to every open one
  // Stalled: nothing is answered or pushed (no pong, no close answer, no
  // idle close); what clients send is still read and recorded.
  void Stall(bool on);
  // Subscriptions to these are refused (60018) from now on.
  void Refuse(const std::string& instId);
  void Refuse(const std::string& channel, const std::string& instId);

  // Queries.
  size_t ConnectionsAccepted() const;
  size_t OpenConnections() const;
  std::vector<WsConnectionInfo> Connections() const;
  std::set<WsChannel> Subscriptions() const;  // union over open connections
  std::vector<int> ClientCloseCodes() const;  // over every connection, in order
  std::vector<std::string> Faults() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
