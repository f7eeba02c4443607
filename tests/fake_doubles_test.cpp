// The doubles are only worth something if they refuse what the real peers
// refuse. These tests drive them with libcurl, the same client stack the
// collector uses, and compute signatures with the openssl tool so a shared
// mistake in signing code cannot hide. One file for both doubles: they
// share the client helpers and the signing by the openssl tool.
#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/proc_stats.h"
#include "support/redis_server.h"

namespace {

using testsupport::CollectorPost;
using testsupport::ExchangeAnswer;
using testsupport::ExchangeRequest;
using testsupport::Eventually;
using testsupport::FakeCollector;
using testsupport::FakeExchange;
using namespace std::chrono_literals;

// The query belongs to the constant because the signature covers it: signing the bare path is one
// of the refused cases below.
const char* const kTickers = "/api/v5/market/tickers?instType=SPOT";

// Transport and HTTP results are kept apart. A refused request has code CURLE_OK and a status such
// as 401, while a connection closed without an answer has another code and status 0.
struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// byte count received would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// On curl, an easy handle reused for the next request keeps its connection.
HttpResult SendOn(CURL* curl, const std::string& method, const std::string& url,
                  const std::vector<std::string>& headerLines, const std::string& body,
                  const std::string& caFile, long timeoutMs) {
  HttpResult r;
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, but the list itself must live until the transfer is over,
  // so it is freed after curl_easy_perform. With no header lines it stays null, which clears the
  // list an earlier request left on the handle.
  for (const auto& h : headerLines) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    // libcurl keeps this pointer without copying the body, so the string must outlive the
    // transfer. The size is passed as well, so the length does not depend on finding a terminator.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  // The pointer is to this call's own result and stays on the handle afterwards, so a reused
  // handle must be given a new one before each transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Requests run in several threads at once, and libcurl's signal-based time-outs are not fit for
  // that.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Both the certificate chain and the host name are checked, which is what gives the TLS test's
  // failing handshake its meaning.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  r.code = curl_easy_perform(curl);
  // The status is 0 when no response arrived; the tests for dropped connections rely on that.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  return r;
}

// caFile empty: the system trust store.
HttpResult Send(const std::string& method, const std::string& url,
                const std::vector<std::string>& headerLines, const std::string& body = "",
                const std::string& caFile = "", long timeoutMs = 10000) {
  // A handle for each call means a new connection each time and nothing shared between threads, so
  // Send can be run from Parallel.
  CURL* curl = curl_easy_init();
  HttpResult r = SendOn(curl, method, url, headerLines, body, caFile, timeoutMs);
  curl_easy_cleanup(curl);
  return r;
}

// One client connection kept alive across requests, as the daemon's are.
class Session {
 public:
  // The session owns the handle. Copying is disabled because two sessions would otherwise clean up
  // the same one.
  Session() : curl_(curl_easy_init()) {}
  ~Session() { curl_easy_cleanup(curl_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  HttpResult Get(const std::string& url) { return SendOn(curl_, "GET", url, {}, "", "", 10000); }
  HttpResult Post(const std::string& url, const std::string& body, long timeoutMs = 10000) {
    return SendOn(curl_, "POST", url, {"Content-Type: application/json"}, body, "", timeoutMs);
  }

 private:
  CURL* curl_;
};

// Requests run in parallel threads; results in the order started.
class Parallel {
 public:
  // The request is captured by value because the thread can outlive this call's parameter. Each
  // thread writes to its own list node, and list nodes stay put when later calls add more, so no
  // lock is needed.
  void Run(std::function<HttpResult()> request) {
    results_.emplace_back();
    threads_.emplace_back([request, slot = &results_.back()] { *slot = request(); });
  }
  // Results may be read only after the threads have been joined. Clearing the thread list
  // afterwards keeps the destructor from joining them a second time.
  std::vector<HttpResult> Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return {results_.begin(), results_.end()};
  }
  // A test that leaves early through an ASSERT gets here with threads still running, and
  // destroying a joinable std::thread ends the process. The wait is bounded by the requests' own
  // time-out, 10 seconds by default.
  ~Parallel() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::list<HttpResult> results_;  // stable slots while threads write them
  std::vector<std::thread> threads_;
};

HttpResult Get(const std::string& url, const std::vector<std::string>& headers = {},
               const std::string& caFile = "") {
  return Send("GET", url, headers, "", caFile);
}

HttpResult PostJson(const std::string& url, const std::string& body, long timeoutMs = 10000) {
  return Send("POST", url, {"Content-Type: application/json"}, body, "", timeoutMs);
}

std::string IsoTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Seconds and milliseconds come from one count, so they belong to the same instant: 5123 ms
  // gives second 5 and fraction 123, and the text ends in 05.123Z.
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// HMAC by the openssl command line tool, not by any code under test.
std::string ShellSign(const std::string& secret, const std::string& message) {
  // Single quotes keep the shell away from characters such as ? and & in the target, so neither
  // argument may contain a single quote itself. printf %s adds no newline to the signed text, and
  // -w0 adds none to the result; either would spoil the signature.
  const std::string cmd = "printf %s '" + message + "' | openssl dgst -sha256 -hmac '" + secret +
                          "' -binary | base64 -w0";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[128];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The defaults match an exchange built with default options, so {} stands for a correctly signed
// request and a test changes just the part it wants wrong. The timestamp is taken when the object
// is made, so build it shortly before sending.
struct SignedParts {
  std::string key = FakeExchange::Options{}.apiKey;
  std::string secret = FakeExchange::Options{}.secretKey;
  std::string passphrase = FakeExchange::Options{}.passphrase;
  std::string timestamp = IsoTimestamp(std::chrono::system_clock::now());
  std::string signedTarget;  // what goes into the signature; the request target if empty
  std::string dropHeader;    // a header to leave out
};

// The signature covers the timestamp, the word GET and the target joined without separators, so
// these headers fit GET requests only.
std::vector<std::string> SignedHeaders(const std::string& target, const SignedParts& p) {
  const std::string signedTarget = p.signedTarget.empty() ? target : p.signedTarget;
  std::vector<std::string> all = {
      "OK-ACCESS-KEY: " + p.key,
      "OK-ACCESS-SIGN: " + ShellSign(p.secret, p.timestamp + "GET" + signedTarget),
      "OK-ACCESS-TIMESTAMP: " + p.timestamp,
      "OK-ACCESS-PASSPHRASE: " + p.passphrase,
      "Accept: application/json",
      "Content-Type: application/json; charset=UTF-8",
      "Cookie: locale=en_US",
      "x-simulated-trading: 1",
  };
  std::vector<std::string> out;
  // The name is compared together with its colon and at the start of the line. The remaining
  // headers stay correct, so the exchange has one single reason to refuse.
  for (const auto& h : all) {
    if (p.dropHeader.empty() || h.rfind(p.dropHeader + ":", 0) != 0) out.push_back(h);
  }
  return out;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// three times in "aaaa".
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(FakeExchangeTest, AcceptsCorrectlySignedTickersRequest) {
  FakeExchange ex;
  const HttpResult r = Get(ex.BaseUrl() + kTickers, SignedHeaders(kTickers, {}));

  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, FakeExchange::DefaultTickersBody());
  // The default answer has to be large and mixed: at least 300 instruments, with swaps and USDC
  // pairs among them.
  EXPECT_GE(Count(r.body, "\"instId\""), 300u);
  EXPECT_GT(Count(r.body, "\"instType\":\"SWAP\""), 0u);
  EXPECT_GT(Count(r.body, "-USDC\""), 0u);

  // Lookup is by path without the query, while the recorded target keeps the query.
  const auto reqs = ex.RequestsTo("/api/v5/market/tickers");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, kTickers);
  EXPECT_TRUE(reqs[0].signedRequest);
  EXPECT_TRUE(reqs[0].signatureOk);
  EXPECT_EQ(reqs[0].rejectReason, "");
  EXPECT_TRUE(reqs[0].simulated);
  EXPECT_EQ(reqs[0].headers.at("cookie"), "locale=en_US");
}

TEST(FakeExchangeTest, RejectsBadlySignedRequests) {
  using Tweak = std::function<void(SignedParts&)>;
  // The two skew cases share this instant and move 120 seconds to either side of it.
  const auto now = std::chrono::system_clock::now();
  // The reason is what the double records for the test to read, and the code is what the client
  // finds in the answer. For "seconds only" the first 19 characters are kept, which cuts the
  // fraction and leaves an otherwise valid time.
  const struct {
    const char* name;
    Tweak tweak;
    const char* reason;
    const char* code;
  } cases[] = {
      {"wrong key", [](SignedParts& p) { p.key = "other-key"; }, "key mismatch", "50111"},
      {"wrong passphrase", [](SignedParts& p) { p.passphrase = "guess"; }, "passphrase mismatch",
       "50105"},
      {"seconds only", [](SignedParts& p) { p.timestamp = p.timestamp.substr(0, 19) + "Z"; },
       "bad timestamp format", "50112"},
      {"epoch millis", [](SignedParts& p) { p.timestamp = "1700000000000"; },
       "bad timestamp format", "50112"},
      {"old", [&](SignedParts& p) { p.timestamp = IsoTimestamp(now - 120s); }, "timestamp skew",
       "50102"},
      {"future", [&](SignedParts& p) { p.timestamp = IsoTimestamp(now + 120s); },
       "timestamp skew", "50102"},
      {"signed without query",
       [](SignedParts& p) { p.signedTarget = "/api/v5/market/tickers"; }, "signature mismatch",
       "50113"},
      {"wrong secret", [](SignedParts& p) { p.secret = "not-the-secret"; },
       "signature mismatch", "50113"},
      {"no sign header", [](SignedParts& p) { p.dropHeader = "OK-ACCESS-SIGN"; },
       "missing OK-ACCESS-SIGN", "50106"},
      {"no passphrase header", [](SignedParts& p) { p.dropHeader = "OK-ACCESS-PASSPHRASE"; },
       "missing OK-ACCESS-PASSPHRASE", "50104"},
  };

  FakeExchange ex;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh parts for each case keep one tweak from leaking into the next and renew the timestamp.
    SignedParts parts;
    c.tweak(parts);
    const HttpResult r = Get(ex.BaseUrl() + kTickers, SignedHeaders(kTickers, parts));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos)
        << r.body;
    // One exchange serves all the cases and its record keeps growing, so the last entry is the
    // current case's.
    const auto reqs = ex.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().rejectReason, c.reason);
    EXPECT_FALSE(reqs.back().signatureOk);
  }
}

