#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "core/candle.h"
#include "core/candle_store.h"
#include "core/hash.h"
#include "okex/candle_data.h"
#include "support/capture.h"
#include "support/forwarded.h"
#include "support/redis_server.h"

using testsupport::StdoutCapture;

namespace {

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

std::shared_ptr<okex::CandleData> Page(const std::string& rows) {
  auto [page, err] = okex::DecodeCandleData(R"({"code":"0","msg":"","data":)" + rows + "}");
  EXPECT_FALSE(err) << err.message();
  return page;
}

std::string Row(const std::string& ts, const std::string& volume = "12.5", const std::string& quote = "462500",
                const std::string& open = "\"37000\"", const std::string& high = "\"37100\"") {
  return "[\"" + ts + "\"," + open + "," + high + R"(,"36900","37050",")" + volume + "\",\"" + quote + R"(","462500","1"])";
}

// A row stored after the case under test: once its record has arrived,
// every record of the case has too.
const std::string kSentinelTs = "1600000000000";

class CandleStore : public ::testing::Test {
 protected:
  void SetUp() override {
    SetZone("UTC");
    cli = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
    channel = std::make_shared<core::WriteLogChannel>();
    forwarded = testsupport::Forwarded::Start(channel);
  }
  // A store over the test's Redis; without a channel of its own, over the
  // one the test reads.
  core::CandleStore Store(std::shared_ptr<core::WriteLogChannel> other = nullptr) const {
    return core::CandleStore(cli, other ? other : channel);
  }
  void Save(const std::string& instId, const std::string& bar, const okex::CandleData& page,
            core::StoreState* state = nullptr, std::string_view from = core::kFromRest) {
    Store().SaveCandle(instId, bar, page.Data, from, state);
  }

  // Stores rows plus the sentinel; returns the output and the records of
  // the rows (sentinel left out).
  std::pair<std::string, std::vector<core::WriteLog>> StoreRows(const std::string& instId, const std::string& bar,
                                                                const std::string& rows,
                                                                std::string_view from = core::kFromRest) {
    StdoutCapture cap;
    Save(instId, bar, *Page("[" + rows + (rows.empty() ? "" : ",") + Row(kSentinelTs) + "]"), nullptr, from);
    std::string out = cap.Stop();
    std::vector<core::WriteLog> fresh = forwarded->WaitForId(SentinelId(instId, bar), taken);
    taken += fresh.size();
    std::vector<core::WriteLog> mine;
    for (const core::WriteLog& r : fresh)
      if (r.Id != SentinelId(instId, bar)) mine.push_back(r);
    // The sentinel's own lines are not the case's.
    std::string caseOut;
    for (const std::string& line : testsupport::Lines(out))
      if (line.find("ts:" + kSentinelTs) == std::string::npos) caseOut += line + "\n";
    return {caseOut, mine};
  }
  static std::string SentinelId(const std::string& instId, const std::string& bar) {
    return core::HashString(instId + bar + kSentinelTs);
  }
  std::string Get(const std::vector<std::string>& argv) { return redis.Cli(argv); }
  int64_t Pttl(const std::string& key) { return std::stoll(redis.Cli({"PTTL", key})); }

  testsupport::RedisServer redis;
  std::shared_ptr<platform::RedisClient> cli;
  std::shared_ptr<core::WriteLogChannel> channel;
  std::shared_ptr<testsupport::Forwarded> forwarded;
  size_t taken = 0;
};

const std::string kKey = "candle15m|BTC-USDT|ts:1700000100000";

}  // namespace

