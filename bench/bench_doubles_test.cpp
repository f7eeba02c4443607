// The benchmark doubles judge every request of a run; a double that frames
// or checks wrongly makes every figure wrong, so their rules are tested here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fast_collector.h"
#include "fast_exchange.h"
#include "http_server.h"
#include "road_data.h"

namespace {

// A raw client: what it sends goes out exactly as written, split or not.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // EXPECT is used because a fatal ASSERT returns from the function, which GoogleTest does not
    // allow in a constructor.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The five-second receive timeout keeps Read and Closed from hanging the test when the server
    // neither answers nor closes.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
  // that would end the test program.
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `responses` complete answers of the echo handler below have
  // come, or the peer closes; returns all read.
  std::string Read(int responses) {
    std::string got;
    char buf[4096];
    while (Count(got) < responses) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is the peer's close and a negative value an error or the timeout; either way the
      // partial text is returned, so the caller's failure message can show it.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True only for an orderly end of stream. A timeout gives -1 and an unread byte gives 1, so both
  // count as not closed; read the answer first.
  bool Closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  static int Count(const std::string& s) {
    int n = 0;
    // Each blank line ends one header block. That equals one answer as long as the bodies hold no
    // blank line of their own, and stepping by 4 avoids finding the same one twice.
    for (size_t at = s.find("\r\n\r\n"); at != std::string::npos; at = s.find("\r\n\r\n", at + 4)) ++n;
    return n;
  }
  int fd_;
};

// Echoes method, target and body length, so framing shows in the answers.
bench::HttpServer EchoServer() {
  return bench::HttpServer([](const bench::HttpRequestView& r, std::string& out) {
    bench::HttpServer::Respond(out, 200, "OK", "", "");
    // With an empty body the response ends in the blank line, so inserting two bytes before the
    // end adds one more header line ahead of it. The request body is echoed inside that header and
    // so must not contain line breaks.
    out.insert(out.size() - 2, "X-Echo: " + std::string(r.method) + " " + std::string(r.target) + " " +
                                   std::to_string(r.body.size()) + " " + std::string(r.body) + "\r\n");
  });
}

TEST(BenchHttpServer, FramesKeptAliveSplitAndPipelinedRequests) {
  bench::HttpServer server(EchoServer());
  RawClient c(server.port());
  // One request split inside its head and its body, then two in one write.
  c.Send("POST /a HTTP/1.1\r\nContent-Le");
  // The pauses let the server read the first piece before the next is sent, so it has to resume in
  // the middle of a header name and later in the middle of the body.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.Send("ngth: 5\r\n\r\nab");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.Send("cde");
  // Two requests in one write: the server must keep the bytes left over after the first. The
  // lower-case header name also checks that names are matched without regard to case.
  c.Send("GET /b?x=1 HTTP/1.1\r\n\r\nPOST /c HTTP/1.1\r\ncontent-length: 2\r\n\r\nxy");
  std::string got = c.Read(3);
  EXPECT_NE(got.find("X-Echo: POST /a 5 abcde\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Echo: GET /b?x=1 0 \r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Echo: POST /c 2 xy\r\n"), std::string::npos) << got;
  EXPECT_LT(got.find("/a "), got.find("/b?")) << "answers out of order";
  EXPECT_LT(got.find("/b?"), got.find("/c "));
  // One accepted connection for three answers shows that it was kept alive throughout.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(BenchHttpServer, ClosesWhenAskedAndOnUnframedBodies) {
  bench::HttpServer server(EchoServer());
  // The first two requests are answered and then closed, since HTTP/1.0 does not keep alive by
  // default. The last two give no usable body length, so the server could not tell where a next
  // request begins and must refuse and close.
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "200 OK"},
      {"GET / HTTP/1.0\r\n\r\n", "200 OK"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "400 Bad Request"},
  };
  for (const Case& k : cases) {
    // A fresh connection per case, because the server is expected to end each one.
    RawClient c(server.port());
    c.Send(k.request);
    std::string got = c.Read(1);
    EXPECT_NE(got.find(k.answer), std::string::npos) << k.request << " -> " << got;
    EXPECT_TRUE(c.Closed()) << k.request;
  }
}