TEST(FakeExchangeTest, OverriddenAnswerStillRequiresSignature) {
  FakeExchange ex;
  // The third field is the delay before answering, zero here. The 503 can be told apart from the
  // 401 of a refused signature, which shows that the signature is checked before the set answer is
  // used.
  ex.SetAnswer("/api/v5/public/time", {503, R"({"code":"50001","msg":"busy","data":[]})", {}});
  const std::string url = ex.BaseUrl() + "/api/v5/public/time";

  EXPECT_EQ(Get(url).status, 401);
  const HttpResult r = Get(url, SignedHeaders("/api/v5/public/time", {}));
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("busy"), std::string::npos);
}

TEST(FakeExchangeTest, ServesOverVerifiedTls) {
  FakeExchange::Options opts;
  opts.tls = true;
  FakeExchange ex(opts);
  ASSERT_FALSE(ex.CertFile().empty());
  const std::string url = ex.BaseUrl() + kTickers;

  // Without the cert as trust anchor the handshake must fail: verification is real.
  EXPECT_NE(Get(url, SignedHeaders(kTickers, {})).code, CURLE_OK);

  const HttpResult r = Get(url, SignedHeaders(kTickers, {}), ex.CertFile());
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, FakeExchange::DefaultTickersBody());

  // A refusal has to get through TLS as an ordinary 401, so a wrong passphrase cannot be mistaken
  // for a failed handshake.
  SignedParts wrong;
  wrong.passphrase = "guess";
  EXPECT_EQ(Get(url, SignedHeaders(kTickers, wrong), ex.CertFile()).status, 401);

  // The name in the cert works as well as the address.
  const std::string byName = "https://localhost:" + std::to_string(ex.Port()) + kTickers;
  EXPECT_EQ(Get(byName, SignedHeaders(kTickers, {}), ex.CertFile()).code, CURLE_OK);
}

