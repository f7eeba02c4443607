// The WebSocket session against the exchange's WebSocket double, and the
// double's own checks. The double is first driven by a bare client written
// here (frames by hand over a blocking socket), so that its checks do not
// rest on the session they are meant to judge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ws_session.h"
#include "platform/ws_url.h"
#include "platform/error.h"
#include "support/capture.h"
#include "support/fake_ws_exchange.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeWsExchange;
using testsupport::WsChannel;
using Clock = std::chrono::steady_clock;

// A WebSocket client by hand: the upgrade, masked frames out, frames in.
class BareClient {
 public:
  // Connects to loopback and returns once the whole response header has been read. A failure on
  // the way leaves status_ empty or unset instead of throwing, so a test that needs the upgrade
  // asserts on status() first.
  BareClient(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds for each read of the upgrade's answer, so that a silent server fails the test
    // and does not hang it. Next sets its own value later.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // The Sec-WebSocket-Accept value in the answer is not checked; tests look at the status line
    // only.
    Write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n\r\n");
    // TCP may split the header anywhere, so reading goes on until the blank line is in the buffer.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return;
    }
    // The 4 is the length of the blank-line marker. Only the header is erased, because the same
    // read may already have brought the first frames, and Next needs them.
    const size_t end = buf_.find("\r\n\r\n") + 4;
    status_ = buf_.substr(0, buf_.find("\r\n"));
    buf_.erase(0, end);
  }
  ~BareClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor, and both destructors would close it.
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  const std::string& status() const { return status_; }

  // Sends the payload as one unfragmented frame: 0x80 is the final-fragment bit, and the opcode
  // sits in the low four bits. The default 0x1 is text; tests also pass 0x2 for binary and 0x8 for
  // close.
  void Send(const std::string& payload, int opcode = 0x1) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const size_t n = payload.size();
    // The top bit of the second byte says that the frame is masked, as a client's frames must be.
    // Lengths up to 125 fit in the other seven bits; 126 and 127 announce a two-byte or eight-byte
    // length, high byte first. A payload of 300 bytes thus starts FE 01 2C after the opcode byte.
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff);
    }
    // The key goes out before the payload, and byte i is XORed with key byte i % 4. XOR with the
    // same key restores the payload, so a fixed key serves as well as a random one here.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    Write(f);
  }

  // The next frame: its opcode (-1 when none came within wait) and payload.
  std::pair<int, std::string> Next(std::chrono::milliseconds wait = 5s) {
    // A timeval's microseconds must stay below one million, hence the split: 500 ms becomes 0 s
    // and 500000 us. The limit holds for each recv, so a frame arriving in pieces may take longer
    // in all. A wait of zero would turn the timeout off.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      if (buf_.size() >= 2) {
        // The mask bit is dropped and no key is skipped, since a server sends its frames unmasked.
        const auto b1 = static_cast<unsigned char>(buf_[1]) & 0x7f;
        size_t pos = 2;
        uint64_t len = b1;
        // If the longer length field has not fully arrived, len keeps the marker 126 or 127. That
        // does no harm: pos has moved past the field, so the size test below fails and more is
        // read.
        if (b1 >= 126) {
          const size_t width = b1 == 126 ? 2 : 8;
          if (buf_.size() >= 2 + width) {
            len = 0;
            for (size_t i = 0; i < width; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
          }
          pos += width;
        }
        // The frame is taken only when header and payload are both complete.
        if (buf_.size() >= pos && buf_.size() >= pos + len) {
          const int opcode = static_cast<unsigned char>(buf_[0]) & 0x0f;
          std::string payload = buf_.substr(pos, len);
          // One read can bring several frames; what follows this one stays in the buffer for the
          // next call.
          buf_.erase(0, pos + len);
          return {opcode, payload};
        }
      }
      // A timeout, a closed connection and a socket error all come back as -1. A half-read frame
      // stays buffered, so a later call can finish it.
      if (!Fill()) return {-1, ""};
    }
  }
  // Any other frame, or none, turns into a text such as "<opcode 8>" or "<opcode -1>", so a failed
  // comparison shows what came instead.
  std::string NextText() {
    auto [opcode, payload] = Next();
    return opcode == 0x1 ? payload : "<opcode " + std::to_string(opcode) + ">";
  }

 private:
  // send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a write to a closed connection into an error return, where SIGPIPE would end the test
  // program. The error is not reported here; it shows as a missing answer.
  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::string status_;
};

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += s + "\n";
  return out;
}