TEST_F(CandleStore, StoringACandleAgainRefreshesItAndLeavesTheIndexAlone) {
  auto [out, records] = StoreRows("BTC-USDT", "15m", Row("1700000100000"));
  EXPECT_EQ(out, "setToKey: " + kKey + " ts:  price:  37000 from: rest\nsortedSet added to redis: 1 " + kKey + "\n");
  ASSERT_EQ(records.size(), 1u);

  // Shorten both lifetimes to see the second store renew them.
  Get({"EXPIRE", kKey, "100"});
  Get({"EXPIRE", kKey + "|refer", "100"});
  std::tie(out, records) = StoreRows("BTC-USDT", "15m", Row("1700000100000", "12.5", "462500", "\"37001\""));
  EXPECT_EQ(out, "setToKey: " + kKey + " ts:  price:  37000 from: rest\nrefName exist:  " + kKey + "|refer\n");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].Content->find(R"("Open":37001,)"), std::string::npos) << *records[0].Content;
  EXPECT_EQ(Get({"GET", kKey}), R"(["1700000100000","37001","37100","36900","37050","12.5","462500","462500","1"])");
  EXPECT_GT(Pttl(kKey), 23220000 - 60000);
  EXPECT_GT(Pttl(kKey + "|refer"), 23220000 - 60000);
  EXPECT_EQ(Get({"GET", kKey + "|refer"}), "1");
  EXPECT_EQ(Get({"ZCARD", "candle15m|BTC-USDT|sortedSet"}), "2");  // the candle and the sentinel
}

// A live source stores its rows through the same store under its own origin.
TEST_F(CandleStore, TheOriginShowsInTheLineAndTheRecord) {
  auto [out, records] = StoreRows("BTC-USDT", "15m", Row("1700000100000"), "ws");
  EXPECT_EQ(out, "setToKey: " + kKey + " ts:  price:  37000 from: ws\nsortedSet added to redis: 1 " + kKey + "\n");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].Content->find(R"("From":"ws",)"), std::string::npos) << *records[0].Content;
}

// A page goes to Redis in a few round trips, but each row's lines stay
// together and in the page's order, whatever each row ran into.
TEST_F(CandleStore, APagesLinesComeInRowOrder) {
  const std::string a = "candle15m|BTC-USDT|ts:1700000100000", b = "candle15m|BTC-USDT|ts:1700000200000",
                    e = "candle15m|BTC-USDT|ts:1700000500000";
  Get({"SET", b + "|refer", "1"});
  const std::string priceZero = Row("1700000400000", "5", "0");
  auto [out, records] = StoreRows("BTC-USDT", "15m",
                              Row("1700000100000") + "," + Row("1700000200000") + R"(,["1700000300000","1"],)" +
                                  priceZero + "," + Row("1700000500000"));
  EXPECT_EQ(out, "setToKey: " + a + " ts:  price:  37000 from: rest\n"
                 "sortedSet added to redis: 1 " + a + "\n"
                 "setToKey: " + b + " ts:  price:  37000 from: rest\n"
                 "refName exist:  " + b + "|refer\n"
                 "price有问题 0 dt:  " + priceZero + " from: rest\n"
                 "setToKey: " + e + " ts:  price:  37000 from: rest\n"
                 "sortedSet added to redis: 1 " + e + "\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Id, core::HashString("BTC-USDT15m1700000100000"));
  EXPECT_EQ(records[2].Id, core::HashString("BTC-USDT15m1700000500000"));
  EXPECT_EQ(Get({"ZSCORE", "candle15m|BTC-USDT|sortedSet", b}), "(nil)");
  EXPECT_EQ(Get({"ZSCORE", "candle15m|BTC-USDT|sortedSet", e}), "1700000500000");
}

TEST_F(CandleStore, EffectsComeInOrderSetForwardReferIndex) {
  // No reader on this channel: the store stops at its forward, so what is
  // written by then came before it, and what is missing comes after.
  auto unread = std::make_shared<core::WriteLogChannel>();
  StdoutCapture cap;
  std::thread store([s = Store(unread), page = Page("[" + Row("1700000100000") + "]")] {
    s.SaveCandle("BTC-USDT", "15m", page->Data, core::kFromRest);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Get({"EXISTS", kKey}) != "1" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string whileBlocked = Get({"EXISTS", kKey}) + Get({"EXISTS", kKey + "|refer"}) +
                             Get({"EXISTS", "candle15m|BTC-USDT|sortedSet"});
  auto received = std::make_shared<std::promise<std::shared_ptr<core::WriteLog>>>();
  std::jthread reader([ch = unread, received](std::stop_token stop) {
    if (auto r = ch->Receive(stop)) received->set_value(*r);
  });
  auto record = received->get_future();
  bool forwarded = record.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  store.join();
  cap.Stop();
  EXPECT_EQ(whileBlocked, "100") << "candle key, refer key, index while the forward waits";
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(record.get()->Id, core::HashString("BTC-USDT15m1700000100000"));
  EXPECT_EQ(Get({"GET", kKey + "|refer"}), "1");
  EXPECT_EQ(Get({"ZSCORE", "candle15m|BTC-USDT|sortedSet", kKey}), "1700000100000");
}

TEST_F(CandleStore, PriceIsQuoteVolumeOverVolumeAndOnlyZeroOrBelowIsRefused) {
  struct Case {
    const char* volume;
    const char* quote;
    bool stored;
    std::string firstLine;
  };
  const std::string row = R"(["1700000100000","37000","37100","36900","37050",")";
  const Case cases[] = {
      {"0", "0", true, "setToKey: candle15m|P0|ts:1700000100000 ts:  price:  NaN from: rest"},
      {"0", "5", true, "setToKey: candle15m|P1|ts:1700000100000 ts:  price:  +Inf from: rest"},
      {"5", "0", false, "price有问题 0 dt:  " + row + R"(5","0","462500","1"] from: rest)"},
      {"-2", "4", false, "price有问题 -2 dt:  " + row + R"(-2","4","462500","1"] from: rest)"},
      // A quote volume that is no number reads as 0, silently.
      {"5", "x", false, "price有问题 0 dt:  " + row + R"(5","x","462500","1"] from: rest)"},
      // A volume that is no number is shown and read as 0.
      {"abc", "5", true, R"(err of convert ts: strconv.ParseFloat: parsing "abc": invalid syntax)"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    std::string instId = "P" + std::to_string(n++);
    SCOPED_TRACE(instId);
    auto [out, records] = StoreRows(instId, "15m", Row("1700000100000", tc.volume, tc.quote));
    EXPECT_EQ(out.substr(0, out.find('\n')), tc.firstLine);
    std::string key = "candle15m|" + instId + "|ts:1700000100000";
    EXPECT_EQ(Get({"EXISTS", key}), tc.stored ? "1" : "0");
    EXPECT_EQ(Get({"EXISTS", key + "|refer"}), tc.stored ? "1" : "0");
    EXPECT_EQ(records.size(), tc.stored ? 1u : 0u);
  }
}