TEST(FakeExchangeTest, CandlesAnswerForQueriedInstrumentAndBar) {
  FakeExchange ex;
  const std::string candles = ex.BaseUrl() + "/api/v5/market/candles";
  // No headers are sent: candles are open to unsigned requests, and the record shows this as
  // unsigned with no reject reason.
  const HttpResult eth = Get(candles + "?instId=ETH-USDT&bar=1H&limit=3");
  ASSERT_EQ(eth.code, CURLE_OK);
  EXPECT_EQ(eth.status, 200);
  EXPECT_EQ(eth.body, FakeExchange::CandlesBodyFor("ETH-USDT", "1H", 3));
  // Bodies differ by instrument and by bar, so the equality above proves that both parameters were
  // used.
  EXPECT_NE(eth.body, FakeExchange::CandlesBodyFor("BTC-USDT", "1H", 3));
  EXPECT_NE(eth.body, FakeExchange::CandlesBodyFor("ETH-USDT", "1m", 3));
  EXPECT_EQ(Count(eth.body, "\",\"1\"]"), 3u);  // 9th field of each row: confirmed

  // A missing instrument and a bar in the wrong case are both refused: 1H is known, 1h is not.
  EXPECT_EQ(Get(candles + "?bar=1H").status, 400);
  EXPECT_EQ(Get(candles + "?instId=ETH-USDT&bar=1h").status, 400);

  const auto reqs = ex.RequestsTo("/api/v5/market/candles");
  // Refused requests are recorded as well, in order of arrival, so there are three entries and not
  // one.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v5/market/candles?instId=ETH-USDT&bar=1H&limit=3");
  EXPECT_FALSE(reqs[0].signedRequest);
  EXPECT_EQ(reqs[0].rejectReason, "");
  EXPECT_EQ(reqs[1].rejectReason, "bad parameter instId");
  EXPECT_EQ(reqs[2].rejectReason, "bad parameter bar");
}

TEST(FakeCollectorTest, RecordsAndChecksPosts) {
  FakeCollector fc;
  const std::string url = "http://" + fc.Address() + "/okx.ticker";
  const std::string record = R"({"instId":"BTC-USDT","last":"37000.1"})";
  // A single object and an array of objects are both taken with 201. The right content type is not
  // enough: broken JSON and a bare number get 400, and a method other than POST gets 405.
  const struct {
    const char* name;
    const char* method;
    const char* contentType;
    std::string body;
    long status;
  } cases[] = {
      {"record", "POST", "application/json", record, 201},
      {"batch", "POST", "application/json", "[" + record + "]", 201},
      {"text type", "POST", "text/plain", record, 400},
      {"broken json", "POST", "application/json", R"({"a":)", 400},
      {"scalar json", "POST", "application/json", "42", 400},
      {"get", "GET", "application/json", "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult r =
        Send(c.method, url, {std::string("Content-Type: ") + c.contentType}, c.body);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 201) {
      EXPECT_EQ(r.body, "");
    }
  }

  const auto posts = fc.Posts();
  // Refused posts and the GET are recorded too, so the index into posts is the index of the case;
  // entry 2 is the one sent as plain text.
  ASSERT_EQ(posts.size(), std::size(cases));
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/okx.ticker");
  EXPECT_EQ(posts[0].contentType, "application/json");
  EXPECT_EQ(posts[0].body, record);
  EXPECT_EQ(posts[2].status, 400);
}

TEST(FakeCollectorTest, ModesShapeTheAnswer) {
  FakeCollector fc;
  const std::string url = "http://" + fc.Address() + "/okx.ticker";

  fc.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  EXPECT_EQ(PostJson(url, R"({"a":1})").status, 503);

  fc.SetMode(FakeCollector::Mode::Slow, 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostJson(url, R"({"a":1})").status, 201);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // A zero wait makes this a plain check: both answers are already in, and the post answered with
  // 503 counts as received too. It also guards the index used next.
  ASSERT_TRUE(fc.WaitForPosts(2, 0ms));
  EXPECT_GE(fc.Posts()[1].at, start);
}

