// The exchange's WebSocket double in one file: the upgrade, the frames, the
// request checks and the test controls share one connection record, so
// they read best side by side. Asio carries the bytes; the frames are read
// and written here rather than by Beast's WebSocket stream, so that the
// double can stay silent where a real server stalls (no pong, no answer to
// a close) and a fault in that library cannot hide behind both ends.
// Asio orders its handler hand-offs with std::atomic_thread_fence, which
// GCC's thread sanitizer cannot model and warns of; its locks, which the
// sanitizer does see, order the same hand-offs.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "support/fake_ws_exchange.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/capture.h"
#include "support/tls_cert.h"

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestBytes = 64 * 1024;  // the exchange's limit for one request
constexpr size_t kMaxFrameBytes = 16u << 20;     // past this the double cuts the connection
// How long CloseWith waits for the client's answering close frame before it cuts the connection.
constexpr std::chrono::milliseconds kCloseWait{2000};

// Matched with case: "1m" and "1M" are two different bars, as are "3m" and "3M".
constexpr const char* kBars[] = {"1s",   "1m",    "3m",    "5m",    "15m",   "30m",   "1H",
                                 "2H",   "4H",    "6H",    "12H",   "1D",    "2D",    "3D",
                                 "5D",   "1W",    "1M",    "3M",    "6Hutc", "12Hutc", "1Dutc",
                                 "2Dutc", "3Dutc", "1Wutc", "1Mutc", "3Mutc"};

// "candle1m" leaves "1m", which is listed; "candle2m" is refused, and so is a bare "candle", whose
// empty bar equals no entry.
bool KnownChannel(const std::string& channel) {
  if (channel.rfind("candle", 0) != 0) return false;
  const std::string bar = channel.substr(6);
  for (const char* b : kBars) {
    if (bar == b) return true;
  }
  return false;
}

// The size test comes first because the subtraction is unsigned and would wrap when tail is longer
// than s.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Request text as the exchange echoes it, kept short and printable.
std::string Excerpt(const std::string& text) {
  std::string out;
  for (const char c : text.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  return out;
}

std::string Base64(const unsigned char* data, size_t n) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends. A 20-byte digest needs 4 * 7 + 1 = 29; the call returns 28, and the resize drops the
  // NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool IsKey(const std::string& key) {
  // 16 random bytes in base64: 22 characters and "==".
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  for (size_t i = 0; i < 22; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

bool IsMessageId(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (const char c : id) {
    // The cast matters: isalnum is undefined for the negative values a plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Builds one whole server frame: the final bit is set and there is no mask, since only clients
// mask. The length takes the shortest of three forms. A text of 300 bytes starts 0x81 0x7E 0x01
// 0x2C: the marker 126, then 300 in two bytes, high byte first.
std::string Frame(int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>((n >> 8) & 0xff);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff);
  }
  f += payload;
  return f;
}

// The body is the code in two bytes, high byte first, then the reason: 4004 becomes 0x0F 0xA4. The
// reason is cut at 123 bytes because a control frame may carry at most 125.
std::string CloseFrame(int code, const std::string& reason) {
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xff);
  payload += static_cast<char>(code & 0xff);
  payload += reason.substr(0, 123);
  return Frame(0x8, payload);
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length along, so text with a NUL inside is written whole rather than cut there.
void Str(JsonWriter& w, const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

// Adds the "arg" member to an object the caller has already started and will end. Acknowledgements
// and pushes share it, so both name a channel in the same shape.
void WriteArg(JsonWriter& w, const WsChannel& ch) {
  w.Key("arg");
  w.StartObject();
  w.Key("channel");
  Str(w, ch.first);
  w.Key("instId");
  Str(w, ch.second);
  w.EndObject();
}

// The bytes a connection moves: plain TCP or TLS over it.
class Transport {
 public:
  using Done = std::function<void(error_code, size_t)>;
  virtual ~Transport() = default;
  virtual tcp::socket& Socket() = 0;
  virtual void Handshake(std::function<void(error_code)> done) = 0;
  // Read and Write only refer to the caller's bytes, which must stay in place until done runs.
  // Conn reads into its own chunk and writes from the front of its out queue for that reason.
  virtual void Read(asio::mutable_buffer buf, Done done) = 0;
  virtual void Write(asio::const_buffer buf, Done done) = 0;
  // Errors are collected and ignored, so cutting a socket that is already closed does no harm.
  // Reads and writes still pending then finish with an error, which brings their handlers to Gone.
  void Cut() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }
};

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {}
  tcp::socket& Socket() override { return s_; }
  // Runs done at once, inside the call, so a plain connection's first read is started before
  // Conn::Start returns. With TLS it starts later, from the handshake's handler.
  void Handshake(std::function<void(error_code)> done) override { done({}); }
  void Read(asio::mutable_buffer buf, Done done) override { s_.async_read_some(buf, std::move(done)); }
  void Write(asio::const_buffer buf, Done done) override { asio::async_write(s_, buf, std::move(done)); }

 private:
  tcp::socket s_;
};

class TlsTransport : public Transport {
 public:
  TlsTransport(tcp::socket s, ssl::context& ctx) : s_(std::move(s), ctx) {}
  // The TCP socket below the TLS stream, so Cut ends the connection without a TLS shutdown
  // message.
  tcp::socket& Socket() override { return s_.next_layer(); }
  void Handshake(std::function<void(error_code)> done) override {
    s_.async_handshake(ssl::stream_base::server, std::move(done));
  }
  void Read(asio::mutable_buffer buf, Done done) override { s_.async_read_some(buf, std::move(done)); }
  void Write(asio::const_buffer buf, Done done) override { asio::async_write(s_, buf, std::move(done)); }

 private:
  ssl::stream<tcp::socket> s_;
};

}  // namespace

