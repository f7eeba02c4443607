// The real daemon fed what its peers should never send: broken
// configuration files, broken ticker answers, malformed queue entries, a
// Redis that answers with errors and a collector that refuses. It must not
// crash, must say what failed in its usual lines, must store nothing wrong
// and must take up its normal work where the fault allows it. One file: the
// cases share the rig that starts the daemon and reads its known lines.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "platform/json.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::Daemon;
using testsupport::Eventually;
using testsupport::ExchangeAnswer;
using testsupport::FakeCollector;
using testsupport::FakeExchange;
using testsupport::RedisServer;
using testsupport::StoredKey;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCandles = FakeExchange::kCandlesPath;
constexpr const char* kTickers = "/api/v5/market/tickers";
constexpr const char* kChannel = "tickerInfo|publish";
const std::vector<std::string> kWatch = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT", "DOGE-USDT"};

// A configuration file of one environment (the empty name).
std::string ConfigFile(const FakeExchange& exchange, const std::string& redisUrl = "",
                       const std::string& redisPassword = "") {
  const auto& o = exchange.options();
  return testsupport::SettingsFor("", exchange.BaseUrl(), o.apiKey, o.secretKey, o.passphrase, redisUrl,
                                  redisPassword);
}

// A job as the scan loops write it.
std::string Job(const std::string& instId, const std::string& bar) {
  return R"({"InstId":")" + instId + R"(","Bar":")" + bar +
         R"(","After":0,"Before":0,"Limit":"","Duration":0,"WithWs":false})";
}

void WatchList(RedisServer& redis, const std::vector<std::string>& members, int db = 0) {
  for (size_t i = 0; i < members.size(); ++i)
    redis.Cli({"ZADD", "tickersList|sortedSet", std::to_string(i + 1), members[i]}, db);
}

std::function<bool(const std::string&)> Has(const std::string& text, size_t times = 1) {
  return [text, times](const std::string& out) { return CountOf(out, text) >= times; };
}

// What a normal store of one page leaves: the candle keys with the page's
// rows, their refer keys, and the index, each key living as long as its bar
// asks (trunc(100 * sqrt(minutes)) minutes).
std::map<std::string, StoredKey> NormalStore(const std::string& instId, const std::string& bar, int rows = 3) {
  static const std::map<std::string, int> minutes = {{"15m", 15}, {"1H", 60}, {"2H", 120}, {"4H", 240}, {"1D", 1440}};
  const long long life = static_cast<long long>(std::trunc(100 * std::sqrt(minutes.at(bar)))) * 60;
  auto [doc, err] = platform::json::Document::Parse(FakeExchange::CandlesBodyFor(instId, bar, rows));
  std::map<std::string, StoredKey> out;
  std::vector<std::pair<std::string, std::string>> index;
  for (const auto& row : doc->Root()["data"].Items()) {
    const std::string ts = row.Items()[0].RawText();
    const std::string key = "candle" + bar + "|" + instId + "|ts:" + ts;
    std::string json;
    EXPECT_FALSE(row.Write(json));
    out[key] = {"string", {json}, life};
    out[key + "|refer"] = {"string", {"1"}, life};
    index.emplace_back(ts, key);
  }
  std::sort(index.begin(), index.end());
  StoredKey set{"zset", {}, -1};
  for (auto& [ts, key] : index) {
    set.content.push_back(key);
    set.content.push_back(ts);
  }
  out["candle" + bar + "|" + instId + "|sortedSet"] = set;
  return out;
}

// Every key but the collectors' own heartbeat and scheduler lease, which
// come back on their own after a FLUSHALL.
std::map<std::string, StoredKey> DataKeys(testsupport::RedisServer& redis) {
  auto keys = redis.Keys();
  std::erase_if(keys, [](const auto& kv) { return kv.first.rfind("collector|", 0) == 0; });
  return keys;
}

// Lifetimes run down between the store and the read; the rest must match.
void ExpectSameStore(const std::map<std::string, StoredKey>& got, const std::map<std::string, StoredKey>& want) {
  std::set<std::string> gotKeys, wantKeys;
  for (auto& [k, v] : got) gotKeys.insert(k);
  for (auto& [k, v] : want) wantKeys.insert(k);
  ASSERT_EQ(gotKeys, wantKeys);
  for (auto& [key, w] : want) {
    const StoredKey& g = got.at(key);
    EXPECT_EQ(g.type, w.type) << key;
    EXPECT_EQ(g.content, w.content) << key;
    if (w.ttl < 0) {
      EXPECT_EQ(g.ttl, w.ttl) << key;
    } else {
      EXPECT_LE(g.ttl, w.ttl) << key;
      EXPECT_GT(g.ttl, w.ttl - 60) << key;
    }
  }
}