TEST(FakeCollectorTest, NeverAnswerTimesClientOutAndStillShutsDown) {
  // Held by pointer so that the test can choose the moment of destruction while requests are still
  // unanswered.
  auto fc = std::make_unique<FakeCollector>();
  fc->SetMode(FakeCollector::Mode::NeverAnswer);
  const std::string url = "http://" + fc->Address() + "/okx.ticker";

  EXPECT_EQ(PostJson(url, R"({"a":1})", 500).code, CURLE_OPERATION_TIMEDOUT);
  // A second request is held alongside the first, still unanswered.
  EXPECT_EQ(PostJson(url, R"({"a":2})", 500).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(fc->WaitForPosts(2, 5s));
  fc.reset();  // would hang here if held handlers were not released
}


// --- Fault modes and counters of the exchange ---

const std::string kCandles = FakeExchange::kCandlesPath;

// The values go into the query without escaping, which suits plain names such as BTC-USDT and 1H.
std::string CandlesUrl(const FakeExchange& ex, const std::string& instId, const std::string& bar) {
  return ex.BaseUrl() + kCandles + "?instId=" + instId + "&bar=" + bar;
}

TEST(FakeExchangeFaults, RateLimitServesTheAllowanceAndRefusesTheRest) {
  // The two styles of refusal differ in status and in the order of the JSON fields, and the bodies
  // are compared exactly.
  const struct {
    const char* name;
    bool http200;
    long status;
    const char* body;
  } styles[] = {
      {"429", false, 429, R"({"msg":"Too Many Requests","code":"50011"})"},
      {"200 envelope", true, 200, R"({"code":"50011","msg":"Too Many Requests","data":[]})"},
  };
  for (const auto& style : styles) {
    SCOPED_TRACE(style.name);
    FakeExchange ex;
    ex.SetRateLimit({.maxRequests = 40, .window = 2s, .http200 = style.http200});
    ex.SetCandleRows(5);
    ex.SetAnswer("/other", {200, "{}", {}});
    // Both arrays use the same index, so there are two pairs, BTC-USDT with 1m and ETH-USDT with
    // 1H. They share the path's allowance, and alternating splits the 40 served answers into 20
    // each.
    const std::string inst[] = {"BTC-USDT", "ETH-USDT"}, bar[] = {"1m", "1H"};

    // One session sends its requests strictly one after another, so "served first, refused
    // afterwards" can be checked by index.
    Session s;
    int served = 0, limited = 0;
    for (int i = 0; i < 60; ++i) {
      const HttpResult r = s.Get(CandlesUrl(ex, inst[i % 2], bar[i % 2]));
      ASSERT_EQ(r.code, CURLE_OK);
      // In the envelope style a refusal also has status 200, so only the body tells a served
      // answer from a limited one.
      if (r.status == 200 && r.body == FakeExchange::CandlesBodyFor(inst[i % 2], bar[i % 2], 5)) {
        ++served;
        EXPECT_EQ(limited, 0) << "served after the limit was reached, request " << i;
      } else {
        ++limited;
        EXPECT_EQ(r.status, style.status);
        EXPECT_EQ(r.body, style.body);
      }
    }
    // The split below holds only if the 60 arrived within one window.
    ASSERT_EQ(ex.MaxArrivalsWithin(2s), 60u);
    EXPECT_EQ(served, 40);
    EXPECT_EQ(limited, 20);
    const auto stats = ex.Stats();
    EXPECT_EQ(stats.total, 60u);
    EXPECT_EQ(stats.served, 40u);
    EXPECT_EQ(stats.rateLimited, 20u);
    EXPECT_EQ(stats.rejected, 0u);
    EXPECT_EQ(stats.inFlight, 0);
    EXPECT_EQ(ex.CandlesServed("BTC-USDT", "1m"), 20u);
    EXPECT_EQ(ex.CandlesServed("ETH-USDT", "1H"), 20u);
    EXPECT_EQ(ex.CandlesServed().size(), 2u);
    const auto reqs = ex.RequestsTo(kCandles);
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                            [](const auto& r) { return r.rateLimited && r.rejectReason == "rate limited"; }),
              20);

    // Another path has its own allowance.
    EXPECT_EQ(s.Get(ex.BaseUrl() + "/other").status, 200);
    // Refused requests do not use up the allowance: 40 more refused ones
    // inside the window, yet once the first admitted one is a window old
    // there is room again.
    std::this_thread::sleep_until(reqs.front().arrival + 1s);
    // These arrive about a second into the window. If refusals used up the allowance, they would
    // keep it full until about the third second, and the request sent just after the second one
    // would be refused.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(s.Get(CandlesUrl(ex, "BTC-USDT", "1m")).status, style.status);
    EXPECT_EQ(ex.Stats().rateLimited, 60u);
    // The window slides with the arrivals: room appears once the first admitted request is two
    // seconds old, and the extra 50 ms keep clear of the edge.
    std::this_thread::sleep_until(reqs.front().arrival + 2s + 50ms);
    EXPECT_EQ(s.Get(CandlesUrl(ex, "BTC-USDT", "1m")).body,
              FakeExchange::CandlesBodyFor("BTC-USDT", "1m", 5));
    // 40 + 1 served: the successful request to the other path is not part of these figures.
    EXPECT_EQ(ex.Stats().served, 41u);
  }
}