TEST_F(CandleStore, ShortRowsAndRowsWithoutATimeTextArePassedOver) {
  auto [out, records] = StoreRows("BTC-USDT", "15m",
                              R"(["1700000100000","1","1","1","1","1"],)"
                              R"([1700000100000,"1","1","1","1","1","1"],)"
                              "null,[]," +
                                  Row("1700000100000"));
  EXPECT_EQ(out, "setToKey: " + kKey + " ts:  price:  37000 from: rest\nsortedSet added to redis: 1 " + kKey + "\n");
  EXPECT_EQ(records.size(), 1u);
  // The one candle and the sentinel, each with its refer key, and the index.
  EXPECT_EQ(Get({"DBSIZE"}), "5");
}

TEST_F(CandleStore, BadTimesAndPricesStillStoreTheRow) {
  struct Case {
    std::string row;
    std::string key;
    std::string line;     // printed by ToStruct or the forward, "" for none
    std::string content;  // the record, "" for none forwarded
  };
  auto content = [](const std::string& id, const std::string& data, const std::string& time, const std::string& prices) {
    return R"({"_id":")" + id + R"(","InstId":"T","Period":"15m","Data":)" + data + R"(,"From":"rest","Timestamp":")" +
           time + "\"," + prices + "}";
  };
  const std::string zeros = R"("Open":0,"High":0,"Low":0,"Close":0)";
  const std::string full = R"("Open":37000,"High":37100,"Low":36900,"Close":37050)";
  const Case cases[] = {
      {Row("abc"), "candle15m|T|ts:0", R"(Error parsing timestamp: strconv.ParseInt: parsing "abc": invalid syntax)",
       content(core::HashString("T15mabc"), Row("abc"), "0001-01-01T00:00:00Z", zeros)},
      {Row("99999999999999999999"), "candle15m|T|ts:9223372036854775807",
       R"(Error parsing timestamp: strconv.ParseInt: parsing "99999999999999999999": value out of range)",
       content(core::HashString("T15m99999999999999999999"), Row("99999999999999999999"), "0001-01-01T00:00:00Z",
               zeros)},
      // The key takes the number, the identifier the text as fetched.
      {Row("01700000100000"), "candle15m|T|ts:1700000100000", "",
       content(core::HashString("T15m01700000100000"), "null", "2023-11-14T22:15:00Z", full)},
      {Row("1700000100001", "12.5", "462500", "\"37000\"", "\"x\""), "candle15m|T|ts:1700000100001",
       R"(Error parsing string to float64: strconv.ParseFloat: parsing "x": invalid syntax)",
       content(core::HashString("T15m1700000100001"), Row("1700000100001", "12.5", "462500", "\"37000\"", "\"x\""),
               "2023-11-14T22:15:00.001Z", R"("Open":37000,"High":0,"Low":0,"Close":0)")},
      // A price element that is no text fails like an empty text.
      {Row("1700000100002", "12.5", "462500", "\"37000\"", "37100"), "candle15m|T|ts:1700000100002",
       R"(Error parsing string to float64: strconv.ParseFloat: parsing "": invalid syntax)",
       content(core::HashString("T15m1700000100002"), Row("1700000100002", "12.5", "462500", "\"37000\"", "37100"),
               "2023-11-14T22:15:00.002Z", R"("Open":37000,"High":0,"Low":0,"Close":0)")},
      {Row("253402300799999"), "candle15m|T|ts:253402300799999", "",
       content(core::HashString("T15m253402300799999"), "null", "9999-12-31T23:59:59.999Z", full)},
      // No JSON form: stored, not forwarded.
      {Row("1700000100003", "12.5", "462500", "\"NaN\""), "candle15m|T|ts:1700000100003",
       "candle has no JSON form: candle15m|T|ts:1700000100003 json: unsupported value: NaN", ""},
      {Row("253402300800000"), "candle15m|T|ts:253402300800000",
       "candle has no JSON form: candle15m|T|ts:253402300800000 json: error calling MarshalJSON for type "
       "time.Time: Time.MarshalJSON: year outside of range [0,9999]",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.row);
    redis.Cli({"FLUSHALL"});
    auto [out, records] = StoreRows("T", "15m", tc.row);
    if (tc.line.empty()) EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    else EXPECT_NE(out.find(tc.line + "\n"), std::string::npos) << out;
    EXPECT_EQ(Get({"EXISTS", tc.key}), "1");
    EXPECT_EQ(std::stod(Get({"ZSCORE", "candle15m|T|sortedSet", tc.key})),
              static_cast<double>(std::stoll(tc.key.substr(tc.key.find("ts:") + 3))));
    if (tc.content.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(*records[0].Content, tc.content);
    }
  }
}