TEST(BenchFastExchange, ServesOnlyTheJobsExactParameters) {
  bench::FastExchange ex;
  // Two jobs are loaded so that the value of one can be tried on the other: the after of jobs[0]
  // is well formed but wrong for jobs[1].
  std::vector<bench::BenchJob> jobs = bench::MakeJobs(2);
  ex.Load(jobs);
  const std::string id = jobs[1].instId, after = std::to_string(jobs[1].after);
  const std::string path = std::string(bench::FastExchange::kCandlesPath);
  struct Case {
    std::string target;
    const char* reason;  // "" when served
  } cases[] = {
      {path + "?instId=" + id + "&bar=1m&limit=100&after=" + after, ""},
      {path + "?after=" + after + "&limit=100&bar=1m&instId=" + id, ""},  // any order
      {path + "?instId=J00001%2DUSDT&bar=1m&limit=100&after=" + after, ""},
      {path + "?instId=" + id + "&bar=1m&limit=100", "bad parameter after="},
      {path + "?instId=" + id + "&bar=1m&limit=100&after=" + std::to_string(jobs[0].after), "bad parameter after="},
      {path + "?instId=" + id + "&bar=1m&after=" + after, "bad parameter limit="},
      {path + "?instId=" + id + "&bar=5m&limit=100&after=" + after, "bad parameter bar=5m"},
      {path + "?instId=" + id + "&bar=1m&limit=100&after=" + after + "&before=1", "unexpected parameter before"},
      {path + "?instId=" + id + "&instId=" + id + "&bar=1m&limit=100&after=" + after, "repeated parameter instId"},
      {path + "?instId=J09999-USDT&bar=1m&limit=100&after=" + after, "unknown instId"},
      {path + "?instId=" + id + "%zz&bar=1m", "bad parameter instId"},
      {path + "x?instId=" + id, "not found"},
  };
  for (const Case& k : cases) {
    std::string reason;
    const std::string* page = ex.Check(k.target, reason);
    if (*k.reason == '\0') {
      ASSERT_NE(page, nullptr) << k.target << ": " << reason;
      // The stored response is status line, headers and body together, so the page body is looked
      // for inside it.
      EXPECT_NE(page->find(bench::PageBody(jobs[1])), std::string::npos);
    } else {
      EXPECT_EQ(page, nullptr) << k.target;
      // Compares only the start of the reason, so "bad parameter after=" covers both a missing
      // value and a wrong one.
      EXPECT_EQ(reason.rfind(k.reason, 0), 0u) << k.target << ": " << reason;
    }
  }
}

TEST(BenchFastCollector, TakesOneJsonObjectOnly) {
  // The cases include two objects in a row, an object cut short and a byte that is not valid
  // UTF-8, which fails although the braces and quotes are in order.
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":[1,{"c":null}]})", true},
      {" \n{}\n ", true},
      {"[{}]", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1)", false},
      {"{\"a\":\"\xff\"}", false},
      {"", false},
      {"\"text\"", false},
  };
  for (const Case& k : cases) EXPECT_EQ(bench::FastCollector::IsJsonObject(k.body), k.ok) << k.body;
}

TEST(BenchFastCollector, CountsTheRecordsOfAnObjectOrAnArrayOfObjects) {
  // Nested objects do not count, so the second case gives 3 and not 4. One element that is no
  // object makes the whole body worth 0, whatever stood before it.
  struct Case {
    const char* body;
    size_t records;
  } cases[] = {
      {R"({"a":[{"b":1}]})", 1},
      {R"([{"a":1},{"b":[{"c":2}]},{}])", 3},
      {" [ {} ] ", 1},
      {"[]", 0},
      {R"([{"a":1},2])", 0},
      {R"([{"a":1},[{}]])", 0},
      {R"([{"a":1},"x"])", 0},
      {R"([{"a":1}] {})", 0},
      {R"([{"a":1})", 0},
      {"[{\"a\":\"\xff\"}]", 0},
      {"\"text\"", 0},
      {"", 0},
  };
  for (const Case& k : cases) EXPECT_EQ(bench::FastCollector::RecordsIn(k.body), k.records) << k.body;
}

TEST(BenchRoadData, PageWorkIsTheDaemonsFourCommandsAndOneRecordPerRow) {
  bench::BenchJob job = bench::MakeJobs(8)[7];
  bench::PageWork w = bench::MakePageWork(job);
  ASSERT_EQ(w.records.size(), size_t(bench::kRowsPerPage));
  ASSERT_EQ(w.commandEnds.size(), size_t(4 * bench::kRowsPerPage));
  // commandEnds[i] is the offset just past command i, so command 0 spans from 0 to commandEnds[0],
  // and command i starts at commandEnds[i-1].
  std::string first(w.commands, 0, w.commandEnds[0]);
  const std::string key = bench::FirstCandleKey(job);
  // In the Redis protocol an argument is written as $, its byte length, a line break and the
  // bytes; a wrong length would shift everything after it. The $4 below is the length of "6000".
  EXPECT_NE(first.find("SET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("EX\r\n$4\r\n6000\r\n"), std::string::npos) << first;
  // Index 3 is the fourth and last command of the first row, the one that adds the candle to its
  // index.
  std::string zadd(w.commands, w.commandEnds[2], w.commandEnds[3] - w.commandEnds[2]);
  EXPECT_NE(zadd.find(bench::IndexKey(job)), std::string::npos) << zadd;
  EXPECT_NE(w.records[0].find(R"("InstId":")" + job.instId + R"(","Period":"1m")"), std::string::npos)
      << w.records[0];
  EXPECT_TRUE(bench::FastCollector::IsJsonObject(w.records[0]));
}

}  // namespace