TEST(FakeExchangeFaults, CandleRowsFollowTheSettingAndTheRequestLimit) {
  FakeExchange ex;
  ex.SetCandleRows(120);
  const HttpResult all = Get(CandlesUrl(ex, "SOL-USDT", "5m"));
  EXPECT_EQ(all.body, FakeExchange::CandlesBodyFor("SOL-USDT", "5m", 120));
  EXPECT_EQ(Count(all.body, "\",\"1\"]"), 120u);
  // The smaller number wins: 120 rows are set and 100 are asked for, so 100 come back.
  EXPECT_EQ(Get(CandlesUrl(ex, "SOL-USDT", "5m") + "&limit=100").body,
            FakeExchange::CandlesBodyFor("SOL-USDT", "5m", 100));
  // No bar: the exchange's default.
  EXPECT_EQ(Get(ex.BaseUrl() + kCandles + "?instId=SOL-USDT").body,
            FakeExchange::CandlesBodyFor("SOL-USDT", "1m", 120));
  // The count is kept by instrument and bar whatever the limit was, so the full and the shortened
  // request both fall under 5m.
  EXPECT_EQ(ex.CandlesServed("SOL-USDT", "5m"), 2u);
  EXPECT_EQ(ex.CandlesServed("SOL-USDT", "1m"), 1u);
  // Refused requests are not served ones.
  EXPECT_EQ(Get(CandlesUrl(ex, "SOL-USDT", "7m")).status, 400);
  // The refused 7m request adds no entry; the two are 5m and 1m.
  EXPECT_EQ(ex.CandlesServed().size(), 2u);
  EXPECT_EQ(ex.Stats().rejected, 1u);
}

TEST(FakeExchangeFaults, BusiestWindowCountsArrivalsCloseTogether) {
  FakeExchange ex;
  Session s;
  for (int burst = 0; burst < 2; ++burst) {
    if (burst) std::this_thread::sleep_for(1100ms);  // the bursts' distance in time is the subject
    for (int i = 0; i < 5; ++i) ASSERT_EQ(s.Get(CandlesUrl(ex, "BTC-USDT", "1m")).status, 200);
  }
  // The bursts are at least 1.1 seconds apart, so no one-second window can hold requests from
  // both, while 60 seconds cover all ten.
  EXPECT_EQ(ex.MaxArrivalsWithin(1s), 5u);
  EXPECT_EQ(ex.MaxArrivalsWithin(60s), 10u);
  EXPECT_EQ(ex.MaxArrivalsWithin(60s, "/api/v5/market/tickers"), 0u);
}

TEST(FakeExchangeFaults, SequentialSlowAnswersNeverOverlap) {
  FakeExchange ex;
  // The third field delays each answer by 200 ms, long enough for an overlap to show in the peak
  // if requests were handled together.
  ex.SetAnswer(kCandles, {200, FakeExchange::CandlesBodyFor("BTC-USDT", "1m", 3), 200ms});
  Session s;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Get(CandlesUrl(ex, "BTC-USDT", "1m")).status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  }
  // The client can have its answer before the double has finished its own bookkeeping, so the
  // count is awaited, not read at once.
  ASSERT_TRUE(Eventually([&] { return ex.Stats().inFlight == 0; }));
  EXPECT_EQ(ex.Stats().peakInFlight, 1);
  EXPECT_EQ(ex.Stats().served, 3u);
}

TEST(FakeExchangeFaults, HangHoldsAnswersUntilTheModeChanges) {
  FakeExchange ex;
  ex.SetMode(FakeExchange::Mode::Hang);
  const std::string url = CandlesUrl(ex, "ETH-USDT", "15m");

  // A client that gives up leaves its request held all the same.
  EXPECT_EQ(Send("GET", url, {}, "", "", 300).code, CURLE_OPERATION_TIMEDOUT);
  Parallel clients;
  for (int i = 0; i < 4; ++i) clients.Run([&] { return Get(url); });
  // All five requests, the abandoned one and these four, must have arrived before the counters
  // mean anything.
  ASSERT_TRUE(ex.WaitForRequests(kCandles, 5, 10s));
  EXPECT_EQ(ex.Stats().inFlight, 5);
  EXPECT_EQ(ex.Stats().served, 0u);
  // The mode is the path's own.
  EXPECT_EQ(Get(ex.BaseUrl() + kTickers, SignedHeaders(kTickers, {})).status, 200);

  // The mode has to change before Join, which would otherwise wait until the clients time out. The
  // held requests then get their ordinary answers, with the default three rows.
  ex.SetMode(FakeExchange::Mode::Normal);
  for (const auto& r : clients.Join()) {
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, FakeExchange::CandlesBodyFor("ETH-USDT", "15m", 3));
  }
  ASSERT_TRUE(Eventually([&] { return ex.Stats().inFlight == 0; }));
  // The request whose client gave up is part of the peak: 1 + 4 = 5.
  EXPECT_EQ(ex.Stats().peakInFlight, 5);
  EXPECT_EQ(ex.Stats("/api/v5/market/tickers").peakInFlight, 1);
  EXPECT_EQ(Get(url).status, 200);  // later requests are answered at once
}

