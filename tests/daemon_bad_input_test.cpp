// The real daemon fed what its peers should never send: broken
// configuration files and broken ticker answers. It must not crash, must say
// what failed in its usual lines, must store nothing wrong and must take up
// its normal work where the fault allows it. Malformed queue entries and a
// refusing collector or Redis have files of their own beside this one.
#include <gtest/gtest.h>

#include "support/bad_input.h"

using namespace testsupport::badinput;

namespace {

// ---------------------------------------------------------------------------
// Configuration files. Each case is its own daemon with its own Redis; they
// all run at once. A file that cannot work ends the start after its load's
// line and before anything is taken from Redis; one that works, with
// settings of odd kinds, runs.

TEST(DaemonBadInput, ConfigurationFilesThatCannotBeUsed) {
  FakeExchange exchange;
  const std::string good = ConfigFile(exchange);
  std::string nestedArrays = std::string(100000, '[') + std::string(100000, ']');
  std::string nestedObjects;
  for (int i = 0; i < 100000; ++i) nestedObjects += R"({"a":)";
  nestedObjects += "1" + std::string(100000, '}');
  // 10 MB that load: the usual settings beside a member nobody reads.
  std::string bigGood = R"({"padding":")" + std::string(10 << 20, 'x') + R"(",)" + good.substr(1);
  std::string bigBroken = "[" + std::string(10 << 20, '1');

  enum class Load { Fails, Loads, Either };
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file at all
    Load load;
    bool refused;  // the start ends with status 2
    std::vector<std::pair<std::string, size_t>> lines;  // printed so many times
  };
  std::vector<Case> cases = {
      {"missing", std::nullopt, Load::Fails, true, {{"\nerr2: open configs/basicConfig.json: ", 1}}},
      {"empty", "", Load::Fails, true, {}},
      {"not JSON", R"({"": {"redis": )", Load::Fails, true, {}},
      {"nested arrays", nestedArrays, Load::Either, true, {}},
      {"nested objects", nestedObjects, Load::Either, true, {}},
      {"10 MB that loads", bigGood, Load::Loads, false, {}},
      {"10 MB that does not", bigBroken, Load::Fails, true, {}},
      // "index" as a text reads as 0: the watch list of database 0 is read
      // (by the first poll; no loop reads it within its first minute).
      {"settings of other kinds",
       R"({"": {"redis": {"url": 5, "password": 7, "index": "2"}, "connect": {"restBaseUrl": ")" + exchange.BaseUrl() +
           R"(", "loginSubUrl": 1, "wsPublicBaseUrl": []}, "credentialReadOnly": {"okAccessKey": ")" +
           exchange.options().apiKey + R"(", "secretKey": ")" + exchange.options().secretKey +
           R"(", "okAccessPassphrase": ")" + exchange.options().passphrase + R"("}}})",
       Load::Loads, false, {{"curList:  [BTC-USDT]\n", 1}, {"curList:  [ETH-USDT]\n", 0}}},
      {"objects of other kinds", R"({"": {"redis": [1, 2], "connect": "http://127.0.0.1:1", "credentialReadOnly": 7}})",
       Load::Loads, true, {{"connect.restBaseUrl is empty", 1}}},
      {"environment of another kind", R"({"": "text", "demoEnv": {}})", Load::Loads, true, {}},
      {"no object at the top", "[" + good + "]", Load::Loads, true, {{"expected an object of environments", 1}}},
  };

  struct Run {
    RedisServer redis;
    TempDir dir;
    std::unique_ptr<Daemon> daemon;
  };
  FakeCollector collector;
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    if (c.file) run->dir.Write("configs/basicConfig.json", *c.file);
    run->redis.Cli({"LPUSH", "restQueue", Job("CFG-USDT", "15m")});
    WatchList(run->redis, {"BTC-USDT"});
    WatchList(run->redis, {"ETH-USDT"}, 2);
    run->daemon = std::make_unique<Daemon>(run->dir.path(), std::map<std::string, std::string>{
                                                                {"REDIS_URL", run->redis.address()},
                                                                {"ZARVIK_FluentBitUrl", collector.Address()},
                                                                {"COLLECTOR_FETCH_INFLIGHT", "2"},
                                                                {"COLLECTOR_POST_WORKERS", "1"},
                                                                {"TZ", "UTC"}});
    runs.push_back(std::move(run));
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    SCOPED_TRACE(c.name);
    if (c.refused) {
      ASSERT_EQ(run.daemon->WaitExit(60s), std::optional<int>(2)) << run.daemon->Stdout().substr(0, 20000);
    } else {
      // Every loop has started (so every context has loaded), and the
      // consumer has stored its job.
      ASSERT_TRUE(run.daemon->WaitFor(
          [&](const std::string& o) {
            // The lines the case expects too: the first ticker poll may come
            // after the consumer's job on a slow machine.
            for (const auto& [line, times] : c.lines)
              if (times > 0 && CountOf(o, line) < times) return false;
            return CountOf(o, "start LoopAllCoinsList:") == 10 &&
                   CountOf(o, "sortedSet added to redis: 1 candle15m|CFG-USDT|") >= 3;
          },
          60s))
          << run.daemon->Stdout().substr(0, 20000);
    }
    std::string out = run.daemon->Stdout();
    size_t err2 = CountOf(out, "\nerr2: ");
    switch (c.load) {
      case Load::Fails: EXPECT_EQ(err2, 1u); break;
      case Load::Loads: EXPECT_EQ(err2, 0u); break;
      case Load::Either: EXPECT_LE(err2, 1u); break;
    }
    if (c.load == Load::Fails) {
      EXPECT_EQ(CountOf(out, "\nerr2: \n"), 0u) << "each failure says what failed";
    }
    for (const auto& [line, times] : c.lines) EXPECT_EQ(CountOf(out, line), times) << line;
    EXPECT_EQ(CountOf(out, "redis状态不可用:"), 0u) << "Redis comes from REDIS_URL";
    if (c.refused) {
      EXPECT_EQ(CountOf(out, "\nconfiguration refused: "), 1u) << out.substr(0, 20000);
      if (err2 > 0) {
        EXPECT_LT(out.rfind("err2: "), out.find("configuration refused: ")) << "the load's own line first";
      }
      EXPECT_EQ(run.redis.Cli({"LLEN", "restQueue"}), "1") << "nothing taken";
      EXPECT_EQ(run.daemon->Stderr(), "");
    } else {
      EXPECT_NE(out.find("restQueue: CFG-USDT 15m \n"), std::string::npos);
      EXPECT_NE(out.find("serverSystem time: &{" + exchange.BaseUrl() + "/api/v5/public/time  "), std::string::npos);
      ExpectSameStore(run.redis.Keys("candle*"), NormalStore("CFG-USDT", "15m"));
      EXPECT_TRUE(run.daemon->Running());
    }
  }
}

