// The live road in-process, over a transport of the test's own that plays
// the exchange's side message by message, with a steady clock the test
// moves by hand and a real redis-server: the subscribed set, closed candles
// stored as REST rows are, keep-alive, back-off, the upgrade switch,
// refused channels and gap jobs. One file: every case runs over the same
// stand-in transport and fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/live_road.h"
#include "app/metrics_server.h"
#include "core/bar_period.h"
#include "core/metrics.h"
#include "core/rest_queue.h"
#include "okex/candle_data.h"
#include "platform/json.h"
#include "platform/steady_clock.h"
#include "support/capture.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::Eventually;

namespace {

// The road's steady clock: it moves only as the test lets time pass.
class TestClock final : public platform::SteadyClock {
 public:
  time_point now() const override { return time_point(std::chrono::milliseconds(ms.load())); }
  std::atomic<int64_t> ms{3600000};  // far enough from zero for the hour's budget
};

// The exchange's side of every connection the road opens. Handlers run
// only inside RunFor, on the road's thread, as with the real session.
struct Exchange {
  struct Conn {
    platform::WsHandlers handlers;
    std::vector<std::string> sent;  // under the exchange's lock
    // Read by the test while the road's thread sets them.
    std::atomic<int> closes{0};
    // ended latches on the first end and silences whatever is still queued for the connection.
    // open is true from the opened event until that end. aborted tells a cut from a Close, which
    // closes counts.
    std::atomic<bool> aborted{false}, ended{false}, open{false};
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> events;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<platform::SteadyClock::time_point> opens;
  bool woken = false;
  bool refuseOpen = false;  // every attempt fails at once
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  int64_t horizon = clock->ms;  // the road's waits pass in its time up to here
  uint64_t runs = 0;            // RunFor calls

  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(fn));
    cv.notify_all();
  }
  // The server ends the connection (once).
  void End(const std::shared_ptr<Conn>& c, std::string why) {
    Post([c, why] {
      if (c->ended) return;
      c->ended = true;
      c->open = false;
      c->handlers.closed(why.empty() ? platform::Error() : platform::Error(platform::ErrorKind::Connection, why));
    });
  }
  void Say(size_t i, std::string text) {
    auto c = conn(i);
    Post([c, text] {
      if (!c->ended) c->handlers.message(text);
    });
  }
  std::shared_ptr<Conn> conn(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return conns.size();
  }
  std::vector<std::string> Sent(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return i < conns.size() ? conns[i]->sent : std::vector<std::string>{};
  }
  void Nudge() {
    std::lock_guard<std::mutex> lock(mu);
    woken = true;
    cv.notify_all();
  }
  // Returns once the road has run every handler posted so far and has gone
  // round its loop after them (stores, switches and timers done).
  bool Settle() {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(mu);
      target = runs + 3;
    }
    return Eventually([&] {
      Nudge();
      std::lock_guard<std::mutex> lock(mu);
      return runs >= target;
    }, std::chrono::seconds(10), std::chrono::milliseconds(1));
  }
  // Lets d pass on the road's clock: its waits end as they fall due, in
  // order, and it has acted on all of them when this returns.
  bool Pass(std::chrono::milliseconds d) {
    int64_t target;
    {
      std::lock_guard<std::mutex> lock(mu);
      horizon += d.count();
      target = horizon;
      woken = true;
      cv.notify_all();
    }
    return Eventually([&] { return clock->ms.load() >= target; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(1)) &&
           Settle();
  }
};

// The feed's wait for closed candles to share one store.
constexpr auto kStoreWait = std::chrono::milliseconds(2);

class FakeWs final : public platform::WsConnection {
 public:
  FakeWs(std::shared_ptr<Exchange> ex, std::shared_ptr<Exchange::Conn> c) : ex_(std::move(ex)), c_(std::move(c)) {}
  void Send(std::string text) override {
    std::lock_guard<std::mutex> lock(ex_->mu);
    c_->sent.push_back(std::move(text));
  }
  // The inner block frees the lock before End, which takes it again through Post. closes counts
  // calls, even on a connection already ended, so a test expecting 1 also rules out a second
  // Close.
  void Close() override {
    {
      std::lock_guard<std::mutex> lock(ex_->mu);
      ++c_->closes;
    }
    ex_->End(c_, "");
  }
  // Ends the connection just as Close does but leaves a different mark. In both, closed arrives as
  // a later event, not from within the call.
  void Abort() override {
    {
      std::lock_guard<std::mutex> lock(ex_->mu);
      c_->aborted = true;
    }
    ex_->End(c_, "");
  }
  bool IsOpen() const override { return c_->open; }

 private:
  std::shared_ptr<Exchange> ex_;
  std::shared_ptr<Exchange::Conn> c_;
};