TEST(FakeExchangeFaults, DestroyedWhileHangingClosesWithoutAnswer) {
  auto ex = std::make_unique<FakeExchange>();
  ex->SetMode(FakeExchange::Mode::Hang);
  Parallel client;
  // The URL is built here and stored in the lambda, so the thread never touches the exchange,
  // which is destroyed while the request is pending.
  client.Run([url = CandlesUrl(*ex, "BTC-USDT", "1m")] { return Get(url); });
  ASSERT_TRUE(ex->WaitForRequests(kCandles, 1, 10s));
  ex.reset();  // would hang here if held answers were not released
  const HttpResult r = client.Join()[0];
  // This code means the connection was closed after the request without a single byte in return,
  // which sets it apart from a time-out and from a failed connect.
  EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
  EXPECT_EQ(r.status, 0);
}

TEST(FakeExchangeFaults, CloseDropsTheConnectionWithoutAnswer) {
  // Under TLS the same close can surface as different curl errors, so the exact code is checked
  // for the plain connection alone.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    FakeExchange ex({.tls = tls});
    ex.SetMode(FakeExchange::Mode::Close);
    const std::string url = CandlesUrl(ex, "BTC-USDT", "1H");

    const HttpResult r = Get(url, {}, ex.CertFile());
    // Closed, not left to time out, and not a byte of an answer.
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_NE(r.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    if (!tls) {
      EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
    }
    // The double records the drop just after the socket closes, so the
    // client may see the close first.
    Eventually([&] { return ex.Stats().dropped != 0; });
    // The list is a copy, so it has to be taken after the wait above or the drop might be missing
    // from it.
    const auto reqs = ex.RequestsTo(kCandles);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].dropped);
    EXPECT_EQ(ex.Stats().dropped, 1u);
    EXPECT_EQ(ex.Stats().served, 0u);

    ex.SetMode(FakeExchange::Mode::Normal);
    EXPECT_EQ(Get(url, {}, ex.CertFile()).body, FakeExchange::CandlesBodyFor("BTC-USDT", "1H", 3));
  }
}

// --- Fault modes and counters of the collector ---

TEST(FakeCollectorFaults, CountsPostsInFlight) {
  FakeCollector fc;
  const std::string url = "http://" + fc.Address() + "/okx.candle";
  fc.SetMode(FakeCollector::Mode::NeverAnswer);
  Parallel clients;
  for (int i = 0; i < 3; ++i) clients.Run([&] { return PostJson(url, R"({"a":1})"); });
  // The mode may change only once all three are held; a post arriving later would get a normal
  // 201.
  ASSERT_TRUE(fc.WaitForPosts(3, 10s));
  EXPECT_EQ(fc.Stats().inFlight, 3);

  fc.SetMode(FakeCollector::Mode::Normal);
  // Leaving NeverAnswer releases the held posts with 503, unlike the exchange, which gives held
  // requests their normal answer.
  for (const auto& r : clients.Join()) EXPECT_EQ(r.status, 503);
  ASSERT_TRUE(Eventually([&] { return fc.Stats().inFlight == 0; }));
  Session s;
  EXPECT_EQ(s.Post(url, R"({"a":2})").status, 201);
  EXPECT_EQ(s.Post(url, R"({"a":3})").status, 201);
  const auto stats = fc.Stats();
  // The peak outlives the release, and the two later posts run one at a time, so it stays at 3.
  // Received is 3 + 2: held posts count although they were answered with an error.
  EXPECT_EQ(stats.peakInFlight, 3);
  EXPECT_EQ(stats.received, 5u);
  EXPECT_EQ(stats.swallowed, 0u);
}