TEST_F(CandleStore, KeysLiveForTheLifetimeOfTheirBar) {
  struct Case {
    const char* bar;
    int64_t seconds;  // 0: no expiry
  };
  const Case cases[] = {{"1D", 227640}, {"-5m", 13380}, {"1s", 6000}, {"0m", 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.bar);
    std::string rows = Row("1700000100000") + "," + Row("1700000000000") + "," + Row("1699999900000");
    auto [out, records] = StoreRows("ETH-USDT", tc.bar, rows);
    EXPECT_EQ(records.size(), 3u);
    for (const char* ts : {"1700000100000", "1700000000000", "1699999900000"}) {
      std::string key = "candle" + std::string(tc.bar) + "|ETH-USDT|ts:" + ts;
      if (tc.seconds == 0) {
        EXPECT_EQ(Pttl(key), -1) << key;                       // no expiry
        EXPECT_EQ(Get({"EXISTS", key + "|refer"}), "0") << key;  // removed by EXPIRE 0
      } else {
        EXPECT_LE(Pttl(key), tc.seconds * 1000) << key;
        EXPECT_GT(Pttl(key), tc.seconds * 1000 - 60000) << key;
        EXPECT_LE(Pttl(key + "|refer"), tc.seconds * 1000) << key;
        EXPECT_GT(Pttl(key + "|refer"), tc.seconds * 1000 - 60000) << key;
      }
    }
    if (std::string(tc.bar) == "1s") {
      EXPECT_EQ(testsupport::CountOf(out, "notmatch: s\n"), 4u);  // one per row, the sentinel's included
    }
  }
  // Without a refer key every store counts as the first one.
  auto [again, records] = StoreRows("ETH-USDT", "0m", Row("1700000100000"));
  EXPECT_NE(again.find("sortedSet added to redis: 0 candle0m|ETH-USDT|ts:1700000100000\n"), std::string::npos) << again;
}