// One thread runs io and does all the connection work there. Test threads either read and change
// shared fields under mu or hand a function to that thread with OnServer.
struct FakeWsExchange::Impl {
  struct Conn;

  explicit Impl(Options o) : opts(std::move(o)), acceptor(io) {}

  Options opts;
  // Declared ahead of acceptor, which is built on it; members are destroyed in reverse, so the
  // acceptor goes first.
  asio::io_context io;
  std::optional<TempDir> certDir;
  std::string certFile;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  int port = 0;
  std::thread thread;
  std::mt19937 rng{std::random_device{}()};

  mutable std::mutex mu;  // what queries read; the rest is the server thread's alone
  // Closed connections stay listed until destruction. That keeps ids unique, as an id is the
  // position plus one, and lets tests inspect a connection after its end.
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::string> faults;
  // Refuses every candle channel of an instrument, while refused holds exact channel and
  // instrument pairs.
  std::set<std::string> refusedInst;
  std::set<WsChannel> refused;
  bool stalled = false;
  // Accept times of the last second, oldest first.
  std::deque<Clock::time_point> recentAccepts;

  // Locks mu, which is not recursive: a caller already holding it would deadlock. The same goes
  // for Stalled.
  void Fault(int conn, const std::string& what) {
    std::lock_guard lk(mu);
    faults.push_back("connection " + std::to_string(conn) + ": " + what);
  }
  bool Stalled() const {
    std::lock_guard lk(mu);
    return stalled;
  }

