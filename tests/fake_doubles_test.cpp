// The doubles are only worth something if they refuse what the real peers
// refuse. These tests drive them with libcurl, the same client stack the
// collector uses, and compute signatures with the openssl tool so a shared
// mistake in signing code cannot hide.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_collector.h"
#include "support/fake_exchange.h"

namespace {

using testsupport::CollectorPost;
using testsupport::ExchangeAnswer;
using testsupport::ExchangeRequest;
using testsupport::FakeCollector;
using testsupport::FakeExchange;
using namespace std::chrono_literals;

const char* const kTickers = "/api/v5/market/tickers?instType=SPOT";

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// caFile empty: the system trust store.
HttpResult Send(const std::string& method, const std::string& url,
                const std::vector<std::string>& headerLines, const std::string& body = "",
                const std::string& caFile = "", long timeoutMs = 10000) {
  HttpResult r;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : headerLines) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

HttpResult Get(const std::string& url, const std::vector<std::string>& headers = {},
               const std::string& caFile = "") {
  return Send("GET", url, headers, "", caFile);
}

HttpResult PostJson(const std::string& url, const std::string& body, long timeoutMs = 10000) {
  return Send("POST", url, {"Content-Type: application/json"}, body, "", timeoutMs);
}

std::string IsoTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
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

struct SignedParts {
  std::string key = FakeExchange::Options{}.apiKey;
  std::string secret = FakeExchange::Options{}.secretKey;
  std::string passphrase = FakeExchange::Options{}.passphrase;
  std::string timestamp = IsoTimestamp(std::chrono::system_clock::now());
  std::string signedTarget;  // what goes into the signature; the request target if empty
  std::string dropHeader;    // a header to leave out
};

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
  for (const auto& h : all) {
    if (p.dropHeader.empty() || h.rfind(p.dropHeader + ":", 0) != 0) out.push_back(h);
  }
  return out;
}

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
  EXPECT_GE(Count(r.body, "\"instId\""), 300u);
  EXPECT_GT(Count(r.body, "\"instType\":\"SWAP\""), 0u);
  EXPECT_GT(Count(r.body, "-USDC\""), 0u);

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
  const auto now = std::chrono::system_clock::now();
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
    SignedParts parts;
    c.tweak(parts);
    const HttpResult r = Get(ex.BaseUrl() + kTickers, SignedHeaders(kTickers, parts));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos)
        << r.body;
    const auto reqs = ex.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().rejectReason, c.reason);
    EXPECT_FALSE(reqs.back().signatureOk);
  }
}

TEST(FakeExchangeTest, OverriddenAnswerStillRequiresSignature) {
  FakeExchange ex;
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
  const HttpResult eth = Get(candles + "?instId=ETH-USDT&bar=1H&limit=3");
  ASSERT_EQ(eth.code, CURLE_OK);
  EXPECT_EQ(eth.status, 200);
  EXPECT_EQ(eth.body, FakeExchange::CandlesBodyFor("ETH-USDT", "1H", 3));
  EXPECT_NE(eth.body, FakeExchange::CandlesBodyFor("BTC-USDT", "1H", 3));
  EXPECT_NE(eth.body, FakeExchange::CandlesBodyFor("ETH-USDT", "1m", 3));
  EXPECT_EQ(Count(eth.body, "\",\"1\"]"), 3u);  // 9th field of each row: confirmed

  EXPECT_EQ(Get(candles + "?bar=1H").status, 400);
  EXPECT_EQ(Get(candles + "?instId=ETH-USDT&bar=1h").status, 400);

  const auto reqs = ex.RequestsTo("/api/v5/market/candles");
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
  ASSERT_TRUE(fc.WaitForPosts(2, 0ms));
  EXPECT_GE(fc.Posts()[1].at, start);
}

TEST(FakeCollectorTest, NeverAnswerTimesClientOutAndStillShutsDown) {
  auto fc = std::make_unique<FakeCollector>();
  fc->SetMode(FakeCollector::Mode::NeverAnswer);
  const std::string url = "http://" + fc->Address() + "/okx.ticker";

  EXPECT_EQ(PostJson(url, R"({"a":1})", 500).code, CURLE_OPERATION_TIMEDOUT);
  // A second request is held alongside the first, still unanswered.
  EXPECT_EQ(PostJson(url, R"({"a":2})", 500).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(fc->WaitForPosts(2, 5s));
  fc.reset();  // would hang here if held handlers were not released
}

}  // namespace