TEST(FakeWsExchangeTest, SubscribesAnswersRefusesAndPushes) {
  FakeWsExchange ex;
  ex.Refuse("FOO-USDT");
  BareClient c(ex.Port(), "/ws/v5/business?brokerId=9999");
  ASSERT_EQ(c.status(), "HTTP/1.1 101 Switching Protocols");
  // This is the word ping in a text frame, not the protocol's own ping opcode.
  c.Send("ping");
  EXPECT_EQ(c.NextText(), "pong");
  // One request with two args gets one answer for each arg, in the order of args, and both repeat
  // the request's id.
  c.Send(R"({"id":"7","op":"subscribe","args":[{"channel":"candle15m","instId":"BTC-USDT"},)"
         R"({"channel":"candle15m","instId":"FOO-USDT"}]})");
  const std::string connId = ex.Connections().at(0).connId;
  EXPECT_EQ(c.NextText(), R"({"id":"7","event":"subscribe","arg":{"channel":"candle15m","instId":"BTC-USDT"},"connId":")" +
                              connId + "\"}");
  EXPECT_EQ(c.NextText(), R"({"id":"7","event":"error","code":"60018","msg":"Wrong URL or channel:candle15m,instId:FOO-USDT)"
                          R"( doesn't exist. Please use the correct URL, channel and parameters referring to API document.",)"
                          R"("connId":")" + connId + "\"}");
  // A refused channel does not become a subscription, and refusing it is no fault of the client:
  // Faults is empty at the end.
  EXPECT_EQ(ex.Subscriptions(), (std::set<WsChannel>{{"candle15m", "BTC-USDT"}}));

  const auto pushed = ex.Push("candle15m", "BTC-USDT", {{"1700000000000", "1", "2", "0.5", "1.5", "10", "11", "12", "1"}});
  EXPECT_EQ(pushed.delivered, 1u);
  EXPECT_EQ(c.NextText(), R"({"arg":{"channel":"candle15m","instId":"BTC-USDT"},)"
                          R"("data":[["1700000000000","1","2","0.5","1.5","10","11","12","1"]]})");
  // A push reaches only connections subscribed to that very channel and instrument; candle1H was
  // not asked for.
  EXPECT_EQ(ex.Push("candle1H", "BTC-USDT", {}).delivered, 0u);

  c.Send(R"({"op":"unsubscribe","args":[{"channel":"candle15m","instId":"BTC-USDT"}]})");
  EXPECT_EQ(c.NextText(), R"({"event":"unsubscribe","arg":{"channel":"candle15m","instId":"BTC-USDT"},"connId":")" +
                              connId + "\"}");
  EXPECT_TRUE(ex.Subscriptions().empty());
  const auto conns = ex.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/ws/v5/business?brokerId=9999");
  // The three are the ping, the subscribe and the unsubscribe, so the ping counts as a received
  // message too.
  EXPECT_EQ(conns[0].received.size(), 3u);
  EXPECT_TRUE(ex.Faults().empty()) << Joined(ex.Faults());
}