TEST(FakeCollectorFaults, BlackHoleHoldsConnectionsUnreadUntilNormal) {
  FakeCollector fc;
  const std::string url = "http://" + fc.Address() + "/okx.candle";
  // This connection is opened before the mode changes, so that both an existing and a new
  // connection meet the black hole.
  Session kept;
  ASSERT_EQ(kept.Post(url, R"({"_id":"a"})").status, 201);

  fc.SetMode(FakeCollector::Mode::BlackHole);
  // Neither the kept-alive connection nor a new one gets through.
  EXPECT_EQ(kept.Post(url, R"({"_id":"b"})", 500).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(PostJson(url, R"({"_id":"c"})", 500).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(fc.WaitForHeld(2, 5s));
  // Held connections are not read, so their posts are neither recorded nor counted as in flight.
  EXPECT_EQ(fc.Posts().size(), 1u);
  EXPECT_EQ(fc.Stats().inFlight, 0);

  fc.SetMode(FakeCollector::Mode::Normal);
  // Read without waiting: the held connections must be let go by the time SetMode returns.
  EXPECT_EQ(fc.Stats().held, 0u);
  // libcurl drops a connection after a time-out, so the session opens a new one here.
  EXPECT_EQ(kept.Post(url, R"({"_id":"b"})").status, 201);
  EXPECT_EQ(PostJson(url, R"({"_id":"c"})").status, 201);
  const auto posts = fc.Posts();
  ASSERT_EQ(posts.size(), 3u);  // what sat in the hole never arrives
  EXPECT_EQ(posts[1].body, R"({"_id":"b"})");
  EXPECT_GE(fc.Stats().swallowed, 2u);
}

TEST(FakeCollectorFaults, DestroyedWhileHoldingClosesTheHeldConnections) {
  auto fc = std::make_unique<FakeCollector>();
  fc->SetMode(FakeCollector::Mode::BlackHole);
  Parallel client;
  client.Run([url = "http://" + fc->Address() + "/okx.candle"] { return PostJson(url, R"({"a":1})"); });
  // The connection must be in the held state before the collector goes away; otherwise the client
  // might just fail to connect.
  ASSERT_TRUE(fc->WaitForHeld(1, 10s));
  fc.reset();
  const HttpResult r = client.Join()[0];
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_NE(r.code, CURLE_OPERATION_TIMEDOUT) << "held connections are closed, not left open";
}

TEST(FakeCollectorFaults, AcceptedRecordsAreListedOnce) {
  FakeCollector fc;
  const std::string url = "http://" + fc.Address() + "/okx.candle";
  const std::string a = R"({"_id":"1","v":[1,{"x":2}]})";
  // Braces and an escaped quote inside a string must not end the record.
  const std::string b = R"({"_id":"2","msg":"}]\"{["})";
  EXPECT_EQ(PostJson(url, a).status, 201);
  EXPECT_EQ(PostJson(url, a).status, 201);  // a retry
  // Spaces and line breaks around the records are legal JSON but not part of them, so the list
  // below must hold b without any of this.
  EXPECT_EQ(PostJson(url, " [ " + b + " ,\n" + a + "] ").status, 201);
  // The closing brace is missing, so the post is refused and its record must not be listed.
  EXPECT_EQ(PostJson(url, R"({"_id":"3")").status, 400);
  fc.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 500);
  EXPECT_EQ(PostJson(url, R"({"_id":"4"})").status, 500);

  // Accepted counts posts answered with 201, not records: two single ones and a batch make three,
  // although they carried four records, two of them distinct. The 400 and the 500 raise only the
  // received count.
  EXPECT_TRUE(fc.WaitForAccepted(3, 0ms));
  EXPECT_FALSE(fc.WaitForAccepted(4, 100ms));
  // Distinct records are listed in the order first seen, compared by their whole text.
  EXPECT_EQ(fc.DistinctRecords(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(fc.Stats().received, 5u);
}

TEST(FakeCollectorFaults, AcceptedRecordsAreCountedById) {
  FakeCollector fc;
  const std::string url = "http://" + fc.Address() + "/okx.candle";
  EXPECT_EQ(PostJson(url, R"({"_id":"1","k":"x"})").status, 201);
  EXPECT_EQ(PostJson(url, R"([{"_id":"2","k":"x"},{"_id":"1","k":"x"}])").status, 201);
  EXPECT_EQ(PostJson(url, R"({"k":"y"})").status, 201);  // no id: counted by its text
  fc.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  EXPECT_EQ(PostJson(url, R"({"_id":"2","k":"x"})").status, 503);  // not taken

  using Counts = std::map<std::string, size_t>;
  // Id 1 came once alone and once in the batch, so it counts 2. Id 2 counts 1 because the post
  // answered with 503 was not taken.
  EXPECT_EQ(fc.AcceptedById(), (Counts{{"1", 2}, {"2", 1}, {R"({"k":"y"})", 1}}));
  // The argument keeps the records whose text contains it, which drops the one without an id.
  EXPECT_EQ(fc.AcceptedById(R"("k":"x")"), (Counts{{"1", 2}, {"2", 1}}));
  // The id is found wherever it stands in the object, but it has to be a string: the number 7
  // yields an empty result.
  EXPECT_EQ(FakeCollector::RecordId(R"({"a":1,"_id":"z"})"), "z");
  EXPECT_EQ(FakeCollector::RecordId(R"({"_id":7})"), "");
}

TEST(FakeCollectorFaults, DownResetsEveryConnectionUntilNormal) {
  FakeCollector fc;
  const std::string url = "http://" + fc.Address() + "/okx.candle";
  Session kept;
  ASSERT_EQ(kept.Post(url, R"({"_id":"a"})").status, 201);

  fc.SetMode(FakeCollector::Mode::Down);
  // Neither the kept-alive connection nor a new one gets an answer, and
  // neither waits for a time-out.
  const HttpResult onKept = kept.Post(url, R"({"_id":"b"})", 5000);
  const HttpResult onNew = PostJson(url, R"({"_id":"c"})", 5000);
  // The exact error depends on when the reset reaches the client, so any failure passes except a
  // time-out, which would mean the connection was left open.
  for (const HttpResult& r : {onKept, onNew}) {
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_NE(r.code, CURLE_OPERATION_TIMEDOUT);
  }
  EXPECT_EQ(fc.Posts().size(), 1u);

  fc.SetMode(FakeCollector::Mode::Normal);
  EXPECT_EQ(kept.Post(url, R"({"_id":"b"})").status, 201);
  EXPECT_EQ(PostJson(url, R"({"_id":"c"})").status, 201);
  EXPECT_EQ(fc.Posts().size(), 3u);
  // Connections reset while down are not counted as swallowed; those held in the black hole are.
  EXPECT_EQ(fc.Stats().swallowed, 0u);
}

// --- Process statistics and the daemon's process ---

TEST(ProcStatsTest, ReadsThreadsDescriptorsAndMemory) {
  const auto before = testsupport::ReadProcStats(::getpid());
  ASSERT_TRUE(before);
  EXPECT_GT(before->rssKiB, 0);

  // The threads do nothing but wait, so they stay alive and countable until released. The flag in
  // the wait covers both spurious wake-ups and a release that comes before a thread has begun to
  // wait.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
    });
  }
  // Each pipe opens two descriptors, so ten of them add exactly 20.
  int pipes[10][2];
  for (auto& p : pipes) ASSERT_EQ(::pipe(p), 0);

  // Exact counts can be expected here because the sampler is not built yet; its peak is only
  // checked from below.
  const auto during = testsupport::ReadProcStats(::getpid());
  ASSERT_TRUE(during);