  // Runs fn on the server thread and waits for it.
  template <class Fn>
  auto OnServer(Fn fn) -> decltype(fn()) {
    // The task lives on the caller's stack and is posted by reference. The wait below makes that
    // work, and it also lets fn refer to the caller's locals. Never call this from the server
    // thread, which would wait for itself, nor with mu held when fn takes it.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  void Accept();
};

// One client, from accept to cut: handshake, then a read loop that feeds first Upgrade and then
// Frames, which passes messages to OnText and OnClose. All output goes through Send. Each pending
// operation's handler holds a shared_ptr to the connection, so it stays alive until that handler
// is done.
struct FakeWsExchange::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& s, std::unique_ptr<Transport> tr, int id)
      : srv(s), t(std::move(tr)), idleTimer(s.io), closeTimer(s.io) {
    info.id = id;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) info.connId += hex[s.rng() % 16];
    info.open = true;
  }

  Impl& srv;
  std::unique_ptr<Transport> t;
  WsConnectionInfo info;  // under srv.mu

  // Server thread only.
  std::array<char, 16384> chunk{};
  // Bytes received but not yet used up, first of the HTTP request and then of frames.
  std::string in;
  std::optional<http::request_parser<http::empty_body>> parser{std::in_place};
  bool isPublic = false;
  // The front string is the one being written. A deque keeps its elements in place on push_back,
  // so queuing more does not move the bytes under a running write.
  std::deque<std::string> out;
  // Only one write may run at a time, or the bytes of two frames could mix on the wire.
  bool writing = false;
  // Ends the connection once out is empty, and stops Frames from reading further frames meanwhile.
  bool cutWhenWritten = false;
  bool closeSent = false;  // our close frame is out; the client's answer ends it
  bool gone = false;
  bool inMessage = false;
  // Taken from the first frame of a message, because continuation frames carry opcode 0.
  int messageOpcode = 0;
  std::string message;
  // Well-formed subscribe and unsubscribe requests so far, including those that arrived during a
  // stall.
  size_t requests = 0;
  // Moved by the upgrade, by a text message from the client and by Push. Ping and pong frames and
  // SendRaw leave it alone.
  Clock::time_point lastActivity = Clock::now();
  // Counts only while there are no subscriptions; set at the upgrade and by an unsubscribe that
  // leaves none.
  Clock::time_point unsubscribedSince = Clock::now();
  asio::steady_timer idleTimer;
  asio::steady_timer closeTimer;

  // Takes no lock, so Push and ForLive can call it while holding srv.mu. That works because the
  // fields it reads are written on the server thread, where it must be called too.
  bool Live() const { return !gone && info.upgraded && !closeSent; }

  void Start() {
    // Needs a shared_ptr to own the connection already, which is why this is not done in the
    // constructor.
    auto self = shared_from_this();
    t->Handshake([self](error_code ec) {
      if (ec) return self->Gone();
      self->Read();
    });
  }

  void Read() {
    auto self = shared_from_this();
    t->Read(asio::buffer(chunk), [self](error_code ec, size_t n) {
      if (ec) return self->Gone();
      self->in.append(self->chunk.data(), n);
      if (!self->info.upgraded) self->Upgrade();
      // Tested again rather than with an else: a client may send its first frames right behind the
      // upgrade request, in the same chunk.
      if (self->info.upgraded) self->Frames();
      if (!self->gone) self->Read();
    });
  }

  // The one way to the closed state, reached from errors, timers and finished closes alike; later
  // calls return at once. Locks srv.mu, so the caller must not hold it.
  void Gone() {
    if (gone) return;
    gone = true;
    t->Cut();
    idleTimer.cancel();
    closeTimer.cancel();
    std::lock_guard lk(srv.mu);
    info.open = false;
  }

  void Send(std::string bytes) {
    if (gone) return;
    out.push_back(std::move(bytes));
    // With a write under way the bytes just wait; WriteNext takes them up when that write ends.
    if (!writing) WriteNext();
  }
  void SendText(const std::string& text) { Send(Frame(0x1, text)); }

  void WriteNext() {
    if (out.empty()) {
      writing = false;
      // Only with the queue empty, so that a refusal or close frame is written before the cut.
      if (cutWhenWritten) Gone();
      return;
    }
    writing = true;
    auto self = shared_from_this();
    t->Write(asio::buffer(out.front()), [self](error_code ec, size_t) {
      if (ec) return self->Gone();
      // Not before completion, since the write refers to this string's bytes.
      self->out.pop_front();
      self->WriteNext();
    });
  }

  void Refuse(int status, const std::string& fault) {
    srv.Fault(info.id, fault);
    Send("HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Setting this after Send is early enough: the write's handler never runs inside the call that
    // starts the write.
    cutWhenWritten = true;
  }

  void Upgrade() {
    while (!parser->is_done()) {
      error_code ec;
      const size_t used = parser->put(asio::buffer(in), ec);
      // Erased before ec is looked at, so an incomplete request keeps just its unparsed bytes for
      // the next read to extend. Whatever follows a complete request stays in `in` for Frames.
      in.erase(0, used);
      if (ec == http::error::need_more) return;
      if (ec) return Refuse(400, "unreadable upgrade request: " + ec.message());
    }
    const auto& req = parser->get();
    const std::string target(req.target());
    {
      std::lock_guard lk(srv.mu);
      // Stored ahead of the checks, so tests can see the target of a refused upgrade as well.
      info.target = target;
    }
    // "/ws/v5/business?x=1" gives "/ws/v5/business". Without a query, find returns npos and the
    // whole target is kept.
    const std::string path = target.substr(0, target.find('?'));
    const std::string key(req[http::field::sec_websocket_key]);
    if (req.method() != http::verb::get || req.version() != 11) return Refuse(400, "upgrade is not GET HTTP/1.1");
    if (req[http::field::host].empty()) return Refuse(400, "upgrade without Host");
    if (!boost::beast::iequals(req[http::field::upgrade], "websocket")) return Refuse(400, "no Upgrade: websocket");
    std::string connection(req[http::field::connection]);
    // Connection is a list whose case does not matter: "keep-alive, Upgrade" has to pass the
    // search below.
    for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (connection.find("upgrade") == std::string::npos) return Refuse(400, "no Connection: Upgrade");
    if (req[http::field::sec_websocket_version] != "13") return Refuse(400, "Sec-WebSocket-Version is not 13");
    if (!IsKey(key)) return Refuse(400, "bad Sec-WebSocket-Key");
    if (!EndsWith(path, "/business") && !EndsWith(path, "/public")) return Refuse(404, "unknown path " + path);
    isPublic = EndsWith(path, "/public");

    // The proof the WebSocket handshake asks for: SHA-1 over the key as sent plus the protocol's
    // fixed GUID, in base64. A client that computes another value gives up the connection.
    const std::string accept = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
    Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         Base64(digest, sizeof digest) + "\r\n\r\n");
    // req refers into the parser, so this has to follow its last use.
    parser.reset();
    {
      std::lock_guard lk(srv.mu);
      info.upgraded = true;
    }
    // Idle time counts from the upgrade, not from the accept, so a slow handshake does not eat
    // into it.
    lastActivity = unsubscribedSince = Clock::now();
    ArmIdle();
  }

  // Cuts as soon as the close frame is written, without waiting for the client's answer as
  // CloseWith does.
  void ProtocolFault(const std::string& what) {
    srv.Fault(info.id, what);
    Send(CloseFrame(1002, "protocol error"));
    cutWhenWritten = true;
  }

  // Reads every whole frame in `in`.
  void Frames() {
    // Nothing is erased from `in` until a frame is complete, so a partial one is parsed again from
    // its first byte after the next read.
    while (!gone && !cutWhenWritten) {
      if (in.size() < 2) return;
      const auto b0 = static_cast<unsigned char>(in[0]);
      const auto b1 = static_cast<unsigned char>(in[1]);
      const bool fin = (b0 & 0x80) != 0;
      const int opcode = b0 & 0x0f;
      const bool masked = (b1 & 0x80) != 0;
      uint64_t len = b1 & 0x7f;
      size_t pos = 2;
      // A 7-bit length up to 125 is the length itself; 126 and 127 announce two or eight more
      // bytes, high byte first. The bytes 0x01 0x2C give 1 * 256 + 44 = 300.
      if (len == 126 || len == 127) {
        const size_t width = len == 126 ? 2 : 8;
        if (in.size() < 2 + width) return;
        len = 0;
        for (size_t i = 0; i < width; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
        pos += width;
      }
      // Judged from the header alone, before the payload is awaited, so a huge announced length is
      // never buffered and cannot overflow pos + len.
      if (len > kMaxFrameBytes) return ProtocolFault("frame of " + std::to_string(len) + " bytes");
      const size_t maskAt = pos;
      if (masked) pos += 4;
      if (in.size() < pos + len) return;
      std::string payload = in.substr(pos, static_cast<size_t>(len));
      if (masked) {
        // Payload byte i is XORed with mask byte i % 4, so the four mask bytes repeat along the
        // payload.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in[maskAt + i % 4]);
      }
      // Done before the frame is judged, so each `continue` below starts at the next frame.
      in.erase(0, pos + static_cast<size_t>(len));

      // These bits belong to extensions, and the 101 answer agrees to none.
      if ((b0 & 0x70) != 0) return ProtocolFault("reserved frame bits set");
      if (!masked) return ProtocolFault("unmasked client frame");
      // Control frames have opcodes from 8 up and may be neither fragmented nor longer than 125
      // bytes.
      if (opcode >= 8 && (!fin || len > 125)) return ProtocolFault("bad control frame");
      switch (opcode) {
        case 0x0:
          if (!inMessage) return ProtocolFault("continuation without a message");
          message += payload;
          break;
        case 0x1:
        case 0x2:
          if (inMessage) return ProtocolFault("new message inside a fragmented one");
          inMessage = true;
          messageOpcode = opcode;
          message = std::move(payload);
          break;
        case 0x8:
          OnClose(payload);
          // Skips the message handling below, because control frames may come between the
          // fragments of a message and must not disturb it.
          continue;
        case 0x9:
          if (!srv.Stalled()) Send(Frame(0xA, payload));
          continue;
        case 0xA:
          continue;
        default:
          return ProtocolFault("unknown opcode " + std::to_string(opcode));
      }
      // A single frame has passed the same limit above, so this catches messages that grow past it
      // by fragments.
      if (message.size() > kMaxFrameBytes) return ProtocolFault("message over " + std::to_string(kMaxFrameBytes) + " bytes");
      if (fin) {
        inMessage = false;
        std::string m = std::move(message);
        // A moved-from string has no certain content, so it is emptied explicitly.
        message.clear();
        if (messageOpcode == 0x2) {
          // Recorded and otherwise ignored: the connection stays open and gets no answer.
          srv.Fault(info.id, "binary frame");
        } else {
          OnText(m);
        }
      }
    }
  }

  // Handles both directions of the closing handshake. If CloseWith began it, the client's frame
  // completes it and its code is not recorded; closeCodes holds closes that came before one of
  // ours was sent.
  void OnClose(const std::string& payload) {
    if (closeSent) return Gone();  // the answer to ours
    if (payload.size() == 1) srv.Fault(info.id, "close frame with a one-byte body");
    // 0x03 0xE8 gives 3 * 256 + 232 = 1000. A body without a full code counts as 1005, the
    // protocol's value for "no code given".
    const int code = payload.size() >= 2
                         ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                         : 1005;
    {
      std::lock_guard lk(srv.mu);
      info.closeCodes.push_back(code);
    }
    if (srv.Stalled()) return;  // silent: the client has to give up on its own
    closeSent = true;
    // Echoes the client's code without its reason. 1005 must not appear on the wire, so a close
    // without a code gets an empty body.
    Send(payload.size() >= 2 ? CloseFrame(code, "") : Frame(0x8, ""));
    cutWhenWritten = true;
  }

  void OnText(const std::string& text) {
    lastActivity = Clock::now();
    {
      std::lock_guard lk(srv.mu);
      // Recorded before it is judged, so pings, malformed requests and texts sent during a stall
      // are listed too.
      info.received.push_back(text);
    }
    const bool stalled = srv.Stalled();
    // The exchange's keepalive as a plain text message, apart from the protocol's own ping frame
    // handled in Frames.
    if (text == "ping") {
      if (!stalled) SendText("pong");
      return;
    }
    Request(text, stalled);
  }

  // id is null when the request had none or failed its form checks; the member is then left out.
  std::string Error(const std::string* id, const std::string& code, const std::string& msg) const {
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    w.StartObject();
    if (id) {
      w.Key("id");
      Str(w, *id);
    }
    w.Key("event");
    w.String("error");
    w.Key("code");
    Str(w, code);
    w.Key("msg");
    Str(w, msg);
    w.Key("connId");
    Str(w, info.connId);
    w.EndObject();
    return sb.GetString();
  }

  void Illegal(const std::string& fault, const std::string& text, bool stalled) {
    srv.Fault(info.id, fault);
    if (!stalled) SendText(Error(nullptr, "60012", "Illegal request: " + Excerpt(text)));
  }

  // Goes from the form of the whole request, through the count per connection, to each arg alone.
  // A failure in form refuses everything, while later each arg succeeds or fails by itself.
  void Request(const std::string& text, bool stalled) {
    // The limit itself is already too much: 65535 bytes pass, 65536 do not.
    if (text.size() >= kMaxRequestBytes)
      return Illegal("request of " + std::to_string(text.size()) + " bytes (the limit is 64 KB)", text, stalled);
    rapidjson::Document doc;
    // Encoding validation refuses invalid UTF-8 inside strings. The iterative parser keeps deeply
    // nested input off the call stack.
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError()) return Illegal("not JSON: " + Excerpt(text), text, stalled);
    if (!doc.IsObject()) return Illegal("not a JSON object: " + Excerpt(text), text, stalled);
    std::set<std::string> names;
    // By index: clang in C++20 reads RapidJSON's member iterator
    // comparisons, which a range-for makes, as ambiguous.
    for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
      const auto& m = doc.MemberBegin()[i];
      const std::string name(m.name.GetString(), m.name.GetStringLength());
      // RapidJSON keeps repeated members and a lookup finds the first, so a repeat would otherwise
      // go unnoticed.
      if (!names.insert(name).second) return Illegal("member " + name + " twice", text, stalled);
      if (name != "op" && name != "args" && name != "id") return Illegal("unknown member " + name, text, stalled);
    }
    std::optional<std::string> id;
    if (doc.HasMember("id")) {
      if (!doc["id"].IsString()) return Illegal("id is not a string", text, stalled);
      id = std::string(doc["id"].GetString(), doc["id"].GetStringLength());
      if (!IsMessageId(*id)) return Illegal("id is not 1 to 32 letters or digits", text, stalled);
    }
    if (!doc.HasMember("op") || !doc["op"].IsString()) return Illegal("no op", text, stalled);
    const std::string op = doc["op"].GetString();
    if (op != "subscribe" && op != "unsubscribe") return Illegal("bad op " + Excerpt(op), text, stalled);
    if (!doc.HasMember("args") || !doc["args"].IsArray() || doc["args"].Empty())
      return Illegal("args missing, not an array or empty", text, stalled);
    // All args are collected and checked before any takes effect, so one malformed arg leaves the
    // subscriptions unchanged.
    std::vector<WsChannel> args;
    for (const auto& a : doc["args"].GetArray()) {
      // Two members with both names found means there is no third and no repeat.
      if (!a.IsObject() || a.MemberCount() != 2 || !a.HasMember("channel") || !a.HasMember("instId") ||
          !a["channel"].IsString() || !a["instId"].IsString())
        return Illegal("an arg is not exactly {channel, instId} as strings", text, stalled);
      args.emplace_back(a["channel"].GetString(), a["instId"].GetString());
      if (args.back().first.empty() || args.back().second.empty()) return Illegal("an empty channel or instId", text, stalled);
    }
    // Malformed requests returned earlier and do not count. With a limit of 2, the third request
    // gets 60014, changes no subscription, and the connection stays open.
    if (++requests > srv.opts.maxRequestsPerConnection) {
      srv.Fault(info.id, "more than " + std::to_string(srv.opts.maxRequestsPerConnection) +
                              " subscribe and unsubscribe requests on one connection");
      if (!stalled) SendText(Error(id ? &*id : nullptr, "60014", "Requests too frequent."));
      return;
    }
    // A stalled request has been recorded and counted, but it changes no subscription and is not
    // made up for when the stall ends.
    if (stalled) return;
    for (const auto& ch : args) {
      bool refusedHere = false;
      {
        // The lock covers just this lookup, since Fault below takes it again.
        std::lock_guard lk(srv.mu);
        refusedHere = srv.refusedInst.count(ch.second) > 0 || srv.refused.count(ch) > 0;
      }
      const std::string wrong = "Wrong URL or channel:" + ch.first + ",instId:" + ch.second +
                                " doesn't exist. Please use the correct URL, channel and parameters referring to API document.";
      // The order decides the answer: an unknown channel first, then the wrong path, then a
      // refusal set up by the test. The first two are also recorded as faults of the client; the
      // third is not.
      if (!KnownChannel(ch.first)) {
        srv.Fault(info.id, "unknown channel " + Excerpt(ch.first));
        SendText(Error(id ? &*id : nullptr, "60018", wrong));
        continue;
      }
      if (isPublic) {
        srv.Fault(info.id, "candle channel " + ch.first + " asked for on /public");
        SendText(Error(id ? &*id : nullptr, "64001",
                       "This channel has been migrated to the '/business' URL. Please subscribe using the new URL."));
        continue;
      }
      if (refusedHere) {
        SendText(Error(id ? &*id : nullptr, "60018", wrong));
        continue;
      }
      {
        std::lock_guard lk(srv.mu);
        if (op == "subscribe") {
          // A repeated subscribe leaves the set as it is and is acknowledged again.
          info.subscriptions.insert(ch);
        } else {
          info.subscriptions.erase(ch);
          if (info.subscriptions.empty()) unsubscribedSince = Clock::now();
        }
      }
      // Queued in the same handler that changed the set. Push runs on this thread too, so its data
      // cannot overtake the acknowledgement.
      rapidjson::StringBuffer sb;
      JsonWriter w(sb);
      w.StartObject();
      if (id) {
        w.Key("id");
        Str(w, *id);
      }
      w.Key("event");
      Str(w, op);
      WriteArg(w, ch);
      w.Key("connId");
      Str(w, info.connId);
      w.EndObject();
      SendText(sb.GetString());
    }
  }

  void CloseWith(int code, const std::string& reason) {
    if (!Live()) return;
    Send(CloseFrame(code, reason));
    closeSent = true;
    // Without this timer, a client that never answers the close would keep the connection open.
    closeTimer.expires_after(kCloseWait);
    auto self = shared_from_this();
    closeTimer.async_wait([self](error_code ec) {
      // An error here means Gone has cancelled the timer, so there is nothing left to end.
      if (!ec) self->Gone();
    });
  }

  // The exchange's 30 s rule: no subscription, or nothing either way.
  Clock::time_point IdleDeadline() const {
    // Say the timeout is 30 s, the last activity was at 20 s and the last subscription ended at 5
    // s. The deadline is 35 s without a subscription, so pings do not save an unsubscribed
    // connection; with one it is 50 s.
    Clock::time_point since = lastActivity;
    std::lock_guard lk(srv.mu);
    if (info.subscriptions.empty() && unsubscribedSince < since) since = unsubscribedSince;
    return since + srv.opts.idleTimeout;
  }

  void ArmIdle() {
    // Activity does not touch the timer. It runs to the deadline known now, and its handler works
    // out the deadline afresh and arms again if that has moved.
    const auto deadline = IdleDeadline();
    const auto now = Clock::now();
    // Stalled past the deadline: look again a little later.
    idleTimer.expires_at(deadline > now ? deadline : now + std::chrono::milliseconds(50));
    auto self = shared_from_this();
    idleTimer.async_wait([self](error_code ec) {
      // Ends the chain of timers once the connection is gone or closing.
      if (ec || !self->Live()) return;
      if (Clock::now() >= self->IdleDeadline() && !self->srv.Stalled()) {
        self->CloseWith(4004, "No data received in 30s.");
        return;
      }
      self->ArmIdle();
    });
  }
};

