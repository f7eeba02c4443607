// WebSocket connections over Boost.Beast, each a small state machine driven
// by the loop's io_context: connecting (resolve, TCP, TLS, upgrade under one
// deadline), open, closing (a close handshake under its own deadline), done.
// Every way out goes through Finish, which cuts the socket and posts the one
// closed() call, so the caller sees exactly one end per connection.
#include "platform/ws_session.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/ws_handle.h"
#include "platform/ws_tls.h"
#include "platform/ws_url.h"

namespace platform {
namespace {

using ws_detail::ConnBase;
using ws_detail::Handle;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Each read asks for at most this much, so that a message over the limit is
// seen before much more than the limit is held.
constexpr size_t kReadChunk = 64 * 1024;

std::string Millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

struct LoopState {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Every connection not yet reported closed; the handles the caller holds
  // are weak, so these go with the loop.
  std::unordered_map<const ConnBase*, std::shared_ptr<ConnBase>> conns;
  std::atomic<bool> woken{false};
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
class Session : public ConnBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  enum class State { Connecting, Open, Closing, Done };

  Session(LoopState& loop, WsOptions options, WsHandlers handlers, WsEndpoint endpoint)
      : loop_(loop),
        opts_(std::move(options)),
        handlers_(std::move(handlers)),
        endpoint_(std::move(endpoint)),
        resolver_(loop.io),
        timer_(loop.io),
        tlsContext_(MakeContext()),
        ws_(MakeStream()) {}

  void Start() {
    auto self = this->shared_from_this();
    timer_.expires_after(opts_.connectTimeout);
    timer_.async_wait([self](error_code ec) {
      if (!ec && self->state_ == State::Connecting)
        self->Finish(Error(ErrorKind::Timeout, "connect: timed out after " + Millis(self->opts_.connectTimeout)));
    });
    if constexpr (kTls) {
      if (Error err = LoadTrust(*tlsContext_, opts_.caBundle)) return Finish(std::move(err));
    }
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self](error_code ec, const tcp::resolver::results_type& results) {
                              if (self->state_ != State::Connecting) return;
                              if (ec) return self->FailConnect(ErrorKind::Connection, "resolve", ec);
                              self->Connect(results);
                            });
  }

  void Send(std::string text) override {
    if (state_ == State::Closing || state_ == State::Done) return;
    queue_.push_back(std::move(text));
    WriteNext();
  }
  void Close() override {
    if (state_ == State::Connecting) return Finish({});
    if (state_ == State::Open) BeginClose(websocket::close_code::normal, {});
  }
  void Abort() override {
    if (state_ != State::Done) Finish({});
  }
  bool IsOpen() const override { return state_ == State::Open; }
  void Kill() override {
    handlers_ = {};
    if (state_ != State::Done) {
      state_ = State::Done;
      Cut();
    }
  }

  // For a URL that does not read: closed() on the next RunFor.
  void Refuse(Error reason) { Finish(std::move(reason)); }

 private:
  static std::optional<ssl::context> MakeContext() {
    if constexpr (kTls) {
      return std::optional<ssl::context>(std::in_place, ssl::context::tls_client);
    } else {
      return std::nullopt;
    }
  }
  Stream MakeStream() {
    if constexpr (kTls) {
      return Stream(loop_.io, *tlsContext_);
    } else {
      return Stream(loop_.io);
    }
  }

