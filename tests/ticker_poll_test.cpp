/*
 * Checks how ticker texts become numbers and JSON, then runs whole polls against a real Redis and
 * a fake exchange. A test fills the watch list, sets the exchange's answer and runs one poll,
 * which publishes to Redis and hands records to a forwarder thread; that thread passes them
 * through the post dispatcher to the fake collector. Publishing and posting finish after the poll
 * returns, so a test must settle or wait before it reads messages or posts. The collector is
 * shared by the suite, so posts are counted from a mark taken at setup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "app/exchange.h"
#include "app/ticker_poll.h"
#include "core/hash.h"
#include "core/metrics.h"
#include "core/ticker.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::FakeExchange;
using testsupport::StdoutCapture;

namespace {

TEST(TickerConversions, NumberTexts) {
  using core::ToFloat64;
  using core::ToInt64;
  EXPECT_EQ(ToFloat64("37000.5"), 37000.5);
  EXPECT_EQ(ToFloat64(""), 0);
  EXPECT_EQ(ToFloat64("abc"), 0);
  // Too large for a double: the result is infinity, not the 0 that unreadable text gives.
  EXPECT_EQ(ToFloat64("1e400"), HUGE_VAL);
  EXPECT_EQ(ToInt64("1700000000123"), 1700000000123);
  // The whole text must be an integer: the result is 0, not a truncated 12.
  EXPECT_EQ(ToInt64("12.5"), 0);
  // Twenty digits exceed 64 bits, so the value is clamped to the largest one.
  EXPECT_EQ(ToInt64("99999999999999999999"), INT64_MAX);

  // Price and time are empty on purpose: both must come out as the number 0 in the JSON below,
  // while 1e-7 keeps its exponent form.
  core::TickerInfoResp r{"BTC-USDT", "", "SPOT", "1e-7", ""};
  auto t = r.Convert();
  EXPECT_EQ(t.Id, core::HashString("BTC-USDT"));
  auto [json, err] = t.ToJson();
  EXPECT_EQ(json, R"({"_id":")" + core::HashString("BTC-USDT") +
                      R"(","instId":"BTC-USDT","last":0,"instType":"SPOT","volCcy24h":1e-7,"ts":0})");
}

// A poll against a real Redis, the fake exchange and the real forwarder
// posting to the fake collector.
class Poll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    collector_ = new testsupport::FakeCollector;
  }
  void SetUp() override {
    const auto& o = exchange_.options();
    posts_ = std::make_shared<core::PostDispatcher>(core::PostDispatcherOptions{collector_->Address(), 8, 1 << 20});
    core_ = testsupport::MakeCore(
        testsupport::SettingsFor("", exchange_.BaseUrl(), o.apiKey, o.secretKey, o.passphrase), "", redis_.address(),
        "", posts_);
    // The thread holds its own reference to this core, so a test may replace core_ while the loop
    // still runs on the first one.
    forwarder_ = std::jthread([ctx = std::shared_ptr<const core::Core>(core_)](std::stop_token stop) {
      core::WriteLogProcess(ctx, stop);
    });
    // Subscribed before any poll runs, because Redis does not keep published messages for later
    // subscribers.
    sub_ = std::make_unique<testsupport::Subscriber>(redis_.address(), "tickerInfo|publish");
    before_ = collector_->Posts().size();
  }
  void Watch(const std::vector<std::string>& members) {
    // Scores rise from 1 in list order, so the order of members decides which are lowest.
    for (size_t i = 0; i < members.size(); ++i)
      redis_.Cli({"ZADD", "tickersList|sortedSet", std::to_string(i + 1), members[i]});
  }
  std::string Run() {
    StdoutCapture cap;
    app::RestTicker(core_, *app::MakeExchange(*core_));
    return cap.Stop();
  }
  std::vector<testsupport::CollectorPost> NewPosts() {
    auto all = collector_->Posts();
    return {all.begin() + static_cast<long>(before_), all.end()};
  }
  void Answer(const std::string& body) { exchange_.SetAnswer("/api/v5/market/tickers", {200, body}); }
  // Waits until all a poll handed out has arrived: the forwarder has queued
  // every record it took and the dispatcher has posted them, and a message
  // published after the poll's has reached the subscriber. Returns the
  // poll's messages.
  std::vector<std::string> Settle() {
    // The order matters: once the loop has been joined nothing more can enter the dispatcher, so
    // an empty drain means all was posted. Call this once per test, as joining the thread a second
    // time would throw.
    forwarder_.request_stop();
    forwarder_.join();
    EXPECT_EQ(posts_->Drain(std::chrono::steady_clock::now() + 10s), 0u);
    redis_.Cli({"PUBLISH", "tickerInfo|publish", "end"});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> msgs = sub_->Messages();
    // Redis delivers one connection's channel messages in publishing order, so with the mark last,
    // the poll's own messages are all in.
    while ((msgs.empty() || msgs.back() != "end") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      msgs = sub_->Messages();
    }
    EXPECT_EQ(msgs.empty() ? "" : msgs.back(), "end");
    if (!msgs.empty()) msgs.pop_back();
    return msgs;
  }

  static testsupport::FakeCollector* collector_;
  testsupport::RedisServer redis_;
  FakeExchange exchange_;
  std::shared_ptr<core::PostDispatcher> posts_;
  std::shared_ptr<core::Core> core_;
  std::unique_ptr<testsupport::Subscriber> sub_;
  size_t before_ = 0;
  // Members are destroyed in reverse order, and the jthread destructor requests a stop and joins,
  // so the loop ends while Redis and the dispatcher still exist.
  std::jthread forwarder_;  // last: stops first
};
testsupport::FakeCollector* Poll::collector_ = nullptr;

TEST_F(Poll, PublishesUsdtSpotTickersOfTheFiveLowestMembers) {
  // Scores 6 and 7 (XRP, DOGE) fall outside the five. Of the rest, ETH-BTC is not quoted in USDT
  // and the SWAP is not spot, which leaves three.
  Watch({"BTC-USDT", "ETH-BTC", "ETH-USDT", "BTC-USDT-SWAP", "SOL-USDT", "XRP-USDT", "DOGE-USDT"});
  std::string out = Run();
  auto msgs = Settle();
  auto posts = NewPosts();
  ASSERT_EQ(msgs.size(), 3u);
  ASSERT_EQ(posts.size(), 3u);
  // No answer was set, so this is the size of the fake exchange's default list, counted before
  // filtering.
  EXPECT_NE(out.find("itemList length: 400\n"), std::string::npos);
  EXPECT_NE(out.find("curList:  [BTC-USDT ETH-BTC ETH-USDT BTC-USDT-SWAP SOL-USDT]\n"), std::string::npos);
  const char* want[] = {"BTC-USDT", "ETH-USDT", "SOL-USDT"};
  for (size_t i = 0; i < 3; ++i) {
    // Offset 33 is 8 characters of {"_id":" plus a 23-character id plus the closing quote and
    // comma, so this also pins the id's length.
    EXPECT_EQ(msgs[i].find(std::string(R"("instId":")") + want[i] + "\""), 33u) << msgs[i];
    // The collector got the same bytes under the instrument's tag; posts run
    // in tasks of their own, so their order is free.
    bool found = false;
    for (auto& p : posts) found = found || (p.path == std::string("/brisol.log.ticker.") + want[i] && p.body == msgs[i]);
    EXPECT_TRUE(found) << want[i];
  }
  EXPECT_EQ(msgs[0].rfind(R"({"_id":")", 0), 0u);
  EXPECT_NE(msgs[0].find(R"("last":37000.1,"instType":"SPOT","volCcy24h":)"), std::string::npos) << msgs[0];
}

// B-USDT shows that keys match whatever their case and that empty or absent figures become 0.
// C-USDT has a bare number where a text is expected, which stops the decoding there.
TEST_F(Poll, ElementOfWrongShapeEndsThePollAfterTheEarlierOnes) {
  Watch({"A-USDT", "B-USDT", "C-USDT"});
  Answer(R"({"code":"0","msg":"","data":[
      {"instId":"A-USDT","instType":"SPOT","last":"1","volCcy24h":"2","ts":"3"},
      {"INSTID":"B-USDT","insttype":"SPOT","last":"","ts":""},
      {"instId":"C-USDT","instType":"SPOT","last":5,"volCcy24h":"2","ts":"3"}]})");
  std::string out = Run();
  ASSERT_TRUE(sub_->WaitFor(2, 5s));
  auto msgs = sub_->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], R"({"_id":")" + core::HashString("B-USDT") +
                         R"(","instId":"B-USDT","last":0,"instType":"SPOT","volCcy24h":0,"ts":0})");
  EXPECT_NE(out.find("restTicker unmarshal err:  json: cannot unmarshal number"), std::string::npos) << out;
  // Both records reached the collector; no post is left running.
  ASSERT_TRUE(collector_->WaitForPosts(before_ + 2, 5s));
  std::set<std::string> paths;
  for (auto& p : NewPosts()) paths.insert(p.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/brisol.log.ticker.A-USDT", "/brisol.log.ticker.B-USDT"}));
}

// A number no float holds fails the client's envelope, but the poll reads
// the body itself, keeping numbers as written, and goes on.
TEST_F(Poll, NumberBeyondTheFloatRangeElsewhereInTheAnswer) {
  Watch({"BTC-USDT"});
  Answer(R"({"code":"0","msg":"","data":[
      {"instId":"BTC-USDT","instType":"SPOT","last":"1","volCcy24h":"2","ts":"3","extra":1e400}]})");
  std::string out = Run();
  ASSERT_TRUE(sub_->WaitFor(1, 5s)) << out;
  EXPECT_NE(out.find("getAllTickerInfo err:  json: cannot unmarshal number 1e400"), std::string::npos) << out;
  EXPECT_EQ(out.find("restTicker err:"), std::string::npos) << out;
  EXPECT_NE(out.find("itemList length: 1\n"), std::string::npos) << out;
  ASSERT_TRUE(collector_->WaitForPosts(before_ + 1, 5s));
  // Indexing is in bounds because both waits above have succeeded.
  EXPECT_EQ(NewPosts()[0].body, sub_->Messages()[0]);
}

TEST_F(Poll, FiltersAndMatching) {
  // Just five members, so none is cut by rank and each absence below is due to a filter: btc-usdt
  // differs in case, ETH-USDC in quote currency, X-USDT in type.
  Watch({"btc-usdt", "DUP-USDT", "NAN-USDT", "ETH-USDC", "X-USDT"});
  Answer(R"({"data":[
      {"instId":"BTC-USDT","instType":"SPOT","last":"1","ts":"1"},
      {"instId":"DUP-USDT","instType":"SPOT","last":"1","ts":"1"},
      {"instId":"NAN-USDT","instType":"SPOT","last":"NaN","ts":"1"},
      null,
      {"instId":"ETH-USDC","instType":"SPOT","last":"1","ts":"1"},
      {"instId":"X-USDT","instType":"SWAP","last":"1","ts":"1"},
      {"instId":"DUP-USDT","instType":"SPOT","last":"2","ts":"2"}]})");
  std::string out = Run();
  auto msgs = Settle();
  ASSERT_EQ(msgs.size(), 2u) << out;
  EXPECT_EQ(NewPosts().size(), 2u);
  // Both DUP-USDT entries go out, since a repeated instrument is not merged. Their ids differ
  // because the hashed text is the name followed by the entry's figure, 1 or 2.
  EXPECT_NE(msgs[0], msgs[1]);
  EXPECT_NE(msgs[0].find(core::HashString("DUP-USDT1")), std::string::npos);
  EXPECT_NE(msgs[1].find(core::HashString("DUP-USDT2")), std::string::npos);
  // NaN parses as a number but has no JSON form, so that ticker is reported and skipped while the
  // later ones still go out.
  EXPECT_NE(out.find("ticker not handed out: NAN-USDT json: unsupported value: NaN\n"), std::string::npos) << out;
}

TEST_F(Poll, AnswersWithoutTickers) {
  Watch({"BTC-USDT"});
  // An object in place of the list, or an array in place of the envelope, reads as an empty list
  // and not as an error.
  struct Case { const char* body; const char* line; } cases[] = {
      {R"({"code":"0","msg":"","data":[]})", "itemList length: 0\n"},
      {R"({"code":"0","msg":"","data":{}})", "itemList length: 0\n"},
      {R"([1,2])", "itemList length: 0\n"},
  };
  for (auto& c : cases) {
    Answer(c.body);
    std::string out = Run();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.body << out;
    EXPECT_NE(out.find("curList:  [BTC-USDT]"), std::string::npos) << "the watch list is still read";
  }
  // An empty body is no JSON at all: the poll ends before it reads the watch list, hence no
  // curList line.
  Answer("");
  std::string out = Run();
  EXPECT_NE(out.find("getAllTickerInfo err:  "), std::string::npos) << out;
  EXPECT_NE(out.find("restTicker err:  "), std::string::npos) << out;
  EXPECT_EQ(out.find("curList:"), std::string::npos);
  // Settled once, after the last run, so this covers all four polls.
  EXPECT_TRUE(Settle().empty());
  EXPECT_TRUE(NewPosts().empty());
}

// A poll counts as failed when its answer brings no snapshot.
TEST_F(Poll, CountedByOutcome) {
  // The second body is well formed with an empty list like the first, so its code alone makes it a
  // failure.
  struct Case { const char* body; bool ok; } cases[] = {
      {R"({"code":"0","msg":"","data":[]})", true},
      {R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})", false},
      {"", false},
  };
  core::Metrics& m = core::TheMetrics();
  for (const auto& c : cases) {
    Answer(c.body);
    // The counters outlive a single poll, so each case compares differences with the values read
    // just before it.
    uint64_t ok = m.tickerPollsOk.Value(), failed = m.tickerPollsFailed.Value();
    Run();
    EXPECT_EQ(m.tickerPollsOk.Value() - ok, c.ok ? 1u : 0u) << c.body;
    EXPECT_EQ(m.tickerPollsFailed.Value() - failed, c.ok ? 0u : 1u) << c.body;
  }
}

TEST_F(Poll, RequestThatCannotBeBuiltEndsThePoll) {
  // The control character makes the URL unparsable, so the poll fails before anything is sent.
  core_ = testsupport::MakeCore(testsupport::SettingsFor("", "http://bad\x01host", "k", "s", "p"), "", redis_.address());
  std::string out = Run();
  EXPECT_EQ(out.rfind("restInvoke1 err: /api/v5/market/tickers?instType=SPOT parse ", 0), 0u) << out;
  EXPECT_NE(out.find("getAllTickerInfo err:  parse "), std::string::npos);
  // Unlike the empty body, which prints this line too, a request that was not built ends the poll
  // without it.
  EXPECT_EQ(out.find("restTicker err:"), std::string::npos);
}

}  // namespace