// Each call takes one connection and its handler asks for the next, so every path that should keep
// listening must call it again.
void FakeWsExchange::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) {
      // An aborted accept means the acceptor was closed. Other errors concern one attempt, and
      // listening goes on.
      if (ec != asio::error::operation_aborted) Accept();
      return;
    }
    std::unique_ptr<Transport> tr;
    if (tls) {
      tr = std::make_unique<TlsTransport>(std::move(socket), *tls);
    } else {
      tr = std::make_unique<PlainTransport>(std::move(socket));
    }
    std::shared_ptr<Conn> conn;
    bool tooMany = false;
    {
      std::lock_guard lk(mu);
      const auto now = Clock::now();
      recentAccepts.push_back(now);
      while (!recentAccepts.empty() && now - recentAccepts.front() >= std::chrono::seconds(1)) recentAccepts.pop_front();
      // The present attempt is included: with a limit of 3, the fourth within a second is recorded
      // as a fault but still served.
      tooMany = recentAccepts.size() > opts.maxConnectsPerSecond;
      conn = std::make_shared<Conn>(*this, std::move(tr), static_cast<int>(conns.size()) + 1);
      conns.push_back(conn);
    }
    if (tooMany) {
      // After the block above, because Fault takes mu itself.
      Fault(conn->info.id, "more than " + std::to_string(opts.maxConnectsPerSecond) +
                               " connection attempts within one second");
    }
    conn->Start();
    Accept();
  });
}