#ifndef COLLECTOR_EMULATED  // under the emulator a thread just joined often still counts for a moment
  EXPECT_EQ(during->threads, before->threads + 3);
#endif
  EXPECT_EQ(during->fds, before->fds + 20);

  // The sampler keeps the peak after the threads and pipes are gone.
  testsupport::ProcSampler sampler(::getpid(), 20ms);
  // Waiting for two more samples makes sure the sampler has seen the process with all threads and
  // pipes present before they go.
  const size_t seen = sampler.Samples();
  ASSERT_TRUE(Eventually([&] { return sampler.Samples() >= seen + 2; }));
  {
    std::lock_guard<std::mutex> lk(mu);
    // The flag is set under the mutex. Otherwise a thread could test it, miss the notification and
    // sleep for good, and the joins below would never return.
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (auto& p : pipes) ::close(p[0]), ::close(p[1]);
  const auto peak = sampler.Stop();
  EXPECT_GE(peak.threads, before->threads + 3);
  EXPECT_GE(peak.fds, before->fds + 20);
  EXPECT_GT(peak.rssKiB, 0);
  // Nothing waits for a new sample between closing the pipes and Stop, yet the last one has to
  // show fewer descriptors than the peak.
  EXPECT_LT(sampler.Last().fds, peak.fds) << "the last sample follows the close";
  const size_t samples = sampler.Samples();
  // Three sample periods with nothing to wait for: a stopped sampler shows
  // only by staying still.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sampler.Samples(), samples) << "stopped";
}

TEST(ProcStatsTest, GoneProcessHasNoStats) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output inherited from the test process, which would
  // otherwise run or print twice.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // The child has to be reaped first, as an exited but unreaped process still has an entry in the
  // process table.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(testsupport::ReadProcStats(child));
}

TEST(DaemonProcessTest, SignalAndWaitExitReportHowItEnded) {
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json",
            testsupport::SettingsFor("", "http://127.0.0.1:1", "k", "s", "p"));
  // With its redis away the daemon keeps retrying, so it stays up.
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  {
    testsupport::Daemon d(dir.path(), {{"REDIS_URL", dead}});
    // No value means the time ran out with the process still alive.
    EXPECT_EQ(d.WaitExit(300ms), std::nullopt);
    EXPECT_TRUE(d.Running());
    EXPECT_TRUE(d.Signal(SIGKILL));
    // Death by a signal is reported the way a shell does it, as 128 plus its number: 128 + 9 =
    // 137.
    EXPECT_EQ(d.WaitExit(10s), 128 + SIGKILL);
    // A child can be reaped only once, so the second call has to return the remembered status
    // without waiting.
    EXPECT_EQ(d.WaitExit(0ms), 128 + SIGKILL);
    EXPECT_FALSE(d.Running());
    EXPECT_FALSE(d.Signal(SIGTERM)) << "no signal to a reaped pid";
  }  // destroying an exited daemon is fine
  {
    // A start that fails in the child ends with its exit status.
    testsupport::Daemon d(dir.path() + "/missing", {});
    EXPECT_EQ(d.WaitExit(10s), 126);
  }
  {
    testsupport::Daemon d(dir.path(), {{"REDIS_URL", dead}});
    EXPECT_TRUE(d.Running());
  }  // still running: killed here
}

}  // namespace

namespace {

// The daemon fixture is what turns a sanitizer report of the daemon into a
// failed test; a stand-in that prints one shows the check fires, once, and
// that the stand-in is stopped with SIGTERM in time.
TEST(DaemonFixture, FailsTheTestOnASanitizerReportInTheDaemonsOutput) {
  testsupport::TempDir dir;
  // The shell runs its trap only after the current command has ended, so the loop sleeps in steps
  // of 0.05 seconds to react to SIGTERM quickly.
  dir.Write("fake-daemon",
            "#!/bin/sh\n"
            "trap 'echo stopped by TERM; exit 0' TERM\n"
            "echo 'x.cpp:1:2: runtime error: signed integer overflow' >&2\n"
            "while :; do sleep 0.05; done\n");
  ASSERT_EQ(::chmod((dir.path() + "/fake-daemon").c_str(), 0755), 0);
  // Filled inside the lambda, because the Daemon no longer exists when the report is compared.
  std::string report, out;
  // The Daemon is created and destroyed inside the lambda, so a failure raised by its destructor
  // still falls within the macro below.
  auto run = [&] {
    testsupport::Daemon d(dir.path(), {}, dir.path() + "/fake-daemon");
    ASSERT_TRUE(d.WaitFor([&](const std::string&) { return !d.SanitizerReport().empty(); }, 10s));
    report = d.SanitizerReport();
  };
  // The macro demands exactly one non-fatal failure containing this text, so a second report or a
  // fatal failure from the wait fails the test too.
  EXPECT_NONFATAL_FAILURE(run(), "sanitizer report from the daemon");
  EXPECT_EQ(report, "x.cpp:1:2: runtime error: signed integer overflow\n");
  std::ifstream stdoutFile(dir.path() + "/daemon.stdout");
  std::getline(stdoutFile, out);
  EXPECT_EQ(out, "stopped by TERM");
}

}  // namespace
