#pragma once
// WebSocket client connections (ws:// or wss://), all driven by the one
// thread that calls WsLoop::RunFor: every handler runs inside RunFor on that
// thread, so the caller needs no locks of its own. The network library's
// headers stay inside the session's own source files, which keeps them out
// of every other build unit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

struct WsOptions {
  std::string url;       // ws://host[:port]/path[?query] or wss://...; the port defaults to 80 / 443
  std::string caBundle;  // PEM file of trusted roots for wss://; empty: the system's
  std::chrono::milliseconds connectTimeout{10000};  // resolve, TCP, TLS and the upgrade together
  std::chrono::milliseconds closeTimeout{2000};     // the close handshake at most, then the socket is cut
  size_t maxMessageBytes = size_t{1} << 20;          // a longer message drops the connection
};

struct WsHandlers {
  std::function<void()> opened;                        // the upgrade succeeded
  std::function<void(std::string_view text)> message;  // one whole message
  // Once per connection, after a failed open or once an open one ended.
  // The error says why (refused, timed out, closed by the peer with its
  // code, too long a message...); empty only for an end this side asked for.
  std::function<void(Error reason)> closed;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues one text message; queued messages go out whole and in order
  // once the connection is open. Ignored once closing.
  virtual void Send(std::string text) = 0;
  // Starts the close handshake (a close frame, code 1000); closed() follows
  // within closeTimeout.
  virtual void Close() = 0;
  // Cuts the connection at once, without a handshake; closed() follows.
  virtual void Abort() = 0;
  virtual bool IsOpen() const = 0;
};

class WsLoop {
 public:
  WsLoop();
  ~WsLoop();  // cuts every connection still there; no handler runs after
  WsLoop(const WsLoop&) = delete;
  WsLoop& operator=(const WsLoop&) = delete;

  // Starts opening a connection; its handlers run from RunFor. An URL that
  // does not read gives a connection whose closed() says so on the next
  // RunFor.
  std::shared_ptr<WsConnection> Open(WsOptions options, WsHandlers handlers);
  // Runs handlers for up to `most`, or until Wake().
  void RunFor(std::chrono::milliseconds most);
  // From any thread: the RunFor under way, or else the next, returns at once.
  void Wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