std::string Envelope(const std::string& data) { return R"({"code":"0","msg":"","data":)" + data + "}"; }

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

// ---------------------------------------------------------------------------
// One daemon for the queue cases: a malformed backlog, a refusing collector,
// a Redis out of memory. It takes one job at a time, so a job pushed behind
// another waits in Redis, and what it asks the exchange is in order.

// The exchange lists only these; a malformed entry that decoded to one of
// the traps would be stored, which is the fault to catch.
const std::set<std::string> kListed = {
    "BTC-USDT", "ETH-USDT",  "SOL-USDT",  "XRP-USDT",  "BOM-USDT",  "TRAIL-USDT", "TWICE-USDT",  "RAWCTL-USDT", "SQ-USDT",
    "COMMA-USDT", "NAN-USDT", "INF-USDT", "CMT-USDT", "HEX-USDT", "ZERO-USDT", "PLUS-USDT", "OPEN-USDT", "BADESC-USDT"};

class QueueRoad : public ::testing::Test {
 protected:
  struct Rig {
    RedisServer redis;
    FakeExchange exchange{{.instruments = kListed}};
    FakeCollector collector;
    TempDir dir;
    std::unique_ptr<Daemon> daemon;
  };

  static void SetUpTestSuite() {
    rig_ = new Rig;
    rig_->dir.Write("configs/basicConfig.json", ConfigFile(rig_->exchange));
    StartDaemon();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static void StartDaemon() {
    rig_->daemon.reset();
    rig_->daemon = std::make_unique<Daemon>(rig_->dir.path(), std::map<std::string, std::string>{
                                                                  {"REDIS_URL", rig_->redis.address()},
                                                                  {"ZARVIK_FluentBitUrl", rig_->collector.Address()},
                                                                  {"COLLECTOR_INSTANCE", "bad-input"},
                                                                  {"COLLECTOR_FETCH_INFLIGHT", "1"},
                                                                  {"COLLECTOR_CANDLE_RATE", "1000"},
                                                                  {"TZ", "UTC"}});
  }

  void SetUp() override {
    rig_->exchange.SetMode(testsupport::ExchangeMode::Normal);
    rig_->collector.SetMode(FakeCollector::Mode::Normal);
    // A case that failed may have left jobs under way; the next one starts
    // from a clean queue and a daemon of its own rather than fail with it.
    if (rig_->redis.Cli({"LLEN", "restQueue"}) != "0" ||
        rig_->redis.Cli({"LLEN", "restQueue|processing|bad-input"}) != "0" || !rig_->daemon->Running()) {
      rig_->daemon.reset();
      rig_->redis.Cli({"FLUSHALL"});
      StartDaemon();
    }
    ASSERT_TRUE(rig_->daemon->WaitFor(Has("start LoopAllCoinsList:", 10), 30s)) << rig_->daemon->Stdout();
  }

  // Waits until the job's page is stored and the job has left the queue.
  static bool WaitStored(const std::string& instId, const std::string& bar, std::chrono::seconds timeout = 30s) {
    const auto want = NormalStore(instId, bar);
    return Eventually(
        [&] {
          return rig_->redis.Keys("candle" + bar + "|" + instId + "|*").size() == want.size() &&
                 rig_->redis.Cli({"LLEN", "restQueue|processing|bad-input"}) == "0" &&
                 rig_->redis.Cli({"LLEN", "restQueue"}) == "0";
        },
        timeout);
  }

  static Rig* rig_;
};

QueueRoad::Rig* QueueRoad::rig_ = nullptr;

// An entry that decodes to a job, and the query its candle request must
// carry, no more and no less.
struct Decodes {
  std::string entry;
  std::map<std::string, std::string> query;
};

std::vector<Decodes> DecodingEntries() {
  auto q = [](const std::string& instId, const std::string& bar,
              std::map<std::string, std::string> more = {}) {
    more["instId"] = instId;
    more["bar"] = bar;
    return more;
  };
  std::string digits(10000, '9');
  return {
      // Numbers that do not fit their field leave it 0: no bound is sent.
      {R"({"InstId":"HUGE1-USDT","Bar":"15m","After":1e400,"Before":-1e400})", q("HUGE1-USDT", "15m")},
      {R"({"InstId":"HUGE2-USDT","Bar":"15m","After":99999999999999999999999999,"Before":-9223372036854775809})",
       q("HUGE2-USDT", "15m")},
      {R"({"InstId":"HUGE3-USDT","Bar":"15m","After":9223372036854775808})", q("HUGE3-USDT", "15m")},
      {R"({"InstId":"HUGE4-USDT","Bar":"15m","After":)" + digits + "}", q("HUGE4-USDT", "15m")},
      {R"({"InstId":"EDGE-USDT","Bar":"15m","After":9223372036854775807,"Before":1})",
       q("EDGE-USDT", "15m", {{"after", "9223372036854775807"}, {"before", "1"}})},
      {R"({"InstId":"FRAC-USDT","Bar":"15m","After":1700000000000.5,"Before":1.7e12})", q("FRAC-USDT", "15m")},
      // Members of other kinds are left at their zero value.
      {R"({"InstId":"KINDS-USDT","Bar":"15m","After":"1700000000000","Before":[1],"Limit":100,)"
       R"("Duration":"x","WithWs":"true"})",
       q("KINDS-USDT", "15m")},
      {R"({"InstId":"KINDS2-USDT","Bar":"15m","After":true,"Before":{"a":1},"Limit":["5"],)"
       R"("Duration":1e308,"WithWs":1})",
       q("KINDS2-USDT", "15m")},
      {R"({"InstId":"KINDS3-USDT","Bar":"15m","After":null,"Limit":null,"Duration":-1})", q("KINDS3-USDT", "15m")},
      // The last of duplicate members wins; names match in any letter case.
      {R"({"InstId":"BTC-USDT","Bar":"1H","InstId":"DUP-USDT"})", q("DUP-USDT", "1H")},
      {R"({"instid":"FOLD-USDT","BAR":"15m","lImIt":"5"})", q("FOLD-USDT", "15m", {{"limit", "5"}})},
      // JSON's own white space, escapes and a NUL.
      {"{\r\n\t\"InstId\" : \"WS-USDT\" ,\r\n \"Bar\":\"15m\"\r\n}\r\n", q("WS-USDT", "15m")},
      {R"({"InstId":"ESC-USDT\u0041","Bar":"\u0031\u0035m"})", q("ESC-USDTA", "15m")},
      {R"({"InstId":"NUL\u0000-USDT","Bar":"15m"})", q(std::string("NUL\0-USDT", 9), "15m")},
      // A value can never add a parameter or change the path.
      {R"({"InstId":"INJ-USDT&bar=1D&limit=1","Bar":"15m#x","Limit":"1&after=5"})",
       q("INJ-USDT&bar=1D&limit=1", "15m#x", {{"limit", "1&after=5"}})},
      {R"({"InstId":"../../public/time?x=","Bar":"15m"})", q("../../public/time?x=", "15m")},
      // Control bytes inside texts, written as lines the system prints.
      {R"({"InstId":"CRLF-USDT\r\nsetToKey: candle15m|FORGED-1|ts:1 ts:  price:  1 from: rest","Bar":"15m"})",
       q("CRLF-USDT\r\nsetToKey: candle15m|FORGED-1|ts:1 ts:  price:  1 from: rest", "15m")},
      {R"({"InstId":"LF-USDT","Bar":"15m\nstopped: jobs finished: 0 jobs put back: 0 records unposted: 0 FORGED-2"})",
       q("LF-USDT", "15m\nstopped: jobs finished: 0 jobs put back: 0 records unposted: 0 FORGED-2")},
      {R"({"InstId":"CR-USDT","Bar":"15m","Limit":"1\rsortedSet added to redis: 1 candle15m|FORGED-3|ts:1"})",
       q("CR-USDT", "15m", {{"limit", "1\rsortedSet added to redis: 1 candle15m|FORGED-3|ts:1"}})},
      {R"({"InstId":"CTL-USDT\r\n\t\u0000\u001b\u007f|x","Bar":"15m"})",
       q(std::string("CTL-USDT\r\n\t\0\x1b\x7f|x", 16), "15m")},
      {R"({"InstId":"ANSI-USDT\u001b[2K\rrefName exist:  FORGED-5","Bar":"15m"})",
       q("ANSI-USDT\x1b[2K\rrefName exist:  FORGED-5", "15m")},
  };
}

// Entries that are no JSON: decoded, each would ask for a listed instrument.
std::vector<std::pair<std::string, std::string>> NotJsonTraps() {
  return {
      {"\xEF\xBB\xBF" R"({"InstId":"BOM-USDT","Bar":"15m"})", "BOM-USDT"},
      {R"({"InstId":"TRAIL-USDT","Bar":"15m"} and more)", "TRAIL-USDT"},
      {R"({"InstId":"TWICE-USDT","Bar":"15m"}{"InstId":"TWICE-USDT","Bar":"15m"})", "TWICE-USDT"},
      {"{\"InstId\":\"RAWCTL-USDT\",\"Bar\":\"15m\",\"x\":\"a\tb\r\nc\"}", "RAWCTL-USDT"},
      {R"({'InstId':'SQ-USDT','Bar':'15m'})", "SQ-USDT"},
      {R"({"InstId":"COMMA-USDT","Bar":"15m",})", "COMMA-USDT"},
      {R"({"InstId":"NAN-USDT","Bar":"15m","After":NaN})", "NAN-USDT"},
      {R"({"InstId":"INF-USDT","Bar":"15m","After":Infinity})", "INF-USDT"},
      {R"({"InstId":"CMT-USDT",/* note */"Bar":"15m"})", "CMT-USDT"},
      {R"({"InstId":"HEX-USDT","Bar":"15m","After":0x10})", "HEX-USDT"},
      {R"({"InstId":"ZERO-USDT","Bar":"15m","After":0123})", "ZERO-USDT"},
      {R"({"InstId":"PLUS-USDT","Bar":"15m","After":+1})", "PLUS-USDT"},
      {R"({"InstId":"OPEN-USDT","Bar":"15m")", "OPEN-USDT"},
      {R"({"InstId":"BADESC-USDT","Bar":"15m","x":"\q"})", "BADESC-USDT"},
  };
}

// Everything else that cannot make a job the exchange would answer with rows.
std::vector<std::string> Junk(size_t count) {
  std::vector<std::string> out;
  const std::string mb(1 << 20, 'A');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObject;
  for (int i = 0; i < 100000; ++i) deepObject += R"({"InstId":)";
  deepObject += "\"DEEP-USDT\"" + std::string(100000, '}');
  std::vector<std::string> fixed = {
      // Deep nesting, closed and not.
      deep, std::string(100000, '['), deepObject, R"({"InstId":"DEEP2-USDT","Bar":"15m","x":)" + deep + "}",
      // 1 MB texts.
      R"({"InstId":")" + mb + R"(","Bar":"15m"})", R"({"InstId":"MB-USDT","Bar":")" + mb + R"("})",
      R"({"InstId":"MB2-USDT","Bar":"15m","Limit":")" + std::string(1 << 20, '9') + R"("})", mb,
      // Kinds the job cannot use.
      R"({"InstId":5,"Bar":"15m"})", R"({"InstId":1.5e300,"Bar":"15m"})", R"({"InstId":true,"Bar":"15m"})",
      R"({"InstId":null,"Bar":"15m"})", R"({"InstId":["BTC-USDT"],"Bar":"15m"})",
      R"({"InstId":{"InstId":"BTC-USDT"},"Bar":"15m"})", R"({"InstId":"BTC-USDT","Bar":15})",
      R"({"InstId":"BTC-USDT","Bar":["15m"]})", R"(["BTC-USDT","15m",0,0,"",0,false])", R"("BTC-USDT")", "15",
      "null", "true", "{}", "[]", "", " ", "\r\n",
      // Invalid UTF-8, in texts and outside them.
      "{\"InstId\":\"\xff\xfe-USDT\",\"Bar\":\"15m\"}", "{\"InstId\":\"\xc3-USDT\",\"Bar\":\"15m\"}",
      "{\"InstId\":\"\xc0\xaf-USDT\",\"Bar\":\"15m\"}", "{\"InstId\":\"\xed\xa0\x80-USDT\",\"Bar\":\"15m\"}",
      "\xff\xff\xff\xff", "{\xff\"InstId\":\"U8-USDT\"}",
      R"({"InstId":"SUR-USDT\ud800","Bar":"15m\udfff"})",
      // A BOM in the middle, and BOMs alone.
      "{\"InstId\":\"\xEF\xBB\xBF" "BOM2-USDT\",\"Bar\":\"15m\"}", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      // Raw control bytes: lines of their own if printed as they are.
      "x\r\nsetToKey: candle15m|FORGED-4|ts:1 ts:  price:  1 from: rest\r\n",
      std::string("\0\x01\x02\x1b[31m\x7f", 9), "\n\n\n",
      // Special instrument forms with control bytes.
      R"({"InstId":"USDT|position\r\nsortedSet added to redis: 1 FORGED-6","Bar":"15m"})",
      R"({"InstId":"XX|position\nFORGED-7","Bar":"15m"})",
  };
  for (std::string& e : fixed) out.push_back(std::move(e));
  // The rest: random bytes of random lengths, the same every run.
  std::mt19937 rng(20240601);
  while (out.size() < count) {
    std::string s(1 + rng() % (out.size() % 10 == 0 ? 4096 : 64), '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    out.push_back(std::move(s));
  }
  return out;
}

// The first words of every line the daemon prints. The clock probe's line
// holds the request's header text, so it goes on over several lines, the
// last of them starting with the status code.
bool IsSystemLine(const std::string& line) {
  static const char* const kStarts[] = {
      "当前环境: ", "gitBranch: ", "gitCommitID: ", "err2: ", "redis状态不可用: ", "init redis client err: ",
      "setting refused: ", "configuration refused: ", "watch list tickersList|sortedSet is empty: ", "settings: config: ", "ZARVIK_FluentBitUrl not set: ", "serverSystem time: ", "  Secret-Key: ", "  Request(", "\tUrl: ",
      "\tMethod: ", "\tHeaders: ", "\t\t", "\tBody: ", "  PreHash: ", "请求失败！ ", "获取请求结果失败！ ",
      "解析v5返回失败！ ", "restInvoke1 err: ", "start LoopAllCoinsList: ", "allCoins", "instId: ", "inner err: ",
      "curList: ", "zrevrange err: ", "getAllTickerInfo err: ", "restTicker err: ", "itemList length: ",
      "restTicker unmarshal err: ", "ticker not handed out: ", "brpop err: ", "restQueue jobs put back: ",
      "restQueue jobs taken up again: ", "before: ", "after: ", "restQueue: ", "restLink: ", "cr.v5PublicInvoke ",
      "fetch retry in: ", "store retry in: ", "lrem err: ", "setToKey: ", "price有问题 ", "err of convert ts: ",
      "Error parsing timestamp: ", "Error parsing string to float64: ", "notmatch: ", "candle has no JSON form: ",
      "refName exist: ", "sortedSet added to redis: ", "err of ma7|ma30 add to redis: ", "start writelog: ",
      "requested, response: ", "post queue full, records dropped: ", "task failed: ", "task start failed: ",
      "fetch worker start failed: ", "post worker start failed: ", "restQueue put back err: ",
      "stopped: jobs finished: ", "Content-Type:", "Cookie:", "OK-ACCESS-KEY:", "OK-ACCESS-SIGN:",
      "OK-ACCESS-TIMESTAMP:", "OK-ACCESS-PASSPHRASE:", "x-simulated-trading:"};
  if (line == "LoopAllCoinsList1" || line == "LoopAllCoinsList2") return true;
  if (line.size() > 2 && line[0] == ' ' && std::isdigit(static_cast<unsigned char>(line[1]))) {
    const size_t end = line.find_first_not_of("0123456789", 1);
    if (end != std::string::npos && line[end] == ' ') return true;
  }
  for (const char* s : kStarts)
    if (line.rfind(s, 0) == 0) return true;
  return false;
}

// A line as a failure message can show it: control bytes as \xNN.
std::string Visible(const std::string& line) {
  std::string out;
  for (unsigned char c : line.substr(0, 200)) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

// Lines that may hold a queue entry's texts.
bool ShowsEntryText(const std::string& line) {
  for (const char* s : {"before: ", "after: ", "restQueue: ", "restLink: ", "cr.v5PublicInvoke err: ",
                        "fetch retry in: ", "store retry in: "})
    if (line.rfind(s, 0) == 0) return true;
  return false;
}

TEST_F(QueueRoad, MalformedEntriesStoreNothingAndForgeNoLine) {
  Rig& r = *rig_;
  r.redis.Cli({"FLUSHALL"});
  const auto decoding = DecodingEntries();
  const auto traps = NotJsonTraps();

  // A normal run of the job first, for comparison.
  r.redis.Cli({"LPUSH", "restQueue", Job("BTC-USDT", "15m")});
  ASSERT_TRUE(WaitStored("BTC-USDT", "15m")) << r.daemon->Stdout();
  const auto normal = DataKeys(r.redis);
  ExpectSameStore(normal, NormalStore("BTC-USDT", "15m"));
  r.redis.Cli({"FLUSHALL"});
  const size_t before = r.exchange.RequestsTo(kCandles).size();

  // 200 malformed entries in one push, the good job behind them: the
  // consumer meets them back to back.
  std::vector<std::string> push = {"LPUSH", "restQueue"};
  for (const auto& d : decoding) push.push_back(d.entry);
  for (const auto& [entry, id] : traps) push.push_back(entry);
  for (auto& e : Junk(200 - decoding.size() - traps.size())) push.push_back(std::move(e));
  ASSERT_EQ(push.size(), 202u);
  push.push_back(Job("BTC-USDT", "15m"));
  r.redis.Cli(push);

  ASSERT_TRUE(WaitStored("BTC-USDT", "15m", 30s)) << "the queue is stuck at: " << [&] {
    std::string list = r.redis.Cli({"LRANGE", "restQueue|processing|bad-input", "0", "-1"});
    return list.substr(0, 300) + (list.size() > 300 ? "... (" + std::to_string(list.size()) + " bytes)" : "");
  }();
  EXPECT_TRUE(r.daemon->Running());
  // Exactly what the normal run stored, and nothing else anywhere.
  ExpectSameStore(DataKeys(r.redis), normal);

  // What each decodable entry asked for; no trap was decoded.
  auto requests = r.exchange.RequestsTo(kCandles);
  requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
  for (const auto& d : decoding) {
    size_t asked = 0;
    for (const auto& req : requests) {
      if (req.params.count("instId") == 0 || req.params.at("instId") != d.query.at("instId")) continue;
      ++asked;
      EXPECT_EQ(req.params, d.query) << d.entry;
    }
    EXPECT_EQ(asked, 1u) << d.entry;
  }
  for (const auto& req : requests) {
    for (const auto& [entry, id] : traps)
      EXPECT_NE(req.params.count("instId") ? req.params.at("instId") : "", id) << "not JSON, yet decoded: " << entry;
  }

  // Every line is one the system prints, and control bytes of an entry are
  // shown escaped, never as the line breaks or terminal codes they are.
  std::string out = r.daemon->Stdout();
  for (const std::string& line : testsupport::Lines(out)) {
    const std::string shown = Visible(line);
    EXPECT_TRUE(IsSystemLine(line)) << "not a line of the system: " << shown;
    // The dump's own lines start with tabs; nothing else is a control byte.
    const size_t text = std::min(line.find_first_not_of('\t'), line.size());
    for (size_t i = text; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c == 0x7f) {
        ADD_FAILURE() << "raw control byte " << int(c) << " in: " << shown;
        break;
      }
    }
    if (line.find("FORGED-") != std::string::npos) {
      EXPECT_TRUE(ShowsEntryText(line)) << "an entry's text forged a line: " << shown;
    }
  }
  EXPECT_NE(out.find("before:  CTL-USDT\\r\\n\\t\\x00\\x1b\\x7f|x\n"), std::string::npos);
  EXPECT_NE(out.find("restQueue: CTL-USDT\\r\\n\\t\\x00\\x1b\\x7f|x 15m \n"), std::string::npos);
  EXPECT_NE(out.find("before:  CRLF-USDT\\r\\nsetToKey: candle15m|FORGED-1|ts:1 ts:  price:  1 from: rest\n"),
            std::string::npos);
  EXPECT_NE(out.find("restQueue: LF-USDT 15m\\nstopped: jobs finished: 0 jobs put back: 0 records unposted: 0 FORGED-2 \n"),
            std::string::npos);
}

TEST_F(QueueRoad, CollectorErrorStatuses) {
  Rig& r = *rig_;
  auto postsTo = [&](const std::string& bar) {
    std::vector<testsupport::CollectorPost> out;
    for (auto& p : r.collector.Posts())
      if (p.path == "/brisol.log.candle." + bar) out.push_back(p);
    return out;
  };
  const std::string url = "requested, response: http://" + r.collector.Address() + "/brisol.log.candle.";

  // 404 and 413 are answers, not failures: each record is posted once.
  struct Refusal { int status; std::string bar; };
  for (const Refusal& f : {Refusal{404, "1H"}, Refusal{413, "2H"}}) {
    SCOPED_TRACE(f.status);
    r.collector.SetMode(FakeCollector::Mode::ErrorStatus, {}, f.status);
    r.redis.Cli({"LPUSH", "restQueue", Job("ETH-USDT", f.bar)});
    ASSERT_TRUE(WaitStored("ETH-USDT", f.bar)) << r.daemon->Stdout();
    ExpectSameStore(r.redis.Keys("candle" + f.bar + "|ETH-USDT|*"), NormalStore("ETH-USDT", f.bar));
    ASSERT_TRUE(Eventually([&] { return postsTo(f.bar).size() >= 3; }, 20s));
    ASSERT_TRUE(r.daemon->WaitFor(Has(url + f.bar + " ", 3), 20s));
    for (const std::string& line : testsupport::Lines(r.daemon->Stdout()))
      if (line.rfind(url + f.bar + " ", 0) == 0) {
        EXPECT_NE(line.find(" " + std::to_string(f.status) + " HTTP/1.1 "), std::string::npos) << line;
      }
  }

  // 500 is retried until the collector takes the records.
  r.collector.SetMode(FakeCollector::Mode::ErrorStatus, {}, 500);
  r.redis.Cli({"LPUSH", "restQueue", Job("ETH-USDT", "4H")});
  ASSERT_TRUE(WaitStored("ETH-USDT", "4H")) << r.daemon->Stdout();
  ASSERT_TRUE(Eventually([&] { return postsTo("4H").size() >= 6; }, 30s)) << "every record tried again";
  std::set<std::string> refused;
  for (auto& p : postsTo("4H")) refused.insert(p.body);
  EXPECT_EQ(refused.size(), 3u);
  r.collector.SetMode(FakeCollector::Mode::Normal);
  ASSERT_TRUE(Eventually(
      [&] {
        std::set<std::string> taken;
        for (auto& p : postsTo("4H"))
          if (p.status == 201) taken.insert(p.body);
        return taken == refused;
      },
      60s))
      << r.daemon->Stdout().substr(0, 20000);
  EXPECT_NE(r.daemon->Stdout().find(" 500 HTTP/1.1 "), std::string::npos);

  // By now the first refusals had time for a retry too, and got none.
  EXPECT_EQ(postsTo("1H").size(), 3u);
  EXPECT_EQ(postsTo("2H").size(), 3u);
  EXPECT_TRUE(r.daemon->Running());
}

TEST_F(QueueRoad, RedisOutOfMemoryThenBack) {
  Rig& r = *rig_;
  struct Restore {
    RedisServer& redis;
    ~Restore() { redis.Cli({"CONFIG", "SET", "maxmemory", "0"}); }
  } restore{r.redis};

  // Job A is fetched when memory runs out; job B waits in the queue.
  r.exchange.SetMode(testsupport::ExchangeMode::Hang, kCandles);
  const size_t asked = r.exchange.RequestsTo(kCandles).size();
  r.redis.Cli({"LPUSH", "restQueue", Job("SOL-USDT", "15m")});
  ASSERT_TRUE(r.exchange.WaitForRequests(kCandles, asked + 1, 20s));
  r.redis.Cli({"LPUSH", "restQueue", Job("XRP-USDT", "15m")});
  ASSERT_EQ(r.redis.Cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(r.redis.Cli({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  ASSERT_EQ(r.redis.Cli({"SET", "probe", "1"}).rfind("ERR OOM ", 0), 0u) << "writes are refused";
  const size_t outBefore = r.daemon->Stdout().size();
  r.exchange.SetMode(testsupport::ExchangeMode::Normal, kCandles);

  // The page has met the refusal: its store waits to try again, or (once
  // the job is done with) the next take is refused as well.
  ASSERT_TRUE(r.daemon->WaitFor(
      [&](const std::string& o) {
        std::string now = o.substr(std::min(outBefore, o.size()));
        return now.find("store retry in: ") != std::string::npos || now.find("brpop err: OOM ") != std::string::npos;
      },
      30s))
      << r.daemon->Stdout().substr(outBefore);
  EXPECT_NE(r.daemon->Stdout().find(" OOM command not allowed when used memory > 'maxmemory'.\n", outBefore),
            std::string::npos)
      << "a line says why";
  EXPECT_TRUE(r.redis.Keys("candle15m|SOL-USDT|*").empty()) << "nothing half stored";
  EXPECT_TRUE(r.redis.Keys("candle15m|XRP-USDT|*").empty());
  EXPECT_EQ(r.redis.Cli({"LRANGE", "restQueue", "0", "-1"}), Job("XRP-USDT", "15m"));

  ASSERT_EQ(r.redis.Cli({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  ASSERT_TRUE(WaitStored("XRP-USDT", "15m", 60s)) << r.daemon->Stdout().substr(outBefore);
  ExpectSameStore(r.redis.Keys("candle15m|XRP-USDT|*"), NormalStore("XRP-USDT", "15m"));
  // The job whose store met the refusal is not lost either.
  EXPECT_TRUE(Eventually([&] { return r.redis.Keys("candle15m|SOL-USDT|*").size() == 7; }, 30s))
      << "SOL-USDT was given up while Redis refused writes:\n" << r.daemon->Stdout().substr(outBefore, 3000);
  ExpectSameStore(r.redis.Keys("candle15m|SOL-USDT|*"), NormalStore("SOL-USDT", "15m"));
  EXPECT_EQ(r.redis.Cli({"LLEN", "restQueue|processing|bad-input"}), "0");
  EXPECT_TRUE(r.daemon->Running());
}

// ---------------------------------------------------------------------------
// Redis refusing the daemon from the start; both cases take up the waiting
// job once the refusal is gone.

TEST(DaemonBadInput, WrongRedisPasswordThenAccepted) {
  const std::string serverPassword = "server-side-password-4d1f";
  const std::string daemonPassword = "daemon-side-password-9b2e";
  RedisServer redis(serverPassword);
  FakeExchange exchange;
  FakeCollector collector;
  TempDir dir;
  dir.Write("configs/basicConfig.json", ConfigFile(exchange, "", daemonPassword));
  WatchList(redis, kWatch);
  redis.Cli({"LPUSH", "restQueue", Job("BTC-USDT", "15m")});
  Daemon d(dir.path(), {{"REDIS_URL", redis.address()}, {"ZARVIK_FluentBitUrl", collector.Address()}, {"TZ", "UTC"}});

  const std::string refused = "WRONGPASS invalid username-password pair or user is disabled.";
  ASSERT_TRUE(d.WaitFor(
      [&](const std::string& o) {
        return CountOf(o, "start LoopAllCoinsList:") == 10 && CountOf(o, "brpop err: " + refused) >= 1 &&
               CountOf(o, "curList: ") >= 1;
      },
      30s))
      << d.Stdout();
  std::string out = d.Stdout();
  EXPECT_EQ(CountOf(out, "redis状态不可用: " + redis.address() + " 0 " + refused + "\n"), 11u);
  EXPECT_EQ(CountOf(out, "init redis client err:  " + refused + "\n"), 11u);
  EXPECT_NE(out.find("zrevrange err: " + refused + "\ncurList:  []\n"), std::string::npos);
  EXPECT_EQ(redis.Keys().size(), 2u) << "the watch list and the waiting job only";

  ASSERT_EQ(redis.Cli({"ACL", "SETUSER", "default", ">" + daemonPassword}), "OK");
  ASSERT_TRUE(Eventually([&] { return redis.Keys("candle*").size() == 7; }, 60s)) << d.Stdout();
  ExpectSameStore(redis.Keys("candle*"), NormalStore("BTC-USDT", "15m"));
  EXPECT_TRUE(d.Running());
  for (const std::string& text : {d.Stdout(), d.Stderr()}) {
    EXPECT_EQ(text.find(serverPassword), std::string::npos);
    EXPECT_EQ(text.find(daemonPassword), std::string::npos);
  }
}

TEST(DaemonBadInput, ReadOnlyReplicaThenPromoted) {
  RedisServer master;
  RedisServer replica({.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(master.port())}});
  FakeExchange exchange;
  FakeCollector collector;
  TempDir dir;
  dir.Write("configs/basicConfig.json", ConfigFile(exchange));
  WatchList(master, kWatch);
  master.Cli({"LPUSH", "restQueue", Job("BTC-USDT", "15m")});
  ASSERT_TRUE(Eventually([&] { return replica.Cli({"LLEN", "restQueue"}) == "1"; }, 20s)) << "replicated";
  const auto replicated = replica.Keys();

  Daemon d(dir.path(), {{"REDIS_URL", replica.address()},
                        {"ZARVIK_FluentBitUrl", collector.Address()},
                        {"COLLECTOR_INSTANCE", "ro"},
                        {"TZ", "UTC"}});
  const std::string refused = "READONLY You can't write against a read only replica.";
  ASSERT_TRUE(d.WaitFor(
      [&](const std::string& o) {
        return CountOf(o, "start LoopAllCoinsList:") == 10 && CountOf(o, "brpop err: " + refused) >= 1 &&
               CountOf(o, "curList: ") >= 1;
      },
      30s))
      << d.Stdout();
  std::string out = d.Stdout();
  EXPECT_EQ(CountOf(out, "redis状态不可用:"), 0u) << "a replica answers PING";
  EXPECT_NE(out.find("curList:  [BTC-USDT ETH-USDT SOL-USDT XRP-USDT DOGE-USDT]\n"), std::string::npos);
  EXPECT_EQ(replica.Keys(), replicated) << "nothing written";

  ASSERT_EQ(replica.Cli({"REPLICAOF", "NO", "ONE"}), "OK");
  ASSERT_TRUE(Eventually([&] { return replica.Keys("candle*").size() == 7; }, 60s)) << d.Stdout();
  ExpectSameStore(replica.Keys("candle*"), NormalStore("BTC-USDT", "15m"));
  EXPECT_TRUE(Eventually([&] { return replica.Cli({"LLEN", "restQueue"}) == "0"; }, 10s));
  EXPECT_EQ(replica.Cli({"LLEN", "restQueue|processing|ro"}), "0");
  EXPECT_TRUE(master.Keys("candle*").empty());
  EXPECT_TRUE(d.Running());
}

}  // namespace