// ---------------------------------------------------------------------------
// Ticker answers. A poll runs at start and then once a minute, so each
// answer gets a daemon of its own, all at once; the first is the normal
// answer every other one is compared with.

struct TickerRig {
  RedisServer redis;
  FakeExchange exchange;
  FakeCollector collector;
  TempDir dir;
  testsupport::Subscriber sub{redis.address(), kChannel};
  std::unique_ptr<Daemon> daemon;

  explicit TickerRig(const ExchangeAnswer& answer) {
    exchange.SetAnswer(kTickers, answer);
    dir.Write("configs/basicConfig.json", ConfigFile(exchange));
    WatchList(redis, kWatch);
    daemon = std::make_unique<Daemon>(dir.path(), std::map<std::string, std::string>{
                                                      {"REDIS_URL", redis.address()},
                                                      {"ZARVIK_FluentBitUrl", collector.Address()},
                                                      {"COLLECTOR_FETCH_INFLIGHT", "2"},
                                                      {"TZ", "UTC"}});
  }

};

// The tickers of the default answer that stand on the watch list, as JSON
// objects, in the answer's order.
std::vector<std::pair<std::string, std::string>> WatchedTickers() {
  auto [doc, err] = platform::json::Document::Parse(FakeExchange::DefaultTickersBody());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : doc->Root()["data"].Items()) {
    std::string id = item["instId"].RawText();
    if (item["instType"].RawText() != "SPOT" ||
        std::find(kWatch.begin(), kWatch.end(), id) == kWatch.end())
      continue;
    std::string json;
    EXPECT_FALSE(item.Write(json));
    out.emplace_back(id, json);
  }
  return out;
}

// 100,000 tickers: the watched ones spread from first to last, the rest
// unwatched instruments and near misses of the watched ones.
std::string HugeTickersBody(const std::vector<std::pair<std::string, std::string>>& watched) {
  const size_t total = 100000;
  std::map<size_t, std::string> at;
  for (size_t i = 0; i < watched.size(); ++i) at[i * (total - 1) / (watched.size() - 1)] = watched[i].second;
  std::string data = "[";
  char buf[160];
  for (size_t i = 0; i < total; ++i) {
    if (i) data += ",";
    if (auto it = at.find(i); it != at.end()) {
      data += it->second;
      continue;
    }
    const char* type = "SPOT";
    std::snprintf(buf, sizeof buf, "F%06zu-USDT", i);
    std::string id = buf;
    switch (i % 1000) {
      case 1: type = "SWAP"; id = "BTC-USDT"; break;  // watched name, not spot
      case 2: id = "btc-usdt"; break;                 // other letter case
      case 3: id = "BTC-USDT "; break;
      case 4: id = "BTC-USDC"; break;
    }
    std::snprintf(buf, sizeof buf, R"({"instType":"%s","instId":"%s","last":"%zu.5","volCcy24h":"%zu","ts":"%zu"})",
                  type, id.c_str(), i, i * 3, 1700000000000 + i);
    data += buf;
  }
  return Envelope(data + "]");
}