FakeWsExchange::FakeWsExchange(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  Impl& s = *impl_;
  if (s.opts.tls) {
    s.certDir.emplace();
    const TlsCertFiles files = WriteSelfSignedCert(s.certDir->path());
    s.certFile = files.certFile;
    // Must be set before Accept, whose handler chooses the transport by it.
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain_file(files.certFile);
    s.tls->use_private_key_file(files.keyFile, ssl::context::pem);
  }
  // Port 0 lets the system pick a free port; it is read back below once bound.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(at.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(at);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Before the thread starts, because io.run() returns when there is no work; the pending accept
  // keeps it running.
  s.Accept();
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeWsExchange::~FakeWsExchange() {
  Impl& s = *impl_;
  // Once the thread has been joined nothing else runs handlers, so the connections are cut below
  // without the lock.
  s.io.stop();
  s.thread.join();
  error_code ec;
  s.acceptor.close(ec);
  for (auto& c : s.conns) c->t->Cut();
  // The connections go before the io_context and the TLS context they use.
  s.conns.clear();
}

std::string FakeWsExchange::Url(const std::string& pathAndQuery) const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + pathAndQuery;
}
int FakeWsExchange::Port() const { return impl_->port; }
std::string FakeWsExchange::CertFile() const { return impl_->certFile; }

