/*
 * Checks the REST path to the exchange from signing to printed dump, mostly against a FakeExchange
 * that records requests and judges their signatures. Pure functions are driven from tables of
 * input and exact output, and no server is involved there. Where output matters, a StdoutCapture
 * is opened before the call and Stop() hands back what was printed, so setup whose output should
 * not count comes before the capture. The fake's own options supply the credentials for the core,
 * as a signature made with other keys would not match. The candle tests at the end work on
 * ready-made outcomes and jobs.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/exchange.h"
#include "core/core.h"
#include "okex/client.h"
#include "okex/rest.h"
#include "okex/utils.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_exchange.h"

using testsupport::FakeExchange;
using testsupport::StdoutCapture;

namespace {

// Vectors computed with `openssl dgst -sha256 -hmac KEY -binary | base64`.
TEST(Signer, MatchesOpensslVectors) {
  // The message is timestamp, method, path and body joined with nothing between them: in the
  // second row the JSON body follows "/order" directly.
  struct Case { const char* message; const char* key; const char* want; } cases[] = {
      {"2020-12-08T09:08:57.715ZGET/api/v5/account/balance?ccy=BTC", "22582BD0CFF14C41EDBF1AB98506286D",
       "HiZhvSfMtWJA3uUIVXV3a/bSXNPCWvYFXoGCVS8V4zY="},
      {"2024-03-05T07:04:09.050ZPOST/api/v5/trade/order{\"instId\":\"BTC-USDT\",\"sz\":\"1\"}",
       "22582BD0CFF14C41EDBF1AB98506286D", "uui0gaKbU8046vGCVRLT7csPN+bQpezG8lX5ppEVI+I="},
      {"2024-03-05T07:04:09.000ZGET/api/v5/public/time", "", "VQ4cQOBrrNp65bcQrF50/V2aCJwsJ9/oBdcIoCqkCz0="},
  };
  for (auto& c : cases) {
    auto [sign, err] = okex::HmacSha256Base64Signer(c.message, c.key);
    EXPECT_FALSE(err);
    EXPECT_EQ(sign, c.want);
  }
  // The method is put in upper case before it is joined, while path and body go in as given: "T",
  // "get", "/p?q=1" and "{}" become "TGET/p?q=1{}".
  EXPECT_EQ(okex::PreHashString("T", "get", "/p?q=1", "{}"), "TGET/p?q=1{}");
}

// The text has a fixed width: ten characters of date, "T", eight of time, a dot, three digits and
// "Z" make 24. The remainder 50 therefore needs its leading zero (".050"), and 999 must stay in
// second 09 rather than round up to 10.
TEST(IsoTime, MillisecondsTruncatedAndAlwaysThreeDigits) {
  EXPECT_EQ(okex::IsoTimeAt(1709622249000), "2024-03-05T07:04:09.000Z");
  EXPECT_EQ(okex::IsoTimeAt(1709622249050), "2024-03-05T07:04:09.050Z");
  EXPECT_EQ(okex::IsoTimeAt(1709622249999), "2024-03-05T07:04:09.999Z");
  EXPECT_EQ(okex::IsoTime().size(), 24u);
}

TEST(GenReqInfo, RequestLineAndBody) {
  okex::Params none;
  // The values carry their types explicitly, so a string literal cannot end up as a bool. The
  // names are deliberately unsorted: instId, limit, flag must come out as flag, instId, limit,
  // with the bool as "true" and the integer in decimal.
  okex::Params some = {{"instId", std::string("BTC-USDT")}, {"limit", int64_t{5}}, {"flag", true}};
  struct Case { const char* method; const okex::Params* params; const char* uri; std::string line, body, err; } cases[] = {
      {"GET", &none, "/api/v5/public/time", "/api/v5/public/time", "", ""},
      {"GET", &none, "/api/v5/market/tickers?instType=SPOT", "/api/v5/market/tickers?instType=SPOT", "", ""},
      {"GET", &some, "/p", "/p?flag=true&instId=BTC-USDT&limit=5", "", ""},
      // Only GET is sent: nothing here has a body to sign.
      {"POST", &some, "/p", "", "", "request type unknown!"},
      {"get", &none, "/p", "", "", "request type unknown!"},
      {"PUT", &none, "/p", "", "", "request type unknown!"},
  };
  // A refused method leaves both line and body empty, so a caller has to look at the error first.
  // "get" is refused here although PreHashString would accept it: the method is compared exactly
  // as given.
  for (auto& c : cases) {
    auto api = okex::NewRESTAPI("http://x", c.method, c.uri, c.params);
    auto [line, body, err] = api->GenReqInfo();
    EXPECT_EQ(line, c.line) << c.method << c.uri;
    EXPECT_EQ(body, c.body);
    // A missing error is compared as empty text, which lets one column serve both outcomes.
    EXPECT_EQ(err ? err.message() : "", c.err);
  }
}

TEST(Run, RefusesBeforeAnythingIsSentOrPrinted) {
  FakeExchange ex;
  StdoutCapture cap;
  // The credentials are set, so the lower-case method is the one thing left to refuse. The next
  // call turns this round, with a valid method and no key.
  auto lower = okex::NewRESTAPI(ex.BaseUrl(), "get", "/api/v5/public/time", nullptr);
  lower->SetAPIKey("k", "s", "p");
  auto [r1, e1] = lower->Run();
  auto nokey = okex::NewRESTAPI(ex.BaseUrl(), "GET", "/api/v5/public/time", nullptr);
  auto [r2, e2] = nokey->Run();
  // Base URLs that do not parse: no request is built.
  for (std::string base : {"http://exa\tmple", "http://127.0.0.1:port", "http://[::1", "http://exa mple"}) {
    // The key is set and the method valid, which leaves the URL as the cause. The four bases fail
    // on a control character, a port that is no number, an unclosed bracket and a space.
    auto badUrl = okex::NewRESTAPI(base, "GET", "/api/v5/public/time", nullptr);
    badUrl->SetAPIKey("k", "s", "p");
    auto [r3, e3] = badUrl->Run();
    EXPECT_EQ(r3, nullptr) << base;
    // A rfind at position 0 that returns 0 means "starts with". The message must quote base and
    // path together exactly as given, a raw tab included; the reason after the colon is left open.
    EXPECT_EQ(e3.message().rfind("parse \"" + base + "/api/v5/public/time\": ", 0), 0u) << e3.message();
  }
  // One capture spans all six Run calls, so a dump printed ahead of any of the checks would show
  // here.
  EXPECT_EQ(cap.Stop(), "");
  EXPECT_EQ(r1, nullptr);
  EXPECT_EQ(e1.message(), "request type unknown!");
  EXPECT_EQ(r2, nullptr);
  EXPECT_EQ(e2.message(), "APIKey不可为空");
  // This speaks for the first two calls, which were given the fake's address; the malformed bases
  // point elsewhere.
  EXPECT_TRUE(ex.Requests().empty());
}

// The parameter says whether the exchange is served over TLS: false is the HTTP run, true the
// HTTPS run.
class SignedCall : public ::testing::TestWithParam<bool> {};

// Over HTTP and HTTPS (a certificate the test made, trusted through the CA
// bundle setting), a signed call passes the exchange's own checks.
TEST_P(SignedCall, IsAcceptedAndKeepsSecretsOutOfTheOutput) {
  // The secrets are distinctive words, so that searching the output for them further down cannot
  // hit by chance or miss a leak. The key is not secret and is expected to appear.
  FakeExchange ex({.tls = GetParam(), .apiKey = "the-key", .secretKey = "TOPSECRETKEY", .passphrase = "PASSPHRASE42"});
  auto core = testsupport::MakeCore(
      testsupport::SettingsFor("", ex.BaseUrl(), "the-key", "TOPSECRETKEY", "PASSPHRASE42"), "", "",
      GetParam() ? ex.CertFile() : "");
  // Capturing starts once the core is built, which makes lines[0] below the first line of the
  // request dump and not something printed during setup.
  StdoutCapture cap;
  auto [result, err] = app::MakeExchange(*core)->RestInvoke("/api/v5/market/tickers?instType=SPOT", "GET");
  std::string out = cap.Stop();
  // These two are ASSERTs because the rest dereferences result; a failure must end the test here.
  ASSERT_FALSE(err) << err.message() << out;
  ASSERT_NE(result, nullptr);
  auto reqs = ex.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signatureOk) << reqs[0].rejectReason;
  // The exchange must receive the real passphrase. The masking checked below applies to the
  // recorded and printed copies, not to what is sent. The recorded names are looked up in lower
  // case.
  EXPECT_EQ(reqs[0].headers["ok-access-passphrase"], "PASSPHRASE42");
  EXPECT_FALSE(reqs[0].simulated);
  EXPECT_EQ(result->Code, 200);
  EXPECT_EQ(result->Url, ex.BaseUrl() + "/api/v5/market/tickers?instType=SPOT");
  EXPECT_EQ(result->Body, FakeExchange::DefaultTickersBody());
  EXPECT_EQ(result->V5Response.Code, "0");
  EXPECT_GT(result->V5Response.Data.size(), 300u);
  // For whole nanoseconds, "greater than x minus 1" means "at least x": the total may equal the
  // request time but not be shorter.
  EXPECT_GT(result->TotalUsedTime, result->ReqUsedTime - std::chrono::nanoseconds(1));

  // Timestamp and signature differ from run to run, so they are read from the received request and
  // then expected in the result and the dump. This also proves that the printed values are those
  // that were sent.
  std::string ts = reqs[0].headers["ok-access-timestamp"];
  std::string sign = reqs[0].headers["ok-access-sign"];
  // The recorded header text has the form "Name:value" with no space, in a fixed order that is not
  // alphabetical: the passphrase comes last, after the timestamp. The printed dump writes "Name:
  // value" instead, so the two forms can be told apart in a search.
  EXPECT_EQ(result->Header, "Accept:application/json\nContent-Type:application/json; charset=UTF-8\n"
                            "Cookie:locale=en_US\nOK-ACCESS-KEY:the-key\nOK-ACCESS-SIGN:" + sign +
                                "\nOK-ACCESS-TIMESTAMP:" + ts + "\nOK-ACCESS-PASSPHRASE:******\n");
  auto lines = testsupport::Lines(out);
  // The lines below are read by index, hence the stop if there are too few.
  ASSERT_GE(lines.size(), 14u) << out;
  EXPECT_EQ(lines[0], "  Secret-Key: ******");
  EXPECT_EQ(lines[1].rfind("  Request(", 0), 0u);
  // The time itself is unknown here, so the line is compared by length with a sample stamp, which
  // catches a missing millisecond digit.
  EXPECT_EQ(lines[1].size(), std::string("  Request(2024-03-05T07:04:09.050Z):").size());
  EXPECT_EQ(lines[2], "\tUrl: " + ex.BaseUrl() + "/api/v5/market/tickers?instType=SPOT");
  EXPECT_EQ(lines[3], "\tMethod: GET");
  EXPECT_EQ(lines[4], "\tHeaders: ");
  // Headers are searched for anywhere in the dump, so their printed order is not fixed by this
  // test.
  EXPECT_NE(out.find("\t\tOK-ACCESS-KEY: the-key\n"), std::string::npos);
  EXPECT_NE(out.find("\t\tOK-ACCESS-PASSPHRASE: ******\n"), std::string::npos);
  EXPECT_NE(out.find("\t\tContent-Type: application/json; charset=UTF-8\n"), std::string::npos);
  // A GET has no body: the label stands alone on its line, and the pre-hash text ends with the
  // query. It must carry the same timestamp as the header, or the signature would cover another
  // moment than the one sent.
  EXPECT_NE(out.find("\tBody: \n  PreHash: " + ts + "GET/api/v5/market/tickers?instType=SPOT\n"), std::string::npos);
  EXPECT_EQ(out.find("TOPSECRETKEY"), std::string::npos);
  EXPECT_EQ(out.find("PASSPHRASE42"), std::string::npos);
  EXPECT_EQ(result->Header.find("PASSPHRASE42"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, SignedCall, ::testing::Values(false, true));

// Each request's dump is one diagnostic: requests made at once never mix
// their lines.
TEST(RestInvoke, DumpsOfConcurrentRequestsStayWhole) {
  FakeExchange ex;
  const auto& o = ex.options();
  auto core = testsupport::MakeCore(testsupport::SettingsFor("", ex.BaseUrl(), o.apiKey, o.secretKey, o.passphrase), "");
  StdoutCapture cap;
  {
    // The threads are joined when this vector is destroyed at the end of the block, so all dumps
    // are finished before Stop() is called. Without the block, the capture could end while callers
    // still print.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 6; ++t)
      callers.emplace_back([&] {
        // Each call makes an exchange of its own over the shared core, so keeping dumps whole
        // cannot depend on a lock held by one exchange object. The results do not matter here.
        for (int i = 0; i < 5; ++i) (void)app::MakeExchange(*core)->RestInvoke("/api/v5/public/time", "GET");
      });
  }
  auto lines = testsupport::Lines(cap.Stop());
  // Secret-Key, Request, Url, Method, Headers, seven headers, Body, PreHash.
  constexpr size_t kDumpLines = 14;
  size_t dumps = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first line of a dump is the anchor; lines between dumps are skipped, and the thirteen
    // lines after the anchor must be that same dump's.
    if (lines[i] != "  Secret-Key: ******") continue;
    ++dumps;
    ASSERT_LE(i + kDumpLines, lines.size());
    EXPECT_EQ(lines[i + 1].rfind("  Request(", 0), 0u) << lines[i + 1];
    EXPECT_EQ(lines[i + 2], "\tUrl: " + ex.BaseUrl() + "/api/v5/public/time");
    EXPECT_EQ(lines[i + 4], "\tHeaders: ");
    for (size_t h = 5; h < 12; ++h) EXPECT_EQ(lines[i + h].rfind("\t\t", 0), 0u) << lines[i + h];
    EXPECT_EQ(lines[i + 12], "\tBody: ");
    EXPECT_EQ(lines[i + 13].rfind("  PreHash: ", 0), 0u) << lines[i + 13];
  }
  // Six threads with five calls each give 30; a smaller number means that a dump was lost or its
  // first line broken up.
  EXPECT_EQ(dumps, 30u);
}

TEST(RestInvoke, SimulatedHeaderOnlyForExactlyDemoEnv) {
  FakeExchange ex;
  const auto& o = ex.options();
  // The first pair is written out to fix the element type, and the others convert to it. The same
  // text names the settings and the environment, so each round has credentials even when the name
  // is not the demo one. Wrong case and a trailing blank must both count as no match.
  for (auto [env, want] : {std::pair{"demoEnv", true}, {"demoenv", false}, {"demoEnv ", false}, {"", false}}) {
    auto core = testsupport::MakeCore(testsupport::SettingsFor(env, ex.BaseUrl(), o.apiKey, o.secretKey, o.passphrase), env);
    StdoutCapture cap;
    auto [result, err] = app::MakeExchange(*core)->RestInvoke("/api/v5/public/time", "GET");
    std::string out = cap.Stop();
    ASSERT_FALSE(err) << env;
    // The exchange lives through all four rounds, so back() picks the request just made.
    EXPECT_EQ(ex.Requests().back().simulated, want) << "[" << env << "]";
    EXPECT_TRUE(ex.Requests().back().signatureOk);
    // The recorded header text spells the name in lower case, the printed dump in title case; both
    // must agree with what was sent.
    EXPECT_EQ(result->Header.find("x-simulated-trading:1\n") != std::string::npos, want);
    EXPECT_EQ(out.find("X-Simulated-Trading: 1") != std::string::npos, want);
  }
}

TEST(RestInvoke, AnswersThatAreNotSuccess) {
  FakeExchange ex;
  const auto& o = ex.options();
  auto core = testsupport::MakeCore(testsupport::SettingsFor("", ex.BaseUrl(), o.apiKey, o.secretKey, o.passphrase), "");
  // The status does not decide success: a 500 whose body decodes gives no error, and the caller
  // finds the failure in Code and V5Response.
  ex.SetAnswer("/api/v5/public/time", {500, R"({"code":"50001","msg":"busy","data":[]})"});
  {
    StdoutCapture cap;
    auto [result, err] = app::MakeExchange(*core)->RestInvoke("/api/v5/public/time", "GET");
    EXPECT_FALSE(err) << "any status with a valid envelope is a success";
    EXPECT_EQ(result->Code, 500);
    EXPECT_EQ(result->V5Response.Msg, "busy");
  }
  ex.SetAnswer("/api/v5/public/time", {200, ""});
  {
    StdoutCapture cap;
    auto [result, err] = app::MakeExchange(*core)->RestInvoke("/api/v5/public/time", "GET");
    std::string out = cap.Stop();
    ASSERT_TRUE(err);
    // The result comes back together with the error, so a caller can still read the status and the
    // body that did not decode.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Body, "");
    EXPECT_EQ(result->Code, 200);
    // The same error is printed twice, once by the decoding step and once by RestInvoke with the
    // path in front.
    EXPECT_NE(out.find("解析v5返回失败！ " + err.message() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("restInvoke1 err: /api/v5/public/time " + err.message() + "\n"), std::string::npos);
  }
  // Not the envelope's shape: "data" of lists, "code" a number, text after
  // the envelope, a number no float holds.
  for (const char* body : {R"({"code":"0","msg":"","data":[["1","2"]]})", R"({"code":0,"msg":"","data":[]})",
                           R"({"code":"0","msg":"","data":[]} {})", R"({"code":"0","msg":"","data":[{"n":1e400}]})"}) {
    ex.SetAnswer("/api/v5/public/time", {200, body});
    StdoutCapture cap;
    auto [result, err] = app::MakeExchange(*core)->RestInvoke("/api/v5/public/time", "GET");
    EXPECT_TRUE(err) << body;
    // The body is kept byte for byte even when decoding refuses it.
    EXPECT_EQ(result->Body, body);
  }
}

TEST(DecodeV5Response, RefusesLikeATypedDecodeAndKeepsItsData) {
  // Field names match without regard to case, so "Msg" is reported as msg. In the fourth row the
  // null element is acceptable, the list after it is not, and the wrong type of "code" goes
  // unreported because it comes later.
  struct Case { const char* body; const char* err; } cases[] = {
      {"[1]", "json: cannot unmarshal array into Go value of type okex.Okexv5APIResponse"},
      {R"({"Msg":1})", "json: cannot unmarshal number into Go struct field Okexv5APIResponse.msg of type string"},
      {R"({"data":{}})",
       "json: cannot unmarshal object into Go struct field Okexv5APIResponse.data of type []map[string]interface {}"},
      // The first mismatch is the error.
      {R"({"data":[null,["x"]],"code":0})",
       "json: cannot unmarshal array into Go struct field Okexv5APIResponse.data of type map[string]interface {}"},
      {R"({"data":[{"a":[1e400]}],"code":0})", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const Case& c : cases) {
    auto [resp, err] = okex::DecodeV5Response(c.body);
    EXPECT_EQ(err.message(), c.err) << c.body;
    // On an error no elements are handed out, not even acceptable ones read before the mismatch.
    EXPECT_TRUE(resp.Data.empty()) << c.body;
  }
  // An element stays readable after the answer it came in is gone.
  platform::json::SharedValue item;
  {
    auto [resp, err] = okex::DecodeV5Response(R"({"code":"0","DATA":[{"instId":"BTC-USDT"},null]})");
    ASSERT_FALSE(err) << err.message();
    // A null element is kept and counted, so positions in Data match those in the answer; "DATA"
    // fills the same field as "data".
    ASSERT_EQ(resp.Data.size(), 2u);
    item = resp.Data[0];
  }
  EXPECT_EQ((*item)["instId"].AsText(), "BTC-USDT");
}

TEST(ShowSysTime, WithoutConnectSettingsPrintsTheFailureInOrder) {
  // A key is present, so the check for an empty key passes. No base address is, so the URL is the
  // bare path, and the call fails for lack of a scheme when it is sent.
  auto core = testsupport::MakeCore(R"({"":{"credentialReadOnly":{"okAccessKey":"k"}}})", "");
  StdoutCapture cap;
  app::MakeExchange(*core)->ShowSysTime();
  std::string out = cap.Stop();
  auto lines = testsupport::Lines(out);
  std::vector<std::string> kept;
  // Keeps the four kinds of line whose order matters and drops the rest of the request dump, so
  // the test does not depend on how long that dump is.
  for (auto& l : lines)
    if (l.rfind("\tUrl: ", 0) == 0 || l.rfind("请求失败！", 0) == 0 || l.rfind("restInvoke1 err:", 0) == 0 ||
        l.rfind("serverSystem time:", 0) == 0)
      kept.push_back(l);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], "\tUrl: /api/v5/public/time");
  EXPECT_EQ(kept[1].rfind("请求失败！ Get \"/api/v5/public/time\": unsupported protocol scheme", 0), 0u) << kept[1];
  EXPECT_EQ(kept[2].rfind("restInvoke1 err: /api/v5/public/time Get ", 0), 0u) << kept[2];
  // Values are separated by one space and an empty one prints nothing, so two spaces in a row mark
  // an empty value. After the headers, " 0  {  []} 0s " reads as status 0, empty body, an envelope
  // with empty code, message and data, then a zero duration.
  EXPECT_EQ(kept[3], "serverSystem time: &{/api/v5/public/time  Accept:application/json");
  // The dump goes on over the header lines: status 0, no body, an empty envelope.
  EXPECT_NE(out.find("OK-ACCESS-PASSPHRASE:******\n 0  {  []} 0s "), std::string::npos) << out;
}

TEST(ShowSysTime, DumpsTheWholeResult) {
  FakeExchange ex;
  const auto& o = ex.options();
  auto core = testsupport::MakeCore(testsupport::SettingsFor("", ex.BaseUrl(), o.apiKey, o.secretKey, o.passphrase), "");
  ex.SetAnswer("/api/v5/public/time", {200, R"({"code":"0","msg":"","data":[{"ts":"1700000000000","n":1.5}]})"});
  StdoutCapture cap;
  app::MakeExchange(*core)->ShowSysTime();
  std::string out = cap.Stop();
  size_t at = out.find("serverSystem time: &{" + ex.BaseUrl() + "/api/v5/public/time  Accept:application/json\n");
  ASSERT_NE(at, std::string::npos) << out;
  // Searching from `at` takes the passphrase line of the result dump, not an earlier one.
  std::string tail = out.substr(out.find("OK-ACCESS-PASSPHRASE:******\n", at));
  // The raw body keeps its order, ts before n, while the decoded map prints its keys sorted, n
  // before ts. The durations that follow vary, so this compares a prefix, and the two checks after
  // it pin the closing brace and line end.
  EXPECT_EQ(tail.rfind("OK-ACCESS-PASSPHRASE:******\n 200 {\"code\":\"0\",\"msg\":\"\",\"data\":[{\"ts\":\"1700000000000\","
                       "\"n\":1.5}]} {0  [map[n:1.5 ts:1700000000000]]} ", 0), 0u) << tail;
  EXPECT_EQ(tail.back(), '\n');
  EXPECT_EQ(tail[tail.size() - 2], '}');
}

// An answer holding line breaks (between its tokens and, decoded, inside a
// text) is dumped on the lines of the dump itself, not on lines of its own.
TEST(ShowSysTime, AnAnswerCannotStartALineOfItsOwn) {
  FakeExchange ex;
  const auto& o = ex.options();
  auto core = testsupport::MakeCore(testsupport::SettingsFor("", ex.BaseUrl(), o.apiKey, o.secretKey, o.passphrase), "");
  // Two kinds of line break are sent: raw ones between tokens, which stay in the raw body, and
  // JSON escapes inside msg and ts, which become real breaks on decoding.
  ex.SetAnswer("/api/v5/public/time",
               {200, "{\"code\":\"0\",\r\n\"msg\":\"x\\u000d\\u000aforged line\",\"data\":[{\"ts\":\"1\\nforged\"}]}"});
  StdoutCapture cap;
  app::MakeExchange(*core)->ShowSysTime();
  std::string out = cap.Stop();
  for (const std::string& line : testsupport::Lines(out)) EXPECT_NE(line.rfind("forged", 0), 0u) << out;
  // The raw body and the decoded envelope are printed separately, so each needs its breaks shown
  // as visible escapes.
  EXPECT_NE(out.find("{\"code\":\"0\",\\r\\n\"msg\":"), std::string::npos) << out;
  EXPECT_NE(out.find(" {0 x\\r\\nforged line [map[ts:1\\nforged]]} "), std::string::npos) << out;
  // The header text keeps its own line breaks.
  EXPECT_NE(out.find("\nOK-ACCESS-PASSPHRASE:******\n 200 "), std::string::npos) << out;
}

}  // namespace

// What a candle answer means is told here, so the fetch reads a kind, never
// a code or a status.
TEST(CandlePageOf, TellsWhatTheAnswerMeans) {
  using okex::CandleAnswer;
  using platform::Error;
  using platform::ErrorKind;
  struct Case {
    long status;  // 0: nothing came back
    std::string body;
    // A send error goes with status 0, when no response arrived; a read error goes with a response
    // whose body broke off. A default Error means none.
    Error sendError, readError;
    CandleAnswer want;
  };
  const std::string ok = R"({"code":"0","msg":"","data":[]})", limited = R"({"code":"50011","msg":"","data":[]})";
  // The order of precedence shows in the mixed rows: 500 and 302 with a good envelope are not Ok,
  // so the status outranks the code. A read error outranks decoding, or the cut JSON would count
  // as OtherCode. An invalid request is OtherCode too, not Transport.
  const Case cases[] = {
      {200, ok, {}, {}, CandleAnswer::Ok},
      {200, limited, {}, {}, CandleAnswer::RateLimited},
      {429, "Too Many Requests", {}, {}, CandleAnswer::RateLimited},
      {503, "<html>", {}, {}, CandleAnswer::ServerError},
      {500, ok, {}, {}, CandleAnswer::ServerError},
      {200, R"({"code":"51000","msg":"","data":[]})", {}, {}, CandleAnswer::OtherCode},
      {302, ok, {}, {}, CandleAnswer::OtherCode},
      {200, "not json", {}, {}, CandleAnswer::OtherCode},
      // A body cut short: the cut says what it was.
      {200, R"({"code":"0","da)", {}, Error(ErrorKind::Connection, "reset"), CandleAnswer::Transport},
      {200, R"({"code":"0","da)", {}, Error(ErrorKind::Timeout, "slow"), CandleAnswer::Timeout},
      {0, "", Error(ErrorKind::Timeout, "timed out"), {}, CandleAnswer::Timeout},
      {0, "", Error(ErrorKind::Connection, "refused"), {}, CandleAnswer::Transport},
      {0, "", Error(ErrorKind::Cancelled, "stopped"), {}, CandleAnswer::Cancelled},
      {0, "", Error(ErrorKind::Invalid, "bad url"), {}, CandleAnswer::OtherCode},
  };
  // CandlePageOf judges a finished outcome, so default settings are enough and nothing has to
  // answer at the address passed below.
  const okex::Client client(okex::ClientSettings{});
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.body + " " + tc.sendError.message() + tc.readError.message());
    platform::HttpOutcome outcome;
    outcome.sendError = tc.sendError;
    outcome.readError = tc.readError;
    // For status 0 the response stays unset, and the fetch must then report status 0 itself.
    if (tc.status != 0) outcome.response = platform::HttpResponse{tc.status, "", "HTTP/1.1", {}, tc.body};
    okex::CandleFetch f = client.CandlePageOf("http://127.0.0.1:1/api/v5/market/candles", outcome);
    EXPECT_EQ(f.answer, tc.want);
    EXPECT_EQ(f.status, tc.status);
  }
}

TEST(CandlesPath, EncodesWhatAJobCarriesAndLeavesOutWhatItLacks) {
  core::RestQueue job;
  // Without encoding, this value would add a second bar parameter to the query; "&" and "=" become
  // %26 and %3D, so it remains one value.
  job.InstId = "BTC-USDT&bar=1m";
  job.Bar = "15m";
  EXPECT_EQ(okex::CandlesPath(job), "/api/v5/market/candles?instId=BTC-USDT%26bar%3D1m&bar=15m");
  job.InstId = "BTC-USDT";
  job.Limit = "100";
  job.After = 1700000100000;
  // The -1 must not show up in the path, just as Limit and After did not while they were unset
  // above. Parameters follow a fixed order here, instId, bar, limit, after, and are not sorted by
  // name.
  job.Before = -1;
  EXPECT_EQ(okex::CandlesPath(job), "/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=100&after=1700000100000");
}