// A page stored again after a Redis failure: a row whose marker came from
// the failed attempt still gets its index member. The state tells a
// failure that may pass from a reply the server meant.
TEST_F(CandleStore, ARetriedPageRepeatsTheIndexWriteOfMarkedRows) {
  Get({"SET", kKey + "|refer", "1"});  // marked, but its index write never happened
  auto page = Page("[" + Row("1700000100000") + "]");
  core::StoreState state;
  state.again = true;
  {
    StdoutCapture quiet;
    Save("BTC-USDT", "15m", *page, &state);
  }
  forwarded->WaitForId(core::HashString("BTC-USDT15m1700000100000"), taken++);
  EXPECT_FALSE(state.redisFailed);
  EXPECT_EQ(Get({"ZSCORE", "candle15m|BTC-USDT|sortedSet", kKey}), "1700000100000");

  core::StoreState meant, away;
  meant.Note(platform::Error(platform::ErrorKind::ServerReply, "WRONGTYPE"));
  away.Note(platform::Error(platform::ErrorKind::Connection, "connection refused"));
  EXPECT_FALSE(meant.redisFailed);
  EXPECT_TRUE(away.redisFailed);

  // Redis gone: the store says so, and the page can be tried again.
  redis.Cli({"SHUTDOWN", "NOSAVE"});
  core::StoreState failed;
  {
    StdoutCapture quiet;
    Save("BTC-USDT", "15m", *page, &failed);
  }
  EXPECT_TRUE(failed.redisFailed);
}

// An abort (the stop's deadline) begins no further row and ends a wait for
// the forwarder; what was left unmarked is stored whole by the next run.
TEST_F(CandleStore, AnAbortEndsThePageBetweenRowsAndAtTheForward) {
  auto page = Page("[" + Row("1700000100000") + "," + Row("1700000200000") + "]");
  {
    std::stop_source abort;
    abort.request_stop();
    core::StoreState state;
    state.abort = abort.get_token();
    StdoutCapture quiet;
    Save("BTC-USDT", "15m", *page, &state);
    EXPECT_TRUE(state.cut);
    EXPECT_EQ(Get({"EXISTS", kKey}), "0") << "no row begun";
  }
  // No reader on this channel: the first row waits at its forward.
  const core::CandleStore unread = Store(std::make_shared<core::WriteLogChannel>());
  std::stop_source abort;
  core::StoreState state;
  state.abort = abort.get_token();
  StdoutCapture quiet;
  std::thread store([&] { unread.SaveCandle("BTC-USDT", "15m", page->Data, core::kFromRest, &state); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Get({"EXISTS", kKey}) != "1" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  abort.request_stop();
  store.join();
  quiet.Stop();
  EXPECT_TRUE(state.cut);
  EXPECT_EQ(Get({"EXISTS", kKey + "|refer"}), "0") << "left unmarked";
  // The page's keys go out together, so the second row's key may be written;
  // it is neither forwarded nor marked nor indexed, so the next run stores it whole.
  EXPECT_EQ(Get({"EXISTS", "candle15m|BTC-USDT|ts:1700000200000|refer"}), "0");
  EXPECT_EQ(Get({"ZCARD", "candle15m|BTC-USDT|sortedSet"}), "0");
}