// Builds the message on the caller's thread and sends it on the server's, to live connections
// subscribed to exactly this channel and instrument. During a stall nothing is sent.
WsPushResult FakeWsExchange::Push(const std::string& channel, const std::string& instId,
                                  const std::vector<std::vector<std::string>>& rows) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  WriteArg(w, {channel, instId});
  w.Key("data");
  w.StartArray();
  for (const auto& row : rows) {
    w.StartArray();
    for (const auto& cell : row) Str(w, cell);
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  const std::string text = sb.GetString();
  const WsChannel ch{channel, instId};
  return impl_->OnServer([this, &text, &ch] {
    Impl& s = *impl_;
    WsPushResult r;
    r.written = Clock::now();
    if (s.Stalled()) return r;
    std::vector<std::shared_ptr<Impl::Conn>> to;
    {
      std::lock_guard lk(s.mu);
      for (auto& c : s.conns) {
        if (c->Live() && c->info.subscriptions.count(ch)) to.push_back(c);
      }
    }
    // One frame serves all receivers, since server frames carry no mask of their own.
    const std::string frame = Frame(0x1, text);
    // Taken just before the frames are handed to Send, so a frame may wait behind earlier output
    // after this moment.
    r.written = Clock::now();
    for (auto& c : to) {
      c->lastActivity = Clock::now();
      c->Send(frame);
    }
    r.delivered = to.size();
    return r;
  });
}