  void Connect(const tcp::resolver::results_type& results) {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).async_connect(results, [self](error_code ec, const tcp::endpoint&) {
      if (self->state_ != State::Connecting) return;
      if (ec) return self->FailConnect(ErrorKind::Connection, "connect", ec);
      if constexpr (kTls) {
        self->Handshake();
      } else {
        self->Upgrade();
      }
    });
  }

  void Handshake() {
    auto& tls = ws_.next_layer();
    if (Error err = ExpectServer(tls, endpoint_.host)) return Finish(std::move(err));
    auto self = this->shared_from_this();
    tls.async_handshake(ssl::stream_base::client, [self](error_code hec) {
      if (self->state_ != State::Connecting) return;
      if (hec) return self->FailConnect(ErrorKind::Connection, "TLS handshake", hec);
      self->Upgrade();
    });
  }

  void Upgrade() {
    // The caller keeps the connection alive with its own pings and decides
    // on silence; the library only bounds the close handshake.
    websocket::stream_base::timeout t;
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // The size limit is checked here, so that an oversized message ends
    // through the bounded close below rather than the library's own.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) PeerClosing();
    });
    auto self = this->shared_from_this();
    ws_.async_handshake(endpoint_.hostHeader, endpoint_.target, [self](error_code ec) {
      if (self->state_ != State::Connecting) return;
      if (ec) {
        const bool refused = ec.category() == error_code(websocket::error::closed).category() ||
                             ec.category() == error_code(beast::http::error::end_of_stream).category();
        return self->FailConnect(refused ? ErrorKind::Protocol : ErrorKind::Connection, "upgrade", ec);
      }
      self->Opened();
    });
  }

  void Opened() {
    state_ = State::Open;
    timer_.cancel();
    if (handlers_.opened) handlers_.opened();
    if (state_ != State::Open) return;
    Read();
    WriteNext();
  }

  void Read() {
    auto self = this->shared_from_this();
    ws_.async_read_some(buffer_, kReadChunk, [self](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (state_ == State::Done) return;
    if (ec) return ReadFailed(ec);
    if (buffer_.size() > opts_.maxMessageBytes) {
      buffer_.consume(buffer_.size());
      if (state_ == State::Closing) return Read();
      return BeginClose(websocket::close_code::too_big,
                        Error(ErrorKind::Protocol,
                              "message too long (over " + std::to_string(opts_.maxMessageBytes) + " bytes)"));
    }
    if (ws_.is_message_done()) {
      if (state_ == State::Open && handlers_.message) {
        const auto data = buffer_.cdata();
        handlers_.message(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer_.consume(buffer_.size());
    }
    if (state_ == State::Open || state_ == State::Closing) Read();
  }

  void ReadFailed(error_code ec) {
    if (state_ == State::Closing) return Finish(closeReason_);
    if (ec == websocket::error::closed) return Finish(PeerClose());
    if (ec.category() == error_code(websocket::error::closed).category())
      return Finish(Error(ErrorKind::Protocol, "protocol error: " + ec.message()));
    Finish(Error(ErrorKind::Connection, "connection lost: " + ec.message()));
  }

  void WriteNext() {
    if (state_ != State::Open || writing_ || queue_.empty()) return;
    writing_ = true;
    auto self = this->shared_from_this();
    // The front stays in the queue, unmoved, until its write completes.
    ws_.async_write(asio::buffer(queue_.front()), [self](error_code ec, size_t) {
      self->writing_ = false;
      if (self->state_ == State::Done) return;
      if (ec) {
        if (self->state_ == State::Closing) return;  // the close decides
        return self->Finish(Error(ErrorKind::Connection, "send: " + ec.message()));
      }
      self->queue_.pop_front();
      self->WriteNext();
    });
  }

  void BeginClose(websocket::close_code code, Error reason) {
    state_ = State::Closing;
    closeReason_ = std::move(reason);
    ArmCloseDeadline();
    auto self = this->shared_from_this();
    ws_.async_close(code, [self](error_code) {
      if (self->state_ != State::Done) self->Finish(self->closeReason_);
    });
  }

  // A close frame from the peer: the library answers it and tears the
  // connection down on its own; the deadline bounds that.
  void PeerClosing() {
    if (state_ != State::Open) return;
    state_ = State::Closing;
    closeReason_ = PeerClose();
    ArmCloseDeadline();
  }

  Error PeerClose() const {
    const auto& r = ws_.reason();
    std::string text = "closed by peer: " + std::to_string(r.code);
    if (!r.reason.empty()) text += " " + std::string(r.reason.data(), r.reason.size()).substr(0, 123);
    return Error(ErrorKind::Connection, text);
  }

  void ArmCloseDeadline() {
    timer_.expires_after(opts_.closeTimeout);
    auto self = this->shared_from_this();
    timer_.async_wait([self](error_code ec) {
      if (!ec && self->state_ == State::Closing) self->Finish(self->closeReason_);
    });
  }

  void FailConnect(ErrorKind kind, const std::string& step, error_code ec) {
    Finish(Error(kind, step + ": " + ec.message()));
  }

  void Cut() {
    error_code ec;
    resolver_.cancel();
    timer_.cancel();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Every end comes here once: the socket goes at once, closed() runs from
  // the loop, and the loop lets the connection go.
  void Finish(Error reason) {
    if (state_ == State::Done) return;
    state_ = State::Done;
    queue_.clear();
    Cut();
    auto self = this->shared_from_this();
    asio::post(loop_.io, [self, reason = std::move(reason)]() mutable {
      auto closed = std::move(self->handlers_.closed);
      self->handlers_ = {};
      self->loop_.conns.erase(static_cast<const ConnBase*>(self.get()));
      if (closed) closed(std::move(reason));
    });
  }

  LoopState& loop_;
  WsOptions opts_;
  WsHandlers handlers_;
  WsEndpoint endpoint_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;  // the connect deadline, then the close deadline
  std::optional<ssl::context> tlsContext_;  // wss:// only
  Stream ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  State state_ = State::Connecting;
  bool writing_ = false;
  Error closeReason_;
};

// A new connection, held by the loop until it reports closed; one whose
// URL did not read reports so on the next RunFor.
template <class Stream>
std::shared_ptr<ConnBase> Begin(LoopState& loop, WsOptions options, WsHandlers handlers, WsEndpoint endpoint,
                                Error bad) {
  auto s = std::make_shared<Session<Stream>>(loop, std::move(options), std::move(handlers), std::move(endpoint));
  loop.conns[s.get()] = s;
  if (bad) {
    s->Refuse(std::move(bad));
  } else {
    s->Start();
  }
  return s;
}

}  // namespace

struct WsLoop::Impl : LoopState {};

WsLoop::WsLoop() : impl_(std::make_unique<Impl>()) {}

WsLoop::~WsLoop() {
  // Handlers still queued hold their connections; destroying the io_context
  // destroys them uninvoked, after every connection was told not to call out.
  for (auto& [key, conn] : impl_->conns) conn->Kill();
  impl_->conns.clear();
  impl_->work.reset();
}

std::shared_ptr<WsConnection> WsLoop::Open(WsOptions options, WsHandlers handlers) {
  WsEndpoint endpoint;
  Error bad = ParseWsUrl(options.url, endpoint);
  const bool tls = endpoint.tls && !bad;
  std::shared_ptr<ConnBase> conn =
      tls ? Begin<TlsStream>(*impl_, std::move(options), std::move(handlers), std::move(endpoint), {})
          : Begin<PlainStream>(*impl_, std::move(options), std::move(handlers), std::move(endpoint), std::move(bad));
  return std::make_shared<Handle>(conn);
}

void WsLoop::RunFor(std::chrono::milliseconds most) {
  // Wake sets the flag before it stops the io_context, so a Wake before
  // restart() is seen by the second test and one after it stops run_for.
  if (impl_->woken.exchange(false)) return;
  impl_->io.restart();
  if (impl_->woken.exchange(false)) return;
  impl_->io.run_for(most);
  impl_->woken.exchange(false);
}

void WsLoop::Wake() {
  impl_->woken.store(true);
  impl_->io.stop();
}

}  // namespace platform
