// WebSocket connections over Boost.Beast, each a small state machine driven
// by the loop's io_context: connecting (resolve, TCP, TLS, upgrade under one
// deadline), open, closing (a close handshake under its own deadline), done.
// Every way out goes through Finish, which cuts the socket and posts the one
// closed() call, so the caller sees exactly one end per connection.
#include "okex/ws_session.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace okex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using platform::Error;
using platform::ErrorKind;

// Each read asks for at most this much, so that a message over the limit is
// seen before much more than the limit is held.
constexpr size_t kReadChunk = 64 * 1024;

struct Endpoint {
  bool tls = false;
  std::string host;        // for the resolver, the certificate check and SNI (no brackets)
  std::string port;        // digits
  std::string hostHeader;  // host[:port] as the URL gave it
  std::string target;      // path, and "?" + query when there is one
};

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// What may stand in a request target as sent: RFC 3986's unreserved and
// sub-delimiter characters, ':', '@', '/', '?' and percent escapes. Nothing
// that could end the request line or start a header.
bool IsTargetChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '?': case '%':
      return true;
    default:
      return false;
  }
}

Error BadUrl(const std::string& why) { return Error(ErrorKind::Invalid, "bad WebSocket URL: " + why); }

Error ParseUrl(const std::string& url, Endpoint& out) {
  std::string rest;
  auto startsWith = [&](const char* scheme) {
    const std::string s(scheme);
    if (url.size() < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != s[i]) return false;
    }
    return true;
  };
  if (startsWith("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (startsWith("ws://")) {
    out.tls = false;
    rest = url.substr(5);
  } else {
    return BadUrl("not ws:// or wss://");
  }
  const size_t authorityEnd = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, authorityEnd);
  std::string target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
  if (target[0] == '?') target.insert(0, "/");
  if (authority.empty()) return BadUrl("no host");

  std::string portText;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return BadUrl("unclosed [ in the host");
    out.host = authority.substr(1, close - 1);
    error_code ec;
    const auto addr = asio::ip::make_address_v6(out.host, ec);
    if (ec || addr.is_unspecified()) return BadUrl("bad IPv6 address");
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return BadUrl("text after the host");
      portText = after.substr(1);
      if (portText.empty()) return BadUrl("empty port");
    }
  } else {
    const size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return BadUrl("empty port");
    }
    if (out.host.empty()) return BadUrl("no host");
    for (const char c : out.host) {
      if (!IsHostChar(c)) return BadUrl("bad character in the host");
    }
  }
  if (!portText.empty()) {
    if (portText.size() > 5) return BadUrl("bad port");
    for (const char c : portText) {
      if (c < '0' || c > '9') return BadUrl("bad port");
    }
    const int port = std::stoi(portText);
    if (port < 1 || port > 65535) return BadUrl("bad port");
    out.port = portText;
  } else {
    out.port = out.tls ? "443" : "80";
  }
  for (const char c : target) {
    if (!IsTargetChar(c)) return BadUrl("bad character in the path or query");
  }
  if (target.back() == '?') target.pop_back();
  out.hostHeader = authority;
  out.target = target;
  return {};
}

std::string Millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
  virtual void Abort() = 0;
  virtual bool IsOpen() const = 0;
  virtual void Kill() = 0;  // the loop is going: cut, and no handler runs from here on
};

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

  Session(LoopState& loop, WsOptions options, WsHandlers handlers, Endpoint endpoint)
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
      error_code ec;
      if (opts_.caBundle.empty()) {
        tlsContext_->set_default_verify_paths(ec);
      } else {
        tlsContext_->load_verify_file(opts_.caBundle, ec);
      }
      if (ec) return Finish(Error(ErrorKind::Invalid, "TLS trust: cannot load the CA roots"));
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
    error_code ec;
    asio::ip::make_address(endpoint_.host, ec);
    const bool isAddress = !ec;
    // SNI names hosts, never addresses (SSL_set_tlsext_host_name, without its casts).
    if (!isAddress && SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                               const_cast<char*>(endpoint_.host.c_str())) != 1)
      return Finish(Error(ErrorKind::Invalid, "TLS: cannot set the server name"));
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(endpoint_.host));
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
      auto keep = self;  // the loop's entry may be the last owner but this lambda's
      self->loop_.conns.erase(static_cast<const ConnBase*>(self.get()));
      if (closed) closed(std::move(reason));
    });
  }

  LoopState& loop_;
  WsOptions opts_;
  WsHandlers handlers_;
  Endpoint endpoint_;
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

class Handle : public WsConnection {
 public:
  explicit Handle(std::weak_ptr<ConnBase> conn) : conn_(std::move(conn)) {}
  void Send(std::string text) override {
    if (auto c = conn_.lock()) c->Send(std::move(text));
  }
  void Close() override {
    if (auto c = conn_.lock()) c->Close();
  }
  void Abort() override {
    if (auto c = conn_.lock()) c->Abort();
  }
  bool IsOpen() const override {
    auto c = conn_.lock();
    return c && c->IsOpen();
  }

 private:
  std::weak_ptr<ConnBase> conn_;
};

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
  Endpoint endpoint;
  const Error bad = ParseUrl(options.url, endpoint);
  std::shared_ptr<ConnBase> conn;
  if (endpoint.tls && !bad) {
    auto s = std::make_shared<Session<TlsStream>>(*impl_, std::move(options), std::move(handlers), endpoint);
    conn = s;
    impl_->conns[conn.get()] = conn;
    s->Start();
  } else {
    auto s = std::make_shared<Session<PlainStream>>(*impl_, std::move(options), std::move(handlers), endpoint);
    conn = s;
    impl_->conns[conn.get()] = conn;
    if (bad) {
      s->Refuse(bad);
    } else {
      s->Start();
    }
  }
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

}  // namespace okex