TEST(FakeWsExchangeTest, RecordsEveryBreachAsAFault) {
  struct Case {
    std::string send;
    std::string fault;  // part of the recorded fault
  };
  const std::string arg = R"({"channel":"candle1D","instId":"BTC-USDT"})";
  // Each request breaks one rule, and fault is a piece of the text recorded for it. The third
  // lacks its closing brace. In the last, 70000 spaces are legal JSON whitespace, so only the size
  // is wrong.
  const std::vector<Case> cases = {
      {"not json", "not JSON"},
      {R"(["op"])", "not a JSON object"},
      {R"({"op":"subscribe","args":[)" + arg + "]", "not JSON"},
      {R"({"op":"login","args":[)" + arg + "]}", "bad op"},
      {R"({"op":"subscribe","args":[]})", "args missing"},
      {R"({"op":"subscribe","args":[{"channel":"candle1D","instId":"BTC-USDT","x":"1"}]})", "exactly"},
      {R"({"op":"subscribe","args":[{"channel":"candle1D","instId":7}]})", "exactly"},
      {R"({"id":1,"op":"subscribe","args":[)" + arg + "]}", "id is not a string"},
      {R"({"op":"subscribe","op":"subscribe","args":[)" + arg + "]}", "twice"},
      {R"({"op":"subscribe","args":[)" + arg + R"(],"extra":true})", "unknown member"},
      {R"({"op":"subscribe","args":[)" + std::string(70000, ' ') + arg + "]}", "64 KB"},
  };
  FakeWsExchange ex;
  BareClient c(ex.Port(), FakeWsExchange::kBusinessPath);
  ASSERT_EQ(c.status(), "HTTP/1.1 101 Switching Protocols");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].send.substr(0, 80));
    c.Send(cases[i].send);
    const std::string answer = c.NextText();
    EXPECT_NE(answer.find(R"("code":"60012","msg":"Illegal request: )"), std::string::npos) << answer;
    const auto faults = ex.Faults();
    // Exactly one new fault for each request. All cases share one connection, so a breach is
    // answered and recorded but does not end it.
    ASSERT_EQ(faults.size(), i + 1);
    EXPECT_NE(faults.back().find(cases[i].fault), std::string::npos) << faults.back();
  }
  EXPECT_TRUE(ex.Subscriptions().empty());

  // The binary frame gets no answer: the next text read is already the one for the tickers
  // request.
  c.Send("\x01\x02", 0x2);
  c.Send(R"({"op":"subscribe","args":[{"channel":"tickers","instId":"BTC-USDT"}]})");
  EXPECT_NE(c.NextText().find(R"("code":"60018")"), std::string::npos);
  const auto faults = ex.Faults();
  // Eleven requests above and these two make 13 faults; the binary frame's is at index 11 and the
  // unknown channel's at 12.
  ASSERT_EQ(faults.size(), cases.size() + 2);
  EXPECT_NE(faults[cases.size()].find("binary frame"), std::string::npos);
  EXPECT_NE(faults[cases.size() + 1].find("unknown channel tickers"), std::string::npos);
}

TEST(FakeWsExchangeTest, CandlesOnPublicAnswer64001) {
  FakeWsExchange ex;
  BareClient c(ex.Port(), FakeWsExchange::kPublicPath);
  c.Send(R"({"op":"subscribe","args":[{"channel":"candle1D","instId":"BTC-USDT"}]})");
  EXPECT_NE(c.NextText().find(R"("event":"error","code":"64001")"), std::string::npos);
  // Here the candle subscription is a fault as well as an error answer, since the client chose the
  // wrong path.
  ASSERT_EQ(ex.Faults().size(), 1u);
  EXPECT_NE(ex.Faults()[0].find("/public"), std::string::npos);
  EXPECT_TRUE(ex.Subscriptions().empty());
}

TEST(FakeWsExchangeTest, LimitsRequestsAndConnectionAttempts) {
  FakeWsExchange::Options opts;
  opts.maxRequestsPerConnection = 3;
  opts.maxConnectsPerSecond = 1;
  FakeWsExchange ex(opts);
  {
    BareClient c(ex.Port(), FakeWsExchange::kBusinessPath);
    for (int i = 0; i < 4; ++i) {
      c.Send(R"({"op":"subscribe","args":[{"channel":"candle1D","instId":"BTC-USDT"}]})");
      const std::string answer = c.NextText();
      // Compares two truths: 60014 must be in the answer to the fourth request, i == 3, and in
      // none of the first three. Repeating the same subscription still uses up the allowance.
      EXPECT_EQ(answer.find("60014") != std::string::npos, i == 3) << answer;
    }
  }
  ASSERT_EQ(ex.Faults().size(), 1u);
  EXPECT_NE(ex.Faults()[0].find("more than 3 subscribe"), std::string::npos);
  // The first client is already gone, so this shows that attempts are counted, not open
  // connections. It relies on the lines above taking less than a second.
  BareClient second(ex.Port(), FakeWsExchange::kBusinessPath);
  ASSERT_TRUE(Eventually([&] { return ex.Faults().size() == 2; }, 5s));
  EXPECT_NE(ex.Faults()[1].find("connection attempts"), std::string::npos);
}