TEST(DaemonBadInput, TickerAnswersThatCannotBeUsed) {
  const auto watched = WatchedTickers();
  ASSERT_EQ(watched.size(), kWatch.size());
  const std::string normal = FakeExchange::DefaultTickersBody();
  const std::string& btc = watched[0].second;
  const std::string& eth = watched[1].second;
  const std::string& sol = watched[2].second;

  struct Case {
    std::string name;
    ExchangeAnswer answer;
    size_t handedOut;          // the first so many watched tickers, as in the normal poll
    std::string endLine;       // printed where the poll ends; empty: it runs to the end
    std::vector<std::string> lines;
  };
  const std::string decodeFailed = "解析v5返回失败！ ";
  const std::string readFailed = "获取请求结果失败！ ";
  const std::string failedCall = "restInvoke1 err: /api/v5/market/tickers?instType=SPOT ";
  const std::string noTickers = "getAllTickerInfo err:  ";
  const std::string curList = "curList:  [BTC-USDT ETH-USDT SOL-USDT XRP-USDT DOGE-USDT]\n";
  std::vector<Case> cases = {
      {"normal", {200, normal}, 5, "", {"itemList length: 400\n", curList}},
      {"empty body", {200, ""}, 0, "restTicker err:  ", {decodeFailed, failedCall, noTickers}},
      {"cut off in the middle", {200, normal.substr(0, normal.size() / 2)}, 0, "restTicker err:  ",
       {decodeFailed, failedCall, noTickers}},
      {"cut off on the wire", {.status = 200, .body = normal, .cutAfter = normal.size() / 2}, 0, "restTicker err:  ",
       {readFailed, failedCall, noTickers}},
      {"instId a number",
       {200, Envelope("[" + btc + "," + eth + R"(,{"instType":"SPOT","instId":5,"last":"1","ts":"1"},)" + sol + "]")}, 2,
       "restTicker unmarshal err:  ", {"itemList length: 4\n", curList}},
      {"last a number",
       {200, Envelope("[" + btc + R"(,{"instType":"SPOT","instId":"ETH-USDT","last":1.5,"volCcy24h":"1","ts":"1"},)" +
                      sol + "]")},
       1, "restTicker unmarshal err:  ", {"itemList length: 3\n", curList}},
      {"100,000 tickers", {200, HugeTickersBody(watched)}, 5, "", {"itemList length: 100000\n", curList}},
  };

  std::vector<std::unique_ptr<TickerRig>> rigs;
  for (const Case& c : cases) rigs.push_back(std::make_unique<TickerRig>(c.answer));

  std::vector<std::string> normalMessages;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    TickerRig& rig = *rigs[i];
    SCOPED_TRACE(c.name);
    if (c.endLine.empty()) {
      ASSERT_TRUE(rig.sub.WaitFor(c.handedOut, 60s)) << rig.daemon->Stdout().substr(0, 20000);
    } else {
      ASSERT_TRUE(rig.daemon->WaitFor(Has(c.endLine), 60s)) << rig.daemon->Stdout().substr(0, 20000);
    }
    std::vector<std::string> messages = rig.sub.MessagesSoFar();
    ASSERT_EQ(messages.size(), c.handedOut);
    if (i == 0) {
      normalMessages = messages;
      for (size_t k = 0; k < kWatch.size(); ++k)
        EXPECT_NE(messages[k].find("\"instId\":\"" + watched[k].first + "\""), std::string::npos) << messages[k];
    } else {
      for (size_t k = 0; k < messages.size(); ++k) EXPECT_EQ(messages[k], normalMessages[k]) << "as in the normal poll";
    }
    // Each message was posted too, byte for byte, under its instrument's tag.
    ASSERT_TRUE(rig.collector.WaitForAccepted(c.handedOut, 20s));
    std::map<std::string, std::string> posted;
    for (const auto& p : rig.collector.Posts()) posted[p.path] = p.body;
    EXPECT_EQ(rig.collector.Posts().size(), c.handedOut);
    EXPECT_EQ(posted.size(), c.handedOut);
    for (size_t k = 0; k < messages.size(); ++k)
      EXPECT_EQ(posted["/brisol.log.ticker." + watched[k].first], messages[k]);

    std::string out = rig.daemon->Stdout();
    if (!c.endLine.empty()) {
      EXPECT_EQ(CountOf(out, c.endLine), 1u);
    }
    for (const std::string& l : c.lines) EXPECT_EQ(CountOf(out, l), 1u) << l;
    EXPECT_EQ(out.find("ticker not handed out:"), std::string::npos);
    EXPECT_TRUE(rig.daemon->Running());
  }
}

}  // namespace