namespace {
// For the server thread. The list is copied under the lock and fn runs without it, so fn may take
// mu; the copies keep the connections alive meanwhile.
template <class Conns, class Fn>
size_t ForLive(std::mutex& mu, const Conns& conns, Fn fn) {
  Conns live;
  {
    std::lock_guard lk(mu);
    for (auto& c : conns) {
      if (c->Live()) live.push_back(c);
    }
  }
  for (auto& c : live) fn(*c);
  return live.size();
}
}  // namespace

// Goes to live connections whatever they subscribed to, even during a stall, and does not count as
// activity for the idle rule.
size_t FakeWsExchange::SendRaw(const std::string& text) {
  return impl_->OnServer([this, &text] {
    return ForLive(impl_->mu, impl_->conns, [&](Impl::Conn& c) { c.SendText(text); });
  });
}

size_t FakeWsExchange::Notice64008() {
  return impl_->OnServer([this] {
    return ForLive(impl_->mu, impl_->conns, [&](Impl::Conn& c) {
      // Joined by hand without escaping, which works because connId holds only hex digits. The
      // notice closes nothing; the test does that itself.
      c.SendText("{\"event\":\"notice\",\"code\":\"64008\",\"msg\":\"The connection will soon be closed for a "
                 "service upgrade. Please reconnect.\",\"connId\":\"" +
                 c.info.connId + "\"}");
    });
  });
}

