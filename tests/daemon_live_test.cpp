// The built daemon on the live road, end to end: the WebSocket double of
// the exchange pushes, drops and upgrades; the REST double answers the gap
// jobs; Redis and the log collector show what was stored and posted.
#include <gtest/gtest.h>

#include <csignal>

#include "core/hash.h"
#include "platform/json.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/fake_ws_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::Eventually;
using testsupport::FakeExchange;

namespace {

// Length of a 15-minute bar in milliseconds, 900000. Dividing a time by it and multiplying back
// rounds down to the start of its bar.
constexpr int64_t k15m = 15 * 60000;
// Ten bars for each of the four followed markets make the 40 channels the daemon is expected to
// report once connected.
const char* const kBars[] = {"15m", "30m", "1H", "2H", "4H", "6H", "12H", "1D", "2D", "5D"};
// SetUp ranks a fifth market, DOGE-USDT, behind these. It is left out here, so a subscription to
// it would fail the comparison in FullySubscribed.
const char* const kFollowed[] = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT"};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One pushed candle with fixed prices, so rows differ in time and state alone. The last field is
// "1" for a closed bar and "0" for one still forming.
std::vector<std::string> Row(int64_t ts, const char* confirm) {
  return {std::to_string(ts), "37000", "37100", "36900", "37050", "12.5", "462500", "462500", confirm};
}

// Candles on the bar's grid strictly between before and after, newest
// first, at most limit: the candle endpoint's answer to a bounded request.
// A request without both bounds (a scan loop's) gets no rows.
testsupport::ExchangeAnswer Bounded(const testsupport::ExchangeRequest& r) {
  testsupport::ExchangeAnswer a;
  // The request is const, so a missing parameter is looked up with find and reads as an empty
  // string, the same as one sent empty.
  auto param = [&](const char* n) {
    auto it = r.params.find(n);
    return it == r.params.end() ? std::string() : it->second;
  };
  std::string rows;
  if (!param("before").empty() && !param("after").empty() && param("bar") == "15m") {
    int64_t before = std::stoll(param("before")), after = std::stoll(param("after"));
    int64_t limit = param("limit").empty() ? 100 : std::stoll(param("limit"));
    // Taking 1 off first keeps after itself out when it lies on the grid: 9000000 (ten bars) gives
    // 8999999 / 900000 = 9, so the newest row is at 8100000.
    int64_t ts = (after - 1) / k15m * k15m;
    // Walks back one bar at a time and stops before reaching before, which is excluded too. Bounds
    // ten bars apart therefore give nine rows, unless limit cuts them shorter.
    for (int64_t n = 0; ts > before && n < limit; ts -= k15m, ++n) {
      if (!rows.empty()) rows += ",";
      rows += "[\"" + std::to_string(ts) + R"(","37000","37100","36900","37050","12.5","462500","462500","1"])";
    }
  }
  // A request that got no rows is still answered with code "0" and an empty data array, so it
  // reads as a success with nothing to store.
  a.body = R"({"code":"0","msg":"","data":[)" + rows + "]}";
  return a;
}