TEST(FakeWsExchangeTest, ClosesAnIdleConnectionWith4004UnlessStalled) {
  FakeWsExchange::Options opts;
  opts.idleTimeout = 300ms;
  FakeWsExchange ex(opts);
  BareClient c(ex.Port(), FakeWsExchange::kBusinessPath);
  const auto start = std::chrono::steady_clock::now();
  const auto [opcode, payload] = c.Next();
  EXPECT_EQ(opcode, 0x8);
  ASSERT_GE(payload.size(), 2u);
  // A close payload starts with its code in two bytes, high byte first: 0F A4 is 4004.
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]), 4004);
  // The clock starts only after the upgrade, when the idle time may already be running, so
  // slightly less than 300 ms is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // Stalled: no pong, and a client's close goes unanswered but is seen.
  BareClient quiet(ex.Port(), FakeWsExchange::kBusinessPath);
  ex.Stall(true);
  quiet.Send("ping");
  // The bytes 03 E8 are close code 1000, sent with the close opcode.
  quiet.Send(std::string("\x03\xe8", 2), 0x8);
  // The 500 ms outlast the idle limit of 300 ms, so -1 means that neither a pong, nor a close
  // answer, nor a 4004 close came.
  EXPECT_EQ(quiet.Next(500ms).first, -1);
  EXPECT_EQ(ex.ClientCloseCodes(), std::vector<int>{1000});
  // Index 1 is the second connection, in order of arrival. The close frame is kept apart in
  // ClientCloseCodes and is not among the received messages.
  EXPECT_EQ(ex.Connections().at(1).received, std::vector<std::string>{"ping"});
  EXPECT_TRUE(ex.Faults().empty()) << Joined(ex.Faults());
}

// One session and what its handlers saw, run from the test's thread.
struct Client {
  // Declared first and so destroyed last: the members the handlers write to go before the loop
  // does. This relies on the loop calling no handler while it is destroyed, the rule
  // NoHandlerRunsOnceTheLoopIsGone checks.
  platform::WsLoop loop;
  std::shared_ptr<platform::WsConnection> conn;
  int opened = 0;
  std::vector<std::string> messages;
  int closedCount = 0;
  // Two questions in one: a value means that the connection has ended, and the Error inside tests
  // true only if it ended by a failure.
  std::optional<platform::Error> closed;
  Clock::time_point closedAt;

  void Open(platform::WsOptions opts) {
    // The handlers capture this, so a Client must stay where it is once Open has been called.
    conn = loop.Open(std::move(opts),
                     {[this] { ++opened; }, [this](std::string_view m) { messages.emplace_back(m); },
                      [this](platform::Error e) {
                        // Counted, not just flagged, so that tests can show the end is reported
                        // once.
                        ++closedCount;
                        closed = std::move(e);
                        closedAt = Clock::now();
                      }});
  }
  // Runs the loop in slices of 20 ms and looks at pred between them, on the same thread as the
  // handlers, so their fields need no lock. The last call to pred counts a condition that came
  // true in the final slice.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (!pred() && Clock::now() < end) loop.RunFor(20ms);
    return pred();
  }
  bool HasMessage(const std::string& part) const {
    for (const auto& m : messages) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string Why() const { return closed ? closed->message() : "<open>"; }
};

platform::WsOptions Options(const std::string& url) {
  platform::WsOptions o;
  o.url = url;
  return o;
}

const std::string kSubscribeBtc = R"({"id":"1","op":"subscribe","args":[{"channel":"candle1m","instId":"BTC-USDT"}]})";