void FakeWsExchange::DropAll() {
  impl_->OnServer([this] {
    std::vector<std::shared_ptr<Impl::Conn>> all;
    {
      std::lock_guard lk(impl_->mu);
      // Copied because Gone takes mu. Connections still in their handshake are included, and no
      // close frame is sent.
      all = impl_->conns;
    }
    for (auto& c : all) c->Gone();
  });
}

// Returns once the close frames are queued. Each connection ends later, by the client's answer or
// after kCloseWait.
void FakeWsExchange::CloseAll(int code, const std::string& reason) {
  impl_->OnServer([this, code, &reason] {
    ForLive(impl_->mu, impl_->conns, [&](Impl::Conn& c) { c.CloseWith(code, reason); });
  });
}

void FakeWsExchange::Stall(bool on) {
  // Set on the server thread, so the change falls between two handlers and never in the middle of
  // a request.
  impl_->OnServer([this, on] {
    std::lock_guard lk(impl_->mu);
    impl_->stalled = on;
  });
}

// Affects requests handled from now on; subscriptions already made stay and still receive pushes.
void FakeWsExchange::Refuse(const std::string& instId) {
  std::lock_guard lk(impl_->mu);
  impl_->refusedInst.insert(instId);
}

void FakeWsExchange::Refuse(const std::string& channel, const std::string& instId) {
  std::lock_guard lk(impl_->mu);
  impl_->refused.insert({channel, instId});
}

// Includes connections that failed the handshake or upgrade and those closed since.
size_t FakeWsExchange::ConnectionsAccepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

size_t FakeWsExchange::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  // Read as (open && upgraded) ? 1 : 0. A connection in the middle of closing still counts until
  // it is cut.
  for (const auto& c : impl_->conns) n += c->info.open && c->info.upgraded ? 1 : 0;
  return n;
}

std::vector<WsConnectionInfo> FakeWsExchange::Connections() const {
  std::lock_guard lk(impl_->mu);
  std::vector<WsConnectionInfo> out;
  // Copies, so the caller's view does not change as the connections go on.
  for (const auto& c : impl_->conns) out.push_back(c->info);
  return out;
}

std::set<WsChannel> FakeWsExchange::Subscriptions() const {
  std::lock_guard lk(impl_->mu);
  std::set<WsChannel> out;
  for (const auto& c : impl_->conns) {
    // Closed connections keep their last set, hence the test. A channel held by two connections
    // appears once.
    if (c->info.open) out.insert(c->info.subscriptions.begin(), c->info.subscriptions.end());
  }
  return out;
}

std::vector<int> FakeWsExchange::ClientCloseCodes() const {
  std::lock_guard lk(impl_->mu);
  std::vector<int> out;
  // In the order the connections were accepted, not in the order the closes arrived.
  for (const auto& c : impl_->conns) out.insert(out.end(), c->info.closeCodes.begin(), c->info.closeCodes.end());
  return out;
}

std::vector<std::string> FakeWsExchange::Faults() const {
  std::lock_guard lk(impl_->mu);
  return impl_->faults;
}

}  // namespace testsupport