class DaemonLive : public ::testing::Test {
 protected:
  // Runs before any daemon exists: the settings file and the ranked market list must be in place
  // when Start launches it. The ranks run from 1 for BTC-USDT to 5 for DOGE-USDT.
  void SetUp() override {
    dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
    exchange.SetHandler(FakeExchange::kCandlesPath, Bounded);
    int score = 1;
    for (const char* m : {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT", "DOGE-USDT"})
      redis.Cli({"ZADD", "tickersList|sortedSet", std::to_string(score++), m});
  }
  void Start(bool live, const std::string& scheduler = "always") {
    std::map<std::string, std::string> env = {{"REDIS_URL", redis.address()},
                                              {"ZARVIK_FluentBitUrl", collector.Address()},
                                              {"TZ", "UTC"},
                                              {"COLLECTOR_SCHEDULER", scheduler},
                                              {"COLLECTOR_WS_URL", ws.Url()}};
    // When live is false the variable is left unset rather than set to "off", so the test of the
    // default really meets the default.
    if (live) env["COLLECTOR_LIVE"] = "on";
    d = std::make_unique<testsupport::Daemon>(dir.path(), env);
  }
  // The full set a connection should carry: each followed market with each bar, less what the test
  // has put in refused. A test must fill refused before it calls FullySubscribed.
  std::set<testsupport::WsChannel> Everything() const {
    std::set<testsupport::WsChannel> out;
    for (const char* m : kFollowed)
      for (const char* b : kBars) out.insert({std::string("candle") + b, m});
    for (const auto& r : refused) out.erase(r);
    return out;
  }
  // The newest connection is open with every followed channel.
  bool FullySubscribed(size_t connections) {
    // Connections that have closed still count, so after one drop the number to pass is 2. The
    // sets are compared for equality: an extra channel fails as surely as a missing one, and so
    // does one reconnect too many.
    return Eventually([&] {
      auto all = ws.Connections();
      return all.size() == connections && all.back().open && all.back().subscriptions == Everything();
    });
  }
  // Records of the candle from the live road (the gap jobs may post it from REST too).
  size_t PostsOf(const std::string& instId, int64_t ts) {
    size_t n = 0;
    // Rebuilds the record's id from market, bar and time, for example the hash of
    // "BTC-USDT15m1700000100000". A change to how the daemon forms ids must be made here too, or
    // the count stays 0.
    std::string id = core::HashString(instId + "15m" + std::to_string(ts));
    for (auto& p : collector.Posts())
      if (p.path == "/brisol.log.candle.15m" && p.body.find("\"_id\":\"" + id + "\"") != std::string::npos &&
          p.body.find(R"("From":"ws")") != std::string::npos)
        ++n;
    return n;
  }

  // The servers and the directory are declared before the daemon, and members are destroyed in
  // reverse, so they outlive the process that uses them.
  testsupport::RedisServer redis;
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::FakeWsExchange ws;
  testsupport::TempDir dir;
  std::set<testsupport::WsChannel> refused;  // by the exchange
  std::unique_ptr<testsupport::Daemon> d;  // last: stops first
};

TEST_F(DaemonLive, OffByDefaultOpensNoConnection) {
  Start(false);
  // Waiting for these ten lines shows that the daemon is up and scheduling. Without that, seeing
  // no connection could just mean it had not got that far.
  ASSERT_TRUE(d->WaitFor([](const std::string& o) { return CountOf(o, "start LoopAllCoinsList:") == 10; }, 30s))
      << d->Stdout();
  // The wait is meant to run out: it watches for the full two seconds and fails if a connection
  // turns up at any moment in them.
  EXPECT_FALSE(Eventually([&] { return ws.ConnectionsAccepted() > 0; }, 2s));
  EXPECT_EQ(d->Stdout().find("live "), std::string::npos) << d->Stdout();
}

TEST_F(DaemonLive, OnlyTheScheduleRunnerConnects) {
  // The live road is switched on here, so what keeps the daemon from connecting is that it does
  // not run the schedule.
  Start(true, "never");
  ASSERT_TRUE(d->WaitFor([](const std::string& o) { return o.find("scheduler: not the leader, consuming only\n") != std::string::npos; },
                         30s))
      << d->Stdout();
  EXPECT_FALSE(Eventually([&] { return ws.ConnectionsAccepted() > 0; }, 2s));
  EXPECT_EQ(d->Stdout().find("live "), std::string::npos) << d->Stdout();
}

TEST_F(DaemonLive, ClosedCandlesAreStoredAndAnOutageIsFilledFromRest) {
  // BTC's newest stored candle is ten bars before the one forming now.
  const int64_t forming = NowMillis() / k15m * k15m;
  // With a bar forming at 12:00 this is 09:30, which leaves the nine closed bars from 09:45 to
  // 11:45 missing.
  const int64_t stored = forming - 10 * k15m;
  const std::string index = "candle15m|BTC-USDT|sortedSet";
  redis.Cli({"ZADD", index, std::to_string(stored), "candle15m|BTC-USDT|ts:" + std::to_string(stored)});
  Start(true);
  ASSERT_TRUE(FullySubscribed(1)) << d->Stdout();
  ASSERT_TRUE(d->WaitFor([](const std::string& o) { return o.find("live connected: channels: 40\n") != std::string::npos; },
                         10s));
  EXPECT_EQ(ws.Connections()[0].target, testsupport::FakeWsExchange::kBusinessPath);

  // The nine closed bars in between come through one bounded REST job.
  ASSERT_TRUE(Eventually([&] { return redis.Cli({"ZCARD", index}) == "10"; })) << d->Stdout();
  // Taken from the REST request's after bound, which that request excludes. The gap job therefore
  // cannot have stored this bar, and if it appears it came from the push below.
  int64_t closing = 0;  // the bar forming at the subscribe, closed by now or soon
  for (auto& r : exchange.RequestsTo(FakeExchange::kCandlesPath))
    if (r.params["instId"] == "BTC-USDT" && r.params["bar"] == "15m" && r.params.count("before")) {
      EXPECT_EQ(r.params["before"], std::to_string(stored));
      EXPECT_EQ(std::stoll(r.params["after"]) - stored, 10 * k15m) << "up to the bar forming at the subscribe";
      // Bounds ten bars apart, both excluded, leave 10 - 1 = 9 candles to ask for.
      EXPECT_EQ(r.params["limit"], "9");
      closing = std::stoll(r.params["after"]);
    }
  // Still 0 if no bounded request for this market was seen; the pushes below would then be built
  // on a meaningless time.
  ASSERT_NE(closing, 0);

  // A forming candle is not stored, a closed one is, with its record from ws.
  ws.Push("candle15m", "BTC-USDT", {Row(closing + k15m, "0")});
  ASSERT_EQ(ws.Push("candle15m", "BTC-USDT", {Row(closing, "1")}).delivered, 1u);
  const std::string key = "candle15m|BTC-USDT|ts:" + std::to_string(closing);
  ASSERT_TRUE(Eventually([&] { return redis.Cli({"EXISTS", key}) == "1"; })) << d->Stdout();
  EXPECT_EQ(redis.Cli({"GET", key + "|refer"}), "1");
  EXPECT_EQ(redis.Cli({"ZSCORE", index, key}), std::to_string(closing));
  // The forming row was pushed ahead of the closed one, which is stored by now, so its absence is
  // not just a matter of waiting longer.
  EXPECT_EQ(redis.Cli({"EXISTS", "candle15m|BTC-USDT|ts:" + std::to_string(closing + k15m)}), "0");
  ASSERT_TRUE(Eventually([&] { return PostsOf("BTC-USDT", closing) == 1; }));

  // The index holds every bar from the stored one on, each once.
  auto content = redis.Keys(index)[index].content;  // member, score, ...
  std::set<std::string> members, scores;
  // Members and scores alternate, hence the step of two. The i + 1 test keeps the score's index in
  // range, also when the list is empty.
  for (size_t i = 0; i + 1 < content.size(); i += 2) {
    members.insert(content[i]);
    scores.insert(content[i + 1]);
  }
  // One seeded, nine from REST and one from the WebSocket make 11. Checking scores and members
  // alike catches a bar indexed twice under different member names, which would give more members
  // than scores.
  EXPECT_EQ(scores.size(), 11u);
  EXPECT_EQ(members.size(), 11u);
  for (int64_t ts = stored; ts <= closing; ts += k15m)
    EXPECT_TRUE(members.contains("candle15m|BTC-USDT|ts:" + std::to_string(ts))) << ts;
  // GoogleTest evaluates the streamed message only when the check fails, so Faults()[0] is not
  // read while the list is empty.
  EXPECT_TRUE(ws.Faults().empty()) << ws.Faults()[0];
}

TEST_F(DaemonLive, ADropReconnectsAndAnUpgradeSwitchesWithoutLosingACandle) {
  // The same channel is named twice on purpose: here for what the test expects, and in the next
  // line for what the exchange double does.
  refused = {{"candle5D", "XRP-USDT"}};
  ws.Refuse("candle5D", "XRP-USDT");
  Start(true);
  ASSERT_TRUE(FullySubscribed(1)) << d->Stdout();
  ASSERT_TRUE(d->WaitFor([](const std::string& o) { return o.find("live error: code: 60018 msg: Wrong URL") != std::string::npos; },
                         10s))
      << d->Stdout();
  ws.DropAll();
  ASSERT_TRUE(FullySubscribed(2)) << d->Stdout();
  // The refused channel is not asked for again.
  const auto second = ws.Connections()[1];
  // Subscriptions cannot show this, since a refused channel is missing from them whether or not it
  // was asked for. The raw text the double received does.
  for (const std::string& text : second.received)
    EXPECT_EQ(text.find(R"("channel":"candle5D","instId":"XRP-USDT")"), std::string::npos) << text;
  ASSERT_TRUE(d->WaitFor([](const std::string& o) { return o.find("live dropped: ") != std::string::npos; }, 10s));
  EXPECT_NE(d->Stdout().find(" retry in: "), std::string::npos) << d->Stdout();

  // Five bars back, so both this bar and the one after it have already closed by the clock.
  const int64_t t1 = NowMillis() / k15m * k15m - 5 * k15m;
  ASSERT_EQ(ws.Notice64008(), 1u);
  // Pushed while the switch is under way, and again on the new connection.
  ws.Push("candle15m", "ETH-USDT", {Row(t1, "1")});
  ASSERT_TRUE(FullySubscribed(3)) << d->Stdout();
  // Once the old connection is gone, the pushes that follow can reach the daemon through the new
  // one alone.
  ASSERT_TRUE(Eventually([&] { return ws.OpenConnections() == 1; })) << "the old one closed";
  ws.Push("candle15m", "ETH-USDT", {Row(t1, "1")});
  ws.Push("candle15m", "ETH-USDT", {Row(t1 + k15m, "1")});
  // This later bar was pushed after the repeat of t1, so its record serves as a sign that the
  // repeat has had its turn before t1's records are counted.
  ASSERT_TRUE(Eventually([&] { return PostsOf("ETH-USDT", t1 + k15m) == 1; })) << d->Stdout();
  EXPECT_EQ(PostsOf("ETH-USDT", t1), 1u) << "stored once";
  auto closes = ws.Connections()[1].closeCodes;
  // 1000 is WebSocket's normal closure: the daemon closed the old connection in an orderly way
  // after the switch.
  EXPECT_EQ(closes, std::vector<int>{1000});

  // The orderly stop ends with a close frame.
  ASSERT_TRUE(d->Signal(SIGTERM));
  ASSERT_EQ(d->WaitExit(30s), 0);
  EXPECT_EQ(ws.Connections()[2].closeCodes, std::vector<int>{1000});
  EXPECT_TRUE(ws.Faults().empty()) << ws.Faults()[0];
}

TEST_F(DaemonLive, AConnectionThatNeverOpensSaysSoWithItsEndpointMasked) {
  ws.DropAll();
  // Start is not used because its endpoint is the working double. This one carries a user and
  // password, and points at a port where no connection is expected to open.
  std::map<std::string, std::string> env = {{"REDIS_URL", redis.address()},
                                            {"TZ", "UTC"},
                                            {"COLLECTOR_SCHEDULER", "always"},
                                            {"COLLECTOR_LIVE", "on"},
                                            {"COLLECTOR_WS_URL", "ws://user:secret@127.0.0.1:1/ws/v5/business"}};
  d = std::make_unique<testsupport::Daemon>(dir.path(), env);
  const std::string line = "live connect failed: ws://******@127.0.0.1:1/ws/v5/business: ";
  ASSERT_TRUE(d->WaitFor([&](const std::string& o) { return o.find(line) != std::string::npos; }, 20s)) << d->Stdout();
  std::string out = d->Stdout();
  // Cut down to the first failure line, so that a retry time printed on some later line cannot
  // satisfy the check.
  std::string first = out.substr(out.find(line));
  first = first.substr(0, first.find('\n'));
  EXPECT_NE(first.find(" retry in: "), std::string::npos) << first;
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_EQ(out.find("live dropped:"), std::string::npos) << "it never opened";
}

TEST_F(DaemonLive, BadInputLeavesALineAndStoresNothing) {
  // The gap jobs find nothing: whatever is stored came from the pushes.
  exchange.SetAnswer(FakeExchange::kCandlesPath, {200, R"({"code":"0","msg":"","data":[]})"});
  Start(true);
  ASSERT_TRUE(FullySubscribed(1)) << d->Stdout();
  // The last closed bar, pushed with the closed flag, so the "NaN" price is what has to keep it
  // out of the store.
  const int64_t t = NowMillis() / k15m * k15m - k15m;
  ws.SendRaw("not json");
  ws.SendRaw(R"({"arg":{"channel":"candle15m","instId":"BTC-USDT"},"data":[["1",2,3]]})");
  ws.SendRaw(R"({"arg":{"channel":"candle3m","instId":"BTC-USDT"},"data":[]})");
  ws.Push("candle15m", "BTC-USDT", {{std::to_string(t), "NaN", "1", "1", "1", "1", "1", "1", "1"}});
  // Four bad messages, four lines: text that is not JSON, a row that is short and not all strings,
  // a channel outside the followed bars, and a price that is not a number.
  ASSERT_TRUE(d->WaitFor([](const std::string& o) { return CountOf(o, "live bad") >= 4; }, 10s)) << d->Stdout();
  EXPECT_EQ(ws.ConnectionsAccepted(), 1u) << "kept";
  // Too long a message ends the connection; the next one subscribes anew.
  ws.SendRaw(R"({"arg":{"channel":"candle15m","instId":")" + std::string(2 << 20, 'A') + R"("},"data":[]})");
  ASSERT_TRUE(FullySubscribed(2)) << d->Stdout();
  EXPECT_TRUE(redis.Keys("candle*").empty());
  std::string out = d->Stdout();
  EXPECT_NE(out.find("live bad message: not JSON\n"), std::string::npos) << out;
  EXPECT_NE(out.find("live bad message: unknown channel candle3m BTC-USDT\n"), std::string::npos) << out;
  EXPECT_NE(out.find("live bad row: candle15m BTC-USDT time or prices not numbers\n"), std::string::npos) << out;
  // The four earlier messages left the connection up, so the single drop belongs to the 2 MiB
  // message.
  EXPECT_EQ(CountOf(out, "live dropped: "), 1u) << out;
  EXPECT_EQ(out.find(std::string(300, 'A')), std::string::npos) << "no dump of the message";
}

}  // namespace

// Closed candles arriving together (a burst over several channels) share
// their store, and each is still stored and posted exactly once.
TEST_F(DaemonLive, ABurstOfClosedCandlesIsStoredAndPostedOnceEach) {
  Start(true);
  ASSERT_TRUE(FullySubscribed(1)) << d->Stdout();
  // A gap job stops short of the bar forming at the subscribe, so candles from this time on come
  // from the pushes and not from REST.
  const int64_t forming = NowMillis() / k15m * k15m;
  constexpr int kEach = 50;
  // All 200 candles are pushed before anything is checked, so they arrive close together. The last
  // lies 49 bars ahead of the forming one: what marks a candle as closed is its flag, not the
  // clock.
  for (int i = 0; i < kEach; ++i)
    for (const char* inst : kFollowed)
      ASSERT_EQ(ws.Push("candle15m", inst, {Row(forming + i * k15m, "1")}).delivered, 1u);
  for (const char* inst : kFollowed) {
    const std::string index = std::string("candle15m|") + inst + "|sortedSet";
    for (int i = 0; i < kEach; ++i) {
      const int64_t ts = forming + i * k15m;
      const std::string key = std::string("candle15m|") + inst + "|ts:" + std::to_string(ts);
      ASSERT_TRUE(Eventually([&] { return redis.Cli({"ZSCORE", index, key}) == std::to_string(ts); }))
          << key << "\n" << d->Stdout();
      EXPECT_EQ(redis.Cli({"GET", key + "|refer"}), "1") << key;
      // Waits for at least one record and then counts exactly, so a second record already there
      // fails as a duplicate instead of as a time-out.
      ASSERT_TRUE(Eventually([&] { return PostsOf(inst, ts) >= 1; })) << key;
      EXPECT_EQ(PostsOf(inst, ts), 1u) << key;
    }
  }
  EXPECT_TRUE(ws.Faults().empty()) << ws.Faults()[0];
}