TEST(WsSessionTest, OpensSubscribesAndReceivesAPushWhole) {
  FakeWsExchange ex;
  Client c;
  c.Open(Options(ex.Url("/ws/v5/business?brokerId=9999")));
  // Queued before the upgrade: they go out once open, whole and in order.
  c.conn->Send("ping");
  c.conn->Send(kSubscribeBtc);
  c.conn->Send(R"({"op":"subscribe","args":[{"channel":"candle1D","instId":"ETH-USDT"}]})");
  // Three sends give three answers, so the count alone tells when all have been dealt with.
  ASSERT_TRUE(c.RunUntil([&] { return c.messages.size() == 3; })) << c.Why();
  EXPECT_EQ(c.opened, 1);
  EXPECT_TRUE(c.conn->IsOpen());
  EXPECT_EQ(c.messages[0], "pong");
  EXPECT_TRUE(c.HasMessage(R"("id":"1","event":"subscribe","arg":{"channel":"candle1m","instId":"BTC-USDT"})"));

  std::vector<std::vector<std::string>> rows;
  // Rows one minute apart. Each takes 56 characters and a comma, so 2000 of them make a message of
  // about 114000 bytes, too large for the two-byte length form.
  for (int i = 0; i < 2000; ++i) rows.push_back({std::to_string(1700000000000 + i * 60000), "1", "2", "0.5", "1.5", "10", "11", "12", "1"});
  ASSERT_EQ(ex.Push("candle1m", "BTC-USDT", rows).delivered, 1u);
  ASSERT_TRUE(c.RunUntil([&] { return c.messages.size() == 4; }));
  EXPECT_GT(c.messages[3].size(), 100000u);
  // rfind from position 0 that returns 0 means starts with. Together with the "]]}" check below,
  // it shows that both ends of the long message arrived in one piece.
  EXPECT_EQ(c.messages[3].rfind(R"({"arg":{"channel":"candle1m","instId":"BTC-USDT"},"data":[["1700000000000",)", 0), 0u);
  EXPECT_EQ(c.messages[3].substr(c.messages[3].size() - 3), "]]}");

  const auto conns = ex.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/ws/v5/business?brokerId=9999");
  ASSERT_EQ(conns[0].received.size(), 3u);
  EXPECT_EQ(conns[0].received[1], kSubscribeBtc);
  EXPECT_EQ(ex.Subscriptions(), (std::set<WsChannel>{{"candle1m", "BTC-USDT"}, {"candle1D", "ETH-USDT"}}));
  EXPECT_EQ(c.closedCount, 0);
  EXPECT_TRUE(ex.Faults().empty()) << Joined(ex.Faults());
}

TEST(WsSessionTest, WssTrustsTheGivenBundleAndNothingElse) {
  FakeWsExchange::Options opts;
  opts.tls = true;
  FakeWsExchange ex(opts);
  {
    Client c;
    auto o = Options(ex.Url());
    // The double's certificate serves as its own trust root, so its file is the whole bundle.
    o.caBundle = ex.CertFile();
    c.Open(o);
    c.conn->Send("ping");
    // An early close ends the wait too, so a failed handshake shows its reason at once and not
    // after the full timeout.
    ASSERT_TRUE(c.RunUntil([&] { return !c.messages.empty() || c.closed; })) << c.Why();
    EXPECT_EQ(c.messages, std::vector<std::string>{"pong"}) << c.Why();
  }
  testsupport::TempDir other;
  const auto stranger = testsupport::WriteSelfSignedCert(other.path());
  // Neither an unrelated self-signed certificate nor the empty bundle, which stands for the
  // system's roots, may vouch for the double.
  for (const std::string& bundle : {stranger.certFile, std::string()}) {
    SCOPED_TRACE(bundle.empty() ? "system roots" : "another certificate");
    Client c;
    auto o = Options(ex.Url());
    o.caBundle = bundle;
    c.Open(o);
    ASSERT_TRUE(c.RunUntil([&] { return c.closed.has_value(); }));
    // The handshake fails before any upgrade, so the open handler never runs.
    EXPECT_EQ(c.opened, 0);
    EXPECT_EQ(c.closed->kind(), platform::ErrorKind::Connection);
    EXPECT_EQ(c.closed->message().rfind("TLS handshake: ", 0), 0u) << c.Why();
  }
}