class FakeTransport final : public app::LiveTransport {
 public:
  explicit FakeTransport(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  std::shared_ptr<platform::WsConnection> Open(platform::WsOptions, platform::WsHandlers handlers) override {
    auto c = std::make_shared<Exchange::Conn>();
    c->handlers = std::move(handlers);
    bool refuse;
    {
      std::lock_guard<std::mutex> lock(ex_->mu);
      ex_->conns.push_back(c);
      ex_->opens.push_back(ex_->clock->now());
      refuse = ex_->refuseOpen;
    }
    if (refuse) ex_->End(c, "connection refused");
    else
      ex_->Post([c] {
        c->open = true;
        c->handlers.opened();
      });
    return std::make_shared<FakeWs>(ex_, c);
  }
  // Handlers first; with none waiting, the wait passes in the road's time
  // as far as the test has let it, and only beyond that for real.
  void RunFor(std::chrono::milliseconds most) override {
    std::deque<std::function<void()>> run;
    {
      std::unique_lock<std::mutex> lock(ex_->mu);
      ++ex_->runs;
      if (ex_->events.empty()) {
        const int64_t now = ex_->clock->ms;
        if (now < ex_->horizon) {
          ex_->clock->ms = std::min(now + most.count(), ex_->horizon);
          return;
        }
        ex_->cv.wait_for(lock, most, [&] { return !ex_->events.empty() || ex_->woken; });
      }
      ex_->woken = false;
      run.swap(ex_->events);
    }
    for (auto& fn : run) fn();
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(ex_->mu);
    ex_->woken = true;
    ex_->cv.notify_all();
  }

 private:
  std::shared_ptr<Exchange> ex_;
};

// Records the road forwards, kept for the test to read.
class Records {
 public:
  // Drains the channel on a thread of its own. An empty batch ends the loop; the jthread's
  // destructor requests the stop that ReceiveAll is given, then joins.
  explicit Records(std::shared_ptr<core::WriteLogChannel> ch)
      : reader_([this, ch](std::stop_token stop) {
          for (;;) {
            auto taken = ch->ReceiveAll(stop);
            if (taken.empty()) return;
            std::lock_guard<std::mutex> lock(mu_);
            for (auto& r : taken) list_.push_back(*r);
          }
        }) {}
  std::vector<core::WriteLog> list() {
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<core::WriteLog> list_;
  // Declared last: the thread starts once the mutex and the list exist, and is joined before they
  // are destroyed.
  std::jthread reader_;
};

constexpr int64_t k15m = 15 * 60000;
constexpr int64_t kNow = 1700000100000;  // the fixed clock; 15m bars open at multiples of k15m
// Integer division rounds down to the bar's opening time. Here 1700000100000 / 900000 is exactly
// 1888889, so kBar equals kNow: the forming bar opens at this very millisecond.
constexpr int64_t kBar = kNow / k15m * k15m;  // the bar forming now

// open is raw JSON, quotes included, so a test can pass null or a quoted non-number. confirm gets
// its quotes here.
std::string Row(int64_t ts, const char* confirm, const std::string& open = "\"37000\"") {
  return "[\"" + std::to_string(ts) + "\"," + open + R"(,"37100","36900","37050","12.5","462500","462500",")" +
         confirm + "\"]";
}
// Nothing is escaped: rows must already be JSON, and an escape sequence inside instId reaches the
// road's parser as written.
std::string Push(const std::string& instId, const std::string& rows, const std::string& channel = "candle15m") {
  return R"({"arg":{"channel":")" + channel + R"(","instId":")" + instId + R"("},"data":[)" + rows + "]}";
}
std::string Answer(const std::string& instId, const std::string& channel = "candle15m") {
  return R"({"event":"subscribe","arg":{"channel":")" + channel + R"(","instId":")" + instId + R"("},"connId":"c1"})";
}

// One sample of the metrics text, by its name and labels as written.
double Sample(const std::string& series) {
  // The newline before and the space after make the match a whole series name at the start of a
  // line, not part of a longer one. The result is -1 when the series is absent.
  std::string text = app::MetricsText({}, std::chrono::steady_clock::now());
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the series name plus the newline and the space around it; stod then stops at the end of
  // the number.
  return std::stod(text.substr(at + series.size() + 2));
}

// The args of every subscribe (or unsubscribe) request sent.
std::set<std::pair<std::string, std::string>> Args(const std::vector<std::string>& sent, const std::string& op) {
  // A set over all requests so far: repeats collapse, and a later unsubscribe takes nothing away
  // from the subscribes. Sizes therefore only grow during a connection's life.
  std::set<std::pair<std::string, std::string>> out;
  for (const std::string& text : sent) {
    auto [doc, err] = platform::json::Document::ParseWhole(text);
    // A bare ping is not JSON and is passed over here.
    if (err || doc->Root()["op"].RawText() != op) continue;
    for (auto& a : doc->Root()["args"].Items()) out.insert({a["channel"].RawText(), a["instId"].RawText()});
  }
  return out;
}

class LiveRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    core::Core::Parts parts;
    parts.redis = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
    ctx = std::make_shared<core::Core>(std::move(parts));
    records = std::make_unique<Records>(ctx->writeLogChan());
    // Lowest scores first: the road follows the first four of five.
    int score = 1;
    for (const char* m : {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT", "DOGE-USDT"})
      redis.Cli({"ZADD", "tickersList|sortedSet", std::to_string(score++), m});
    // Ten seconds keeps pings and re-reads of the set out of the way; cases that study them set
    // shorter times. The back-off is short so that reconnecting cases finish soon.
    timing.pingAfter = 10s;
    timing.pongWithin = 10s;
    timing.backoffFirst = 100ms;
    timing.backoffMost = 400ms;
    timing.setEvery = 10s;
    timing.switchWithin = 10s;
  }
  void TearDown() override { Stop(); }

  void Start(std::vector<std::string> bars = {"15m"}) {
    app::LiveOptions options;
    options.ws.url = "ws://exchange.invalid/ws/v5/business";
    options.ws.closeTimeout = 1s;
    options.bars = std::move(bars);
    options.timing = timing;
    options.unixMillis = [this] { return now.load(); };
    options.clock = ex->clock;
    options.record = record;
    road = std::make_unique<app::LiveRoad>(ctx, options, std::make_unique<FakeTransport>(ex));
    thread = std::jthread([this](std::stop_token stop) { road->Run(stop); });
  }
  void Stop() {
    if (!thread.joinable()) return;
    thread.request_stop();
    thread.join();
  }
  // Waits for connection i to have asked for at least n channels.
  bool Subscribed(size_t i, size_t n) {
    return Eventually([&] { return Args(ex->Sent(i), "subscribe").size() >= n; }, 10s);
  }
  std::vector<core::RestQueue> Jobs() {
    std::vector<core::RestQueue> out;
    auto [list, err] = redis.client().Command({"LRANGE", "restQueue", "0", "-1"});
    EXPECT_FALSE(err);
    for (auto& e : list.elements) out.push_back(core::DecodeRestQueue(e.str));
    return out;
  }

  testsupport::RedisServer redis;
  std::shared_ptr<core::Core> ctx;
  std::unique_ptr<Records> records;
  std::shared_ptr<Exchange> ex = std::make_shared<Exchange>();
  app::LiveTiming timing;
  std::atomic<int64_t> now{kNow};
  std::shared_ptr<app::LiveRecord> record = std::make_shared<app::LiveRecord>();
  std::unique_ptr<app::LiveRoad> road;
  std::jthread thread;  // last: joins before the road goes
};

TEST_F(LiveRoadTest, FollowsTheWatchListTimesTheBars) {
  timing.setEvery = 200ms;
  Start({"15m", "1H", "1D"});
  ASSERT_TRUE(Subscribed(0, 12));
  std::set<std::pair<std::string, std::string>> want;
  for (const char* m : {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT"})
    for (const char* c : {"candle15m", "candle1H", "candle1D"}) want.insert({c, m});
  EXPECT_EQ(Args(ex->Sent(0), "subscribe"), want) << "the fifth member is not followed";

  // XRP leaves the first four, ADA comes in.
  redis.Cli({"ZREM", "tickersList|sortedSet", "XRP-USDT"});
  redis.Cli({"ZADD", "tickersList|sortedSet", "0", "ADA-USDT"});
  ASSERT_TRUE(ex->Pass(199ms));
  EXPECT_TRUE(Args(ex->Sent(0), "unsubscribe").empty()) << "the set is read again only after its period";
  ASSERT_TRUE(ex->Pass(1ms));
  EXPECT_EQ(Args(ex->Sent(0), "unsubscribe"),
            (std::set<std::pair<std::string, std::string>>{
                {"candle15m", "XRP-USDT"}, {"candle1H", "XRP-USDT"}, {"candle1D", "XRP-USDT"}}));
  EXPECT_EQ(Args(ex->Sent(0), "subscribe").size(), 15u);
  EXPECT_TRUE(Args(ex->Sent(0), "subscribe").contains({"candle1D", "ADA-USDT"}));
  // An unchanged set sends nothing more.
  size_t sent = ex->Sent(0).size();
  ASSERT_TRUE(ex->Pass(600ms));  // three rounds of reading the set, none changing it
  EXPECT_EQ(ex->Sent(0).size(), sent);
  EXPECT_EQ(ex->count(), 1u);
}

TEST_F(LiveRoadTest, AClosedCandleIsStoredAsARestRowWouldBeAndAFormingOneIsNot) {
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  testsupport::StdoutCapture out;
  const double stored = Sample(R"(collector_candles_stored_total{from="ws"})");
  const double restStored = Sample(R"(collector_candles_stored_total{from="rest"})");
  const double timed = Sample("collector_live_store_seconds_count");
  const double pushes = Sample(R"(collector_live_messages_total{kind="push"})");
  const int64_t closed = kBar - k15m;
  ex->Say(0, Push("BTC-USDT", Row(kBar, "0")));
  ex->Say(0, Push("BTC-USDT", Row(closed, "1")));
  const std::string key = "candle15m|BTC-USDT|ts:" + std::to_string(closed);
  ASSERT_TRUE(ex->Settle());
  EXPECT_EQ(redis.Cli({"EXISTS", key}), "0") << "a closed candle waits for others to share its store";
  ASSERT_TRUE(ex->Pass(kStoreWait));
  EXPECT_EQ(redis.Cli({"EXISTS", key}), "1");
  ASSERT_TRUE(Eventually([&] { return records->list().size() == 1; }, 10s));

  // The same row through the store as a REST page's row, in database 1.
  auto [page, err] = okex::DecodeCandleData(R"({"code":"0","msg":"","data":[)" + Row(closed, "1") + "]}");
  ASSERT_FALSE(err);
  auto db1 = std::make_shared<platform::RedisClient>(redis.address(), "", 1);
  auto restRecords = std::make_shared<core::WriteLogChannel>();
  Records restSeen(restRecords);
  core::CandleStore(db1, restRecords).SaveCandle("BTC-USDT", "15m", page->Data, core::kFromRest);

  auto live = redis.Keys("candle*"), rest = redis.Keys("candle*", 1);
  ASSERT_EQ(live.size(), 3u) << "key, refer key, index; nothing of the forming candle";
  ASSERT_EQ(rest.size(), 3u);
  for (auto& [name, stored] : rest) {
    ASSERT_TRUE(live.contains(name)) << name;
    EXPECT_EQ(live[name].type, stored.type) << name;
    EXPECT_EQ(live[name].content, stored.content) << name;
    EXPECT_NEAR(static_cast<double>(live[name].ttl), static_cast<double>(stored.ttl), 2) << name;
  }
  ASSERT_TRUE(Eventually([&] { return restSeen.list().size() == 1; }, 10s));
  core::WriteLog ws = records->list()[0], fromRest = restSeen.list()[0];
  EXPECT_EQ(ws.Tag, fromRest.Tag);
  EXPECT_EQ(ws.Id, fromRest.Id);
  std::string expected = *fromRest.Content;
  size_t at = expected.find(R"("From":"rest")");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, 13, R"("From":"ws")");
  EXPECT_EQ(*ws.Content, expected);
  EXPECT_EQ(Sample(R"(collector_candles_stored_total{from="ws"})"), stored + 1);
  EXPECT_EQ(Sample(R"(collector_candles_stored_total{from="rest"})"), restStored + 1) << "the page stored in database 1";
  EXPECT_EQ(Sample("collector_live_store_seconds_count"), timed + 1);
  EXPECT_EQ(Sample(R"(collector_live_messages_total{kind="push"})"), pushes + 2);
  std::string text = out.Stop();
  EXPECT_NE(text.find("setToKey: " + key + " ts:  price:  37000 from: ws\n"), std::string::npos) << text;
  EXPECT_EQ(CountOf(text, "from: ws\n"), 1u) << text;
}

TEST_F(LiveRoadTest, PingsASilentServerAndDropsOneThatNeverAnswers) {
  timing.pingAfter = 150ms;
  timing.pongWithin = 300ms;
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  auto pings = [&] {
    auto s = ex->Sent(0);
    return std::count(s.begin(), s.end(), "ping");
  };
  ASSERT_TRUE(ex->Pass(149ms));
  EXPECT_EQ(pings(), 0) << "not before the silence is long enough";
  ASSERT_TRUE(ex->Pass(1ms));
  EXPECT_EQ(pings(), 1);
  // Answered pings keep it: a second ping comes on the same connection.
  ex->Say(0, "pong");
  ASSERT_TRUE(ex->Pass(150ms));
  EXPECT_EQ(pings(), 2);
  ex->Say(0, "pong");
  ASSERT_TRUE(ex->Pass(150ms));
  EXPECT_EQ(pings(), 3);
  EXPECT_EQ(ex->count(), 1u);
  testsupport::StdoutCapture out;
  // No answer to the third: cut once the wait for it is over, then a new
  // connection with every channel after the first back-off at most.
  ASSERT_TRUE(ex->Pass(299ms));
  EXPECT_FALSE(ex->conn(0)->aborted);
  ASSERT_TRUE(ex->Pass(1ms));
  EXPECT_TRUE(ex->conn(0)->aborted);
  ASSERT_TRUE(ex->Pass(timing.backoffFirst));
  ASSERT_EQ(ex->count(), 2u);
  ASSERT_TRUE(Subscribed(1, 4));
  EXPECT_NE(out.Stop().find("live dropped: ws://exchange.invalid/ws/v5/business: no pong within 300ms retry in: "), std::string::npos);
}

TEST_F(LiveRoadTest, ReconnectsWithGrowingWaitsAndSubscribesEverythingAgain) {
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  uint64_t reconnects = core::TheMetrics().liveReconnects.Value();
  testsupport::StdoutCapture out;
  // Every attempt now fails: the waits grow to the most, with jitter.
  {
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->refuseOpen = true;
  }
  ex->End(ex->conn(0), "closed by the peer: 1006");
  for (int i = 0; i < 100 && ex->count() < 6; ++i) ASSERT_TRUE(ex->Pass(100ms));
  ASSERT_GE(ex->count(), 6u);
  {
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->refuseOpen = false;
  }
  auto lastOpen = [&] {
    auto c = ex->conn(ex->count() - 1);
    return c && c->open;
  };
  for (int i = 0; i < 100 && !lastOpen(); ++i) ASSERT_TRUE(ex->Pass(100ms));
  ASSERT_TRUE(lastOpen());
  size_t last = ex->count() - 1;
  ASSERT_TRUE(Subscribed(last, 4));
  EXPECT_EQ(Args(ex->Sent(last), "subscribe"), Args(ex->Sent(0), "subscribe"));
  std::vector<platform::SteadyClock::time_point> opens;
  {
    std::lock_guard<std::mutex> lock(ex->mu);
    opens = ex->opens;
  }
  // Half the back-off at least: 100 ms, 200, 400, 400...
  const std::chrono::milliseconds least[] = {50ms, 100ms, 200ms, 200ms, 200ms};
  for (size_t i = 1; i < opens.size() && i <= 5; ++i) EXPECT_GE(opens[i] - opens[i - 1], least[i - 1]) << i;
  EXPECT_GE(core::TheMetrics().liveReconnects.Value() - reconnects, 5u);
  std::string text = out.Stop();
  EXPECT_NE(text.find("live dropped: ws://exchange.invalid/ws/v5/business: closed by the peer: 1006 retry in: "), std::string::npos) << text;
  // Attempts that never opened say so.
  EXPECT_NE(text.find("live connect failed: ws://exchange.invalid/ws/v5/business: connection refused retry in: "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("live dropped: ws://exchange.invalid/ws/v5/business: connection refused"), std::string::npos);
}

TEST_F(LiveRoadTest, AtMostThreeConnectionAttemptsASecond) {
  timing.backoffFirst = 1ms;
  timing.backoffMost = 1ms;
  {
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->refuseOpen = true;
  }
  Start();
  for (int i = 0; i < 100 && ex->count() < 10; ++i) ASSERT_TRUE(ex->Pass(100ms));
  std::lock_guard<std::mutex> lock(ex->mu);
  ASSERT_GE(ex->opens.size(), 10u);
  for (size_t i = 3; i < ex->opens.size(); ++i) EXPECT_GE(ex->opens[i] - ex->opens[i - 3], 1s) << i;
  // And no slower than the limit: the fourth comes as the first leaves the second.
  EXPECT_LE(ex->opens[3] - ex->opens[0], 1001ms);
}

TEST_F(LiveRoadTest, AnUpgradeNoticeSwitchesConnectionsWithoutLosingOrDoublingACandle) {
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  testsupport::StdoutCapture out;
  ex->Say(0, R"({"event":"notice","code":"64008","msg":"The connection will soon be closed for a service upgrade.","connId":"c1"})");
  ASSERT_TRUE(ex->Settle());
  ASSERT_EQ(ex->count(), 2u);
  ASSERT_TRUE(Subscribed(1, 4));
  // The old connection stays until the new one has answered every channel.
  const int64_t closed = kBar - k15m;
  ex->Say(0, Push("BTC-USDT", Row(closed, "1")));
  for (const char* m : {"BTC-USDT", "ETH-USDT", "SOL-USDT"}) ex->Say(1, Answer(m));
  ex->Say(1, Push("BTC-USDT", Row(closed, "1")));
  ASSERT_TRUE(ex->Pass(kStoreWait));
  EXPECT_EQ(ex->conn(0)->closes, 0);
  ex->Say(1, Answer("XRP-USDT"));
  ASSERT_TRUE(ex->Settle());
  EXPECT_EQ(ex->conn(0)->closes, 1);
  ex->Say(1, Push("BTC-USDT", Row(closed + k15m, "1")));
  ASSERT_TRUE(ex->Pass(kStoreWait));
  EXPECT_EQ(redis.Cli({"ZCARD", "candle15m|BTC-USDT|sortedSet"}), "2");
  // Every store is done: one line each, the candle both pushed once.
  EXPECT_EQ(CountOf(out.Stop(), "from: ws\n"), 2u) << "the candle both pushed is stored once";
  ASSERT_TRUE(Eventually([&] { return records->list().size() == 2; }, 10s));
  EXPECT_EQ(ex->count(), 2u);
  EXPECT_FALSE(ex->conn(1)->ended);
}

TEST_F(LiveRoadTest, AReplacementWithAChannelUnansweredTakesOverAtTheLimit) {
  timing.switchWithin = 2s;
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  ex->Say(0, R"({"event":"notice","code":"64008","msg":"upgrade","connId":"c1"})");
  ASSERT_TRUE(ex->Settle());
  ASSERT_TRUE(Subscribed(1, 4));
  for (const char* m : {"BTC-USDT", "ETH-USDT", "SOL-USDT"}) ex->Say(1, Answer(m));
  ASSERT_TRUE(ex->Pass(1999ms));
  EXPECT_EQ(ex->conn(0)->closes, 0);
  ASSERT_TRUE(ex->Pass(1ms));
  EXPECT_EQ(ex->conn(0)->closes, 1);
  EXPECT_EQ(ex->count(), 2u);
  EXPECT_EQ(core::TheMetrics().liveChannels.Value(), 3) << "the new primary's answered channels";
}

TEST_F(LiveRoadTest, AChangeOverTheHourlyBudgetWaitsForItsWindow) {
  timing.opsPerHour = 2;
  timing.setEvery = 10min;
  timing.pingAfter = timing.pongWithin = 2h;
  Start();
  ASSERT_TRUE(Subscribed(0, 4));  // one request of the two
  redis.Cli({"ZREM", "tickersList|sortedSet", "XRP-USDT"});
  redis.Cli({"ZADD", "tickersList|sortedSet", "0", "ADA-USDT"});
  ASSERT_TRUE(ex->Pass(10min));
  EXPECT_EQ(Args(ex->Sent(0), "unsubscribe").size(), 1u) << "the second request fits";
  EXPECT_FALSE(Args(ex->Sent(0), "subscribe").contains({"candle15m", "ADA-USDT"})) << "the third does not";
  // The first request leaves the window an hour after it was sent.
  ASSERT_TRUE(ex->Pass(49min));
  EXPECT_FALSE(Args(ex->Sent(0), "subscribe").contains({"candle15m", "ADA-USDT"}));
  ASSERT_TRUE(ex->Pass(1min));
  EXPECT_TRUE(Args(ex->Sent(0), "subscribe").contains({"candle15m", "ADA-USDT"}));
  EXPECT_EQ(ex->count(), 1u);
}

TEST_F(LiveRoadTest, AConnectionThatLastedResetsTheBackOff) {
  timing.goodAfter = 5s;
  timing.pingAfter = timing.pongWithin = 1h;
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  // The wait from each drop to the next open.
  auto dropAndWait = [&](size_t i) {
    ex->End(ex->conn(i), "closed by the peer: 1006");
    EXPECT_TRUE(ex->Settle());
    const int64_t droppedAt = ex->clock->ms;
    EXPECT_TRUE(ex->Pass(timing.backoffMost));
    EXPECT_EQ(ex->count(), i + 2);
    std::lock_guard<std::mutex> lock(ex->mu);
    return ex->opens.back() - platform::SteadyClock::time_point(std::chrono::milliseconds(droppedAt));
  };
  auto first = dropAndWait(0), second = dropAndWait(1);
  EXPECT_LE(first, timing.backoffFirst);
  EXPECT_GE(second, timing.backoffFirst) << "doubled after a connection that did not last";
  ASSERT_TRUE(ex->Pass(5s));
  auto third = dropAndWait(2);
  EXPECT_GE(third, timing.backoffFirst / 2);
  EXPECT_LE(third, timing.backoffFirst) << "back to the first after one that lasted";
}

TEST_F(LiveRoadTest, ARefusedChannelIsNotAskedAgainUntilTheSetChanges) {
  timing.setEvery = 200ms;
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  testsupport::StdoutCapture out;
  ex->Say(0, R"({"event":"error","code":"60018","msg":"Wrong URL or channel:candle15m,instId:SOL-USDT doesn't exist.","connId":"c1"})");
  ASSERT_TRUE(ex->Settle());
  EXPECT_NE(out.Text().find("live error: code: 60018 msg: Wrong URL"), std::string::npos) << out.Text();
  // A drop: the new connection leaves the refused channel out.
  ex->End(ex->conn(0), "closed by the peer: 4004");
  ASSERT_TRUE(ex->Pass(timing.backoffFirst));
  ASSERT_TRUE(Subscribed(1, 3));
  ASSERT_TRUE(ex->Pass(500ms));  // rounds of the set, unchanged
  EXPECT_FALSE(Args(ex->Sent(1), "subscribe").contains({"candle15m", "SOL-USDT"}));
  EXPECT_EQ(Args(ex->Sent(1), "subscribe").size(), 3u);
  // The set changes: asked again at its next reading.
  redis.Cli({"ZADD", "tickersList|sortedSet", "0", "ADA-USDT"});
  ASSERT_TRUE(ex->Pass(200ms));
  EXPECT_TRUE(Args(ex->Sent(1), "subscribe").contains({"candle15m", "SOL-USDT"}));
  out.Stop();
}

TEST_F(LiveRoadTest, BadInputLeavesALineAndNothingStored) {
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  testsupport::StdoutCapture out;
  const int64_t closed = kBar - k15m;
  // Ten bad inputs follow, each expected to leave one line starting with live bad: broken JSON,
  // wrong types, channels not followed, prices that are no numbers, and rows without a usable
  // confirm flag.
  ex->Say(0, "not json");
  ex->Say(0, R"({"event":5})");
  ex->Say(0, R"({"arg":{"channel":"candle15m","instId":"BTC-USDT"},"data":"rows"})");
  ex->Say(0, Push("BTC-USDT", Row(closed, "1"), "candle7m"));
  ex->Say(0, Push("NOPE-USDT", Row(closed, "1")));
  ex->Say(0, Push("BTC-USDT", Row(closed, "1", "\"NaN\"")));
  ex->Say(0, Push("BTC-USDT", Row(closed, "1", "null")));
  ex->Say(0, Push("BTC-USDT", R"(["1","2"])"));
  ex->Say(0, Push("BTC-USDT", Row(closed, "maybe")));
  // The JSON escapes decode to a real carriage return and line feed. Printed as they are, they
  // would start a second line of log under the sender's control.
  ex->Say(0, Push("BTC-USDT\\r\\nforged line", Row(closed, "1")));
  ASSERT_TRUE(Eventually([&] { return CountOf(out.Text(), "live bad") >= 10; }, 10s)) << out.Text();
  std::string text = out.Stop();
  EXPECT_EQ(CountOf(text, "live bad message: not JSON\n"), 1u) << text;
  EXPECT_EQ(CountOf(text, "live bad message: unknown channel candle7m BTC-USDT\n"), 1u) << text;
  EXPECT_EQ(CountOf(text, "live bad message: unknown channel candle15m NOPE-USDT\n"), 1u) << text;
  EXPECT_EQ(CountOf(text, "live bad row: candle15m BTC-USDT time or prices not numbers\n"), 2u) << text;
  // The row of two fields and the one whose flag is maybe.
  EXPECT_EQ(CountOf(text, "live bad row: candle15m BTC-USDT no confirm flag\n"), 2u) << text;
  EXPECT_NE(text.find("BTC-USDT\\r\\nforged line"), std::string::npos) << "outside text escaped";
  EXPECT_EQ(CountOf(text, "\nforged"), 0u);
  EXPECT_TRUE(redis.Keys("candle*").empty());
  EXPECT_TRUE(records->list().empty());
  EXPECT_FALSE(ex->conn(0)->ended) << "a bad message keeps the connection";
}

TEST_F(LiveRoadTest, GapsBecomeRestJobsWithTheirBounds) {
  // BTC has its newest candle ten bars back; ETH, SOL and XRP none.
  const int64_t stored = kBar - 10 * k15m;
  redis.Cli({"ZADD", "candle15m|BTC-USDT|sortedSet", std::to_string(stored),
             "candle15m|BTC-USDT|ts:" + std::to_string(stored)});
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  testsupport::StdoutCapture out;
  ex->Say(0, Answer("BTC-USDT"));
  ex->Say(0, Answer("ETH-USDT"));
  ASSERT_TRUE(ex->Settle());
  ASSERT_EQ(Jobs().size(), 2u);
  auto jobs = Jobs();  // newest first
  // The nine closed bars after the stored one, up to the one forming now.
  core::RestQueue btc = jobs[1];
  EXPECT_EQ(btc.InstId, "BTC-USDT");
  EXPECT_EQ(btc.Bar, "15m");
  EXPECT_EQ(btc.Before, stored);
  EXPECT_EQ(btc.After, kBar);
  EXPECT_EQ(btc.Limit, "9");
  EXPECT_TRUE(btc.WithWs);
  // An empty index: every closed bar within one key lifetime.
  core::RestQueue eth = jobs[0];
  const int64_t life = core::KeyLifetime(15).count() * 1000;
  EXPECT_EQ(eth.InstId, "ETH-USDT");
  EXPECT_EQ(eth.Before, kNow - life);
  EXPECT_EQ(eth.After, kNow - k15m + 1);
  EXPECT_EQ(eth.Limit, std::to_string((life - k15m + 1 + k15m - 1) / k15m));
  EXPECT_TRUE(eth.WithWs);

  // The push of the bar forming at the subscribe is no gap; one three bars
  // later (its two before were missed) is.
  ex->Say(0, Push("BTC-USDT", Row(kBar, "1")));
  ASSERT_TRUE(ex->Pass(kStoreWait));
  ASSERT_TRUE(Eventually([&] { return records->list().size() == 1; }, 10s));
  EXPECT_EQ(Jobs().size(), 2u);
  now = kNow + 3 * k15m;
  ex->Say(0, Push("BTC-USDT", Row(kBar + 3 * k15m, "1")));
  ASSERT_TRUE(ex->Settle());
  ASSERT_EQ(Jobs().size(), 3u);
  core::RestQueue missed = Jobs()[0];
  EXPECT_EQ(missed.Before, kBar);
  EXPECT_EQ(missed.After, kBar + 3 * k15m);
  EXPECT_EQ(missed.Limit, "2");
  std::string text = out.Stop();
  EXPECT_NE(text.find("live gap filled: BTC-USDT 15m span: " + std::to_string(stored) + ".." + std::to_string(kBar) +
                      " jobs: 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(CountOf(text, "live gap filled:"), 3u) << text;
}

TEST_F(LiveRoadTest, ACorruptNewestScoreCountsAsAnEmptyIndex) {
  // Finite but far beyond any bar's time: the gap's arithmetic would overflow.
  redis.Cli({"ZADD", "candle15m|BTC-USDT|sortedSet", "9.2e18", "candle15m|BTC-USDT|ts:0"});
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  ex->Say(0, Answer("BTC-USDT"));
  ASSERT_TRUE(ex->Settle());
  ASSERT_EQ(Jobs().size(), 1u);
  const int64_t life = core::KeyLifetime(15).count() * 1000;
  EXPECT_EQ(Jobs()[0].Before, kNow - life);
  EXPECT_EQ(Jobs()[0].After, kNow - k15m + 1);
}

TEST_F(LiveRoadTest, AnOlderClosedPushIsStoredWhenRedisLacksItFinalAndAnEqualOneIsSkipped) {
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  auto key = [](int64_t ts) { return "candle15m|BTC-USDT|ts:" + std::to_string(ts); };
  const int64_t newest = kBar - k15m;
  ex->Say(0, Push("BTC-USDT", Row(newest, "1")));
  ASSERT_TRUE(ex->Pass(kStoreWait));
  EXPECT_EQ(redis.Cli({"EXISTS", key(newest)}), "1");
  // The record follows once the page's last round is done, after its SET.
  EXPECT_EQ(record->Newest("BTC-USDT", "15m"), newest);

  // Older ones: absent is stored, forming is replaced, final is left.
  const int64_t absent = kBar - 5 * k15m, forming = kBar - 6 * k15m, final = kBar - 7 * k15m;
  redis.Cli({"SET", key(forming), Row(forming, "0", "\"1\""), "EX", "100"});
  redis.Cli({"SET", key(final), Row(final, "1", "\"1\""), "EX", "100"});
  // The equal time is the one both connections push across a switch: left
  // even with its key gone.
  redis.Cli({"DEL", key(newest)});
  ex->Say(0, Push("BTC-USDT", Row(newest, "1")));
  ex->Say(0, Push("BTC-USDT", Row(final, "1")));
  ex->Say(0, Push("BTC-USDT", Row(forming, "1")));
  ex->Say(0, Push("BTC-USDT", Row(absent, "1")));
  ASSERT_TRUE(ex->Pass(kStoreWait));
  EXPECT_EQ(redis.Cli({"EXISTS", key(absent)}), "1");
  EXPECT_EQ(redis.Cli({"GET", key(forming)}), Row(forming, "1"));
  EXPECT_GT(std::stoll(redis.Cli({"TTL", key(forming)})), 23000) << "the store's own lifetime";
  EXPECT_EQ(redis.Cli({"GET", key(final)}), Row(final, "1", "\"1\"")) << "a final row is not stored again";
  EXPECT_EQ(redis.Cli({"EXISTS", key(newest)}), "0");
  EXPECT_EQ(record->Newest("BTC-USDT", "15m"), newest) << "an older store leaves the newest";
  EXPECT_EQ(record->Newest("ETH-USDT", "15m"), std::nullopt);
  // Each older one once, even pushed again before its store.
  ASSERT_TRUE(Eventually([&] { return records->list().size() == 3; }, 10s));
}

TEST_F(LiveRoadTest, TheChannelGaugeCountsWhatTheOpenConnectionHasSubscribed) {
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  EXPECT_EQ(core::TheMetrics().liveChannels.Value(), 0) << "asked, not answered";
  for (const char* m : {"BTC-USDT", "ETH-USDT", "SOL-USDT"}) ex->Say(0, Answer(m));
  ASSERT_TRUE(Eventually([] { return core::TheMetrics().liveChannels.Value() == 3; }, 10s));
  ex->End(ex->conn(0), "closed by the peer: 1006");
  ASSERT_TRUE(ex->Settle());
  EXPECT_EQ(core::TheMetrics().liveChannels.Value(), 0);
  ASSERT_TRUE(ex->Pass(timing.backoffFirst));
  ASSERT_TRUE(Subscribed(1, 4));
  for (const char* m : {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT"}) ex->Say(1, Answer(m));
  ASSERT_TRUE(Eventually([] { return core::TheMetrics().liveChannels.Value() == 4; }, 10s));
  Stop();
  EXPECT_EQ(core::TheMetrics().liveChannels.Value(), 0);
}

TEST_F(LiveRoadTest, StopClosesTheConnectionWithAHandshake) {
  Start();
  ASSERT_TRUE(Subscribed(0, 4));
  EXPECT_EQ(core::TheMetrics().liveConnected.Value(), 1);
  testsupport::StdoutCapture out;
  auto began = std::chrono::steady_clock::now();
  Stop();
  EXPECT_EQ(out.Stop().find("live dropped"), std::string::npos) << "a stop is no drop";
  // The exchange here ends a Close at once, so the stop should come well within this.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(ex->conn(0)->closes, 1);
  EXPECT_FALSE(ex->conn(0)->aborted);
  EXPECT_EQ(core::TheMetrics().liveConnected.Value(), 0);
}

}  // namespace

namespace {

TEST(LiveUrl, TheSettingWinsElseTheConfiguredPublicUrlMadeBusiness) {
  // Leaving configured empty builds a Core without any ConnectConf, which is a different case from
  // a ConnectConf whose URL is the empty string.
  auto make = [](const std::string& setting, std::optional<std::string> configured) {
    core::Core::Parts parts;
    parts.settings.wsUrl = setting;
    if (configured) {
      parts.config.ConnectConf = std::make_shared<core::ConnectConfig>();
      parts.config.ConnectConf->WsPublicBaseUrl = *configured;
    }
    return app::LiveUrl(core::Core(std::move(parts)));
  };
  // Only the last part of the path changes; host, port and query are kept.
  EXPECT_EQ(make("", "wss://wspap.okx.com:8443/ws/v5/public?brokerId=9999"),
            "wss://wspap.okx.com:8443/ws/v5/business?brokerId=9999");
  // A URL from the setting is used exactly as given, with no rewriting of its path.
  EXPECT_EQ(make("ws://127.0.0.1:9/x", "wss://ws.okx.com:8443/ws/v5/public"), "ws://127.0.0.1:9/x");
  // With no URL from either place the result is empty, whether or not a ConnectConf exists.
  EXPECT_EQ(make("", ""), "");
  EXPECT_EQ(make("", std::nullopt), "");
}

}  // namespace