TEST(WsSessionTest, AMessageOverTheLimitEndsTheConnection) {
  struct Case {
    size_t limit;
    size_t sent;
    bool kept;
  };
  // The limit itself is allowed: 100000 bytes pass and 100001 do not. The third case goes far over
  // a limit of 1 MiB.
  for (const Case& k : {Case{100000, 100000, true}, Case{100000, 100001, false}, Case{size_t{1} << 20, size_t{2} << 20, false}}) {
    SCOPED_TRACE(std::to_string(k.sent) + " bytes, limit " + std::to_string(k.limit));
    FakeWsExchange ex;
    Client c;
    auto o = Options(ex.Url());
    o.maxMessageBytes = k.limit;
    c.Open(o);
    ASSERT_TRUE(c.RunUntil([&] { return c.opened == 1; })) << c.Why();
    ASSERT_EQ(ex.SendRaw(std::string(k.sent, 'x')), 1u);
    // A second message tells ending from skipping: a session that merely dropped the long one
    // would still deliver this.
    ex.SendRaw("after");
    ASSERT_TRUE(c.RunUntil([&] { return c.closed || c.HasMessage("after"); })) << c.Why();
    if (k.kept) {
      ASSERT_EQ(c.messages.size(), 2u);
      EXPECT_EQ(c.messages[0].size(), k.sent);
      continue;
    }
    EXPECT_TRUE(c.messages.empty());
    EXPECT_EQ(c.closed->kind(), platform::ErrorKind::Protocol);
    EXPECT_NE(c.closed->message().find("message too long"), std::string::npos) << c.Why();
    // 1009 is the protocol's code for a message too big. It is polled for, because the double sees
    // the close in its own time.
    EXPECT_TRUE(Eventually([&] { return ex.ClientCloseCodes() == std::vector<int>{1009}; }));
  }
}

TEST(WsSessionTest, CloseEndsWithinTheCloseTimeoutAnsweredOrNot) {
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled server" : "answering server");
    FakeWsExchange ex;
    Client c;
    auto o = Options(ex.Url());
    o.closeTimeout = 400ms;
    c.Open(o);
    ASSERT_TRUE(c.RunUntil([&] { return c.opened == 1; })) << c.Why();
    // Stalled only after the open, as the upgrade itself needs an answering server.
    ex.Stall(stalled);
    const auto start = Clock::now();
    c.conn->Close();
    c.conn->Send("ignored once closing");
    // IsOpen turns false inside Close, before the loop has run again.
    EXPECT_FALSE(c.conn->IsOpen());
    ASSERT_TRUE(c.RunUntil([&] { return c.closed.has_value(); }, 5s));
    EXPECT_FALSE(*c.closed) << c.Why();  // asked for: no error
    if (stalled) {
      // Without an answer the session waits out its 400 ms; the bound leaves 50 ms for timer
      // slack. An answering server has no lower bound.
      EXPECT_GE(c.closedAt - start, 350ms);
    }
    EXPECT_TRUE(Eventually([&] { return ex.ClientCloseCodes() == std::vector<int>{1000}; }));
    // Runs on a little, so that a second report of the end would be counted.
    c.loop.RunFor(50ms);
    EXPECT_EQ(c.closedCount, 1);
    // Nothing was received, so the Send after Close was dropped and not queued.
    EXPECT_EQ(ex.Connections().at(0).received, std::vector<std::string>{});
  }
}

// A port where nothing listens, and one whose listener never accepts (the
// kernel completes the TCP handshake, nobody answers the upgrade).
class Listener {
 public:
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which.
  // Without listen, the socket is closed again, so a connect to that port is refused as long as no
  // other program takes it.
  explicit Listener(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen) {
      ::listen(fd_, 8);
    } else {
      ::close(fd_);
      // Keeps the destructor from closing that number again, which may by then belong to another
      // descriptor.
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(WsSessionTest, AFailedOpenEndsWithinTheConnectTimeout) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "never upgrades" : "refused");
    Listener l(listening);
    Client c;
    auto o = Options("ws://127.0.0.1:" + std::to_string(l.port()) + "/ws/v5/business");
    o.connectTimeout = 400ms;
    const auto start = Clock::now();
    c.Open(o);
    ASSERT_TRUE(c.RunUntil([&] { return c.closed.has_value(); }, 5s));
    EXPECT_EQ(c.opened, 0);
    // TCP connects here and only the upgrade's answer is missing, so connectTimeout has to cover
    // the whole open, not just the TCP connect.
    if (listening) {
      EXPECT_EQ(c.closed->kind(), platform::ErrorKind::Timeout) << c.Why();
      EXPECT_EQ(c.closed->message(), "connect: timed out after 400 ms");
      EXPECT_GE(c.closedAt - start, 350ms);
    } else {
      EXPECT_EQ(c.closed->kind(), platform::ErrorKind::Connection) << c.Why();
      EXPECT_EQ(c.closed->message(), "connect: Connection refused");
    }
    c.loop.RunFor(50ms);
    EXPECT_EQ(c.closedCount, 1);
  }
}

TEST(WsSessionTest, ADeclinedUpgradeIsAProtocolError) {
  FakeWsExchange ex;
  Client c;
  c.Open(Options(ex.Url("/ws/v5/nowhere")));
  ASSERT_TRUE(c.RunUntil([&] { return c.closed.has_value(); }, 5s));
  EXPECT_EQ(c.opened, 0);
  EXPECT_EQ(c.closed->kind(), platform::ErrorKind::Protocol) << c.Why();
  // The prefix names the step that failed: the connection stood, but the server did not accept the
  // upgrade.
  EXPECT_EQ(c.closed->message().rfind("upgrade: ", 0), 0u) << c.Why();
  ASSERT_EQ(ex.Faults().size(), 1u);
  EXPECT_NE(ex.Faults()[0].find("unknown path /ws/v5/nowhere"), std::string::npos);
}

TEST(WsSessionTest, RefusesUrlsItCannotSendSafely) {
  // Apart from a wrong scheme, a missing host and ports outside 1 to 65535, these hold text that
  // has no place in the request. The one with a line break would add a header line of its own if
  // it were sent as it stands.
  for (const std::string url : {"http://127.0.0.1/ws", "ws://", "ws:///path", "ws://host:0/", "ws://host:99999/",
                                "ws://host/pa th", "ws://host/a\r\nX-Injected: 1", "ws://user@host/", "ws://[::1/",
                                "ws://host/#frag"}) {
    SCOPED_TRACE(url);
    Client c;
    c.Open(Options(url));
    EXPECT_EQ(c.closedCount, 0);  // reported from the loop, not from Open
    ASSERT_TRUE(c.RunUntil([&] { return c.closed.has_value(); }, 2s));
    EXPECT_EQ(c.closed->kind(), platform::ErrorKind::Invalid);
    // The message must not repeat the URL's own text.
    EXPECT_EQ(c.closed->message().find("X-Injected"), std::string::npos);
    EXPECT_FALSE(c.conn->IsOpen());
  }
}

TEST(WsUrlTest, ReadsWhatTheUpgradeNeeds) {
  struct Case {
    const char* url;
    bool tls;
    const char *host, *port, *hostHeader, *target;
  };
  // The host loses its IPv6 brackets while hostHeader keeps them, along with a port the URL spells
  // out. Without one, the port is 80 for ws and 443 for wss. The target gets a leading slash when
  // the URL has no path, so "?q=1" becomes "/?q=1", and a bare trailing question mark is dropped.
  const Case cases[] = {
      {"wss://ws.example.com:8443/ws/v5/business?brokerId=9", true, "ws.example.com", "8443", "ws.example.com:8443",
       "/ws/v5/business?brokerId=9"},
      {"WS://host", false, "host", "80", "host", "/"},
      {"wss://host?q=1", true, "host", "443", "host", "/?q=1"},
      {"ws://host/path?", false, "host", "80", "host", "/path"},
      {"ws://[::1]:9001/x", false, "::1", "9001", "[::1]:9001", "/x"},
      {"ws://127.0.0.1:65535/", false, "127.0.0.1", "65535", "127.0.0.1:65535", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    platform::WsEndpoint e;
    // An Error that tests false means success; only then are the fields of e compared.
    ASSERT_FALSE(platform::ParseWsUrl(c.url, e));
    EXPECT_EQ(e.tls, c.tls);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.hostHeader, c.hostHeader);
    EXPECT_EQ(e.target, c.target);
  }
  // Each refusal says which part is wrong.
  const std::pair<const char*, const char*> bad[] = {
      {"http://host/", "not ws:// or wss://"}, {"ws://", "no host"},           {"ws://:80/", "no host"},
      {"ws://[::1", "unclosed [ in the host"}, {"ws://[zz]/", "bad IPv6 address"}, {"ws://[::1]x/", "text after the host"},
      {"ws://host:/", "empty port"},           {"ws://host:0/", "bad port"},     {"ws://host:123456/", "bad port"},
      {"ws://ho st/", "bad character in the host"}, {"ws://host/a b", "bad character in the path or query"},
  };
  for (const auto& [url, why] : bad) {
    SCOPED_TRACE(url);
    platform::WsEndpoint e;
    platform::Error err = platform::ParseWsUrl(url, e);
    EXPECT_EQ(err.kind(), platform::ErrorKind::Invalid);
    EXPECT_EQ(err.message(), std::string("bad WebSocket URL: ") + why);
  }
}

TEST(WsSessionTest, ThePeerEndingTheConnectionIsAnError) {
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "closed with 4004");
    FakeWsExchange ex;
    Client c;
    c.Open(Options(ex.Url()));
    ASSERT_TRUE(c.RunUntil([&] { return c.opened == 1; })) << c.Why();
    // DropAll ends the connection without a close frame, CloseAll sends one with a code and a
    // reason. Both are Connection errors, and only the second has a code and reason to report.
    if (drop) {
      ex.DropAll();
    } else {
      ex.CloseAll(4004, "No data received in 30s.");
    }
    ASSERT_TRUE(c.RunUntil([&] { return c.closed.has_value(); }, 5s));
    EXPECT_EQ(c.closed->kind(), platform::ErrorKind::Connection);
    if (drop) {
      EXPECT_EQ(c.closed->message().rfind("connection lost: ", 0), 0u) << c.Why();
    } else {
      EXPECT_EQ(c.closed->message(), "closed by peer: 4004 No data received in 30s.");
    }
    EXPECT_TRUE(ex.ClientCloseCodes().empty());  // an answer, not a close of its own
  }
}

TEST(WsSessionTest, WakeFromAnotherThreadEndsRunForEarly) {
  platform::WsLoop loop;
  loop.Wake();  // before: the next RunFor returns at once
  auto start = Clock::now();
  loop.RunFor(10s);
  // Half the requested 10 s is a wide margin on a slow machine, yet it still tells a woken loop
  // from one that waited its time out.
  EXPECT_LT(Clock::now() - start, 5s);

  start = Clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    loop.Wake();
  });
  loop.RunFor(10s);
  // Joined before the locals that the thread uses by reference go away.
  waker.join();
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_LT(Clock::now() - start, 5s);

  // Without a Wake it waits its time out, connections or none.
  start = Clock::now();
  // A Wake is used up by the RunFor it ends; one left over from above would cut this wait short.
  loop.RunFor(100ms);
  EXPECT_GE(Clock::now() - start, 90ms);
}

TEST(WsSessionTest, NoHandlerRunsOnceTheLoopIsGone) {
  FakeWsExchange ex;
  // Shared and captured by value, so the counter outlives the block and a late handler would still
  // have a live one to raise.
  auto calls = std::make_shared<int>(0);
  std::shared_ptr<platform::WsConnection> kept;
  {
    platform::WsLoop loop;
    bool opened = false;
    kept = loop.Open(Options(ex.Url()), {[&] { opened = true; }, [calls](std::string_view) { ++*calls; },
                                         [calls](platform::Error) { ++*calls; }});
    const auto end = Clock::now() + 10s;
    while (!opened && Clock::now() < end) loop.RunFor(20ms);
    ASSERT_TRUE(opened);
    // Sent after the last RunFor, so no handler can have seen it when the loop is destroyed.
    ex.SendRaw("unread");
    ASSERT_TRUE(Eventually([&] { return ex.OpenConnections() == 1; }));
  }
  // Neither the message nor the end of the connection is reported: destroying the loop is silent.
  EXPECT_EQ(*calls, 0);
  EXPECT_FALSE(kept->IsOpen());
  // The connection object outlives its loop in kept; Send and Close on it must then be harmless
  // calls that do nothing.
  kept->Send("nowhere");
  kept->Close();
  // The socket is closed along with the loop, even though kept still holds the connection object.
  EXPECT_TRUE(Eventually([&] { return ex.OpenConnections() == 0; }));
}

}  // namespace
