#pragma once
// What the tests of the daemon fed bad input share: the configuration and
// the jobs they start it with, the store a normal page leaves, and the one
// daemon the queue cases run against (one per test executable).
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

namespace testsupport::badinput {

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

constexpr const char* kCandles = FakeExchange::kCandlesPath;
constexpr const char* kTickers = "/api/v5/market/tickers";
constexpr const char* kChannel = "tickerInfo|publish";
inline const std::vector<std::string> kWatch = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT", "DOGE-USDT"};

// A configuration file of one environment (the empty name).
inline std::string ConfigFile(const FakeExchange& exchange, const std::string& redisUrl = "",
                       const std::string& redisPassword = "") {
  const auto& o = exchange.options();
  return testsupport::SettingsFor("", exchange.BaseUrl(), o.apiKey, o.secretKey, o.passphrase, redisUrl,
                                  redisPassword);
}

// A job as the scan loops write it.
inline std::string Job(const std::string& instId, const std::string& bar) {
  return R"({"InstId":")" + instId + R"(","Bar":")" + bar +
         R"(","After":0,"Before":0,"Limit":"","Duration":0,"WithWs":false})";
}

inline void WatchList(RedisServer& redis, const std::vector<std::string>& members, int db = 0) {
  for (size_t i = 0; i < members.size(); ++i)
    redis.Cli({"ZADD", "tickersList|sortedSet", std::to_string(i + 1), members[i]}, db);
}

inline std::function<bool(const std::string&)> Has(const std::string& text, size_t times = 1) {
  return [text, times](const std::string& out) { return CountOf(out, text) >= times; };
}

// What a normal store of one page leaves: the candle keys with the page's
// rows, their refer keys, and the index, each key living as long as its bar
// asks (trunc(100 * sqrt(minutes)) minutes).
inline std::map<std::string, StoredKey> NormalStore(const std::string& instId, const std::string& bar, int rows = 3) {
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
inline std::map<std::string, StoredKey> DataKeys(testsupport::RedisServer& redis) {
  auto keys = redis.Keys();
  std::erase_if(keys, [](const auto& kv) { return kv.first.rfind("collector|", 0) == 0; });
  return keys;
}

// Lifetimes run down between the store and the read; the rest must match.
inline void ExpectSameStore(const std::map<std::string, StoredKey>& got, const std::map<std::string, StoredKey>& want) {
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

inline std::string Envelope(const std::string& data) { return R"({"code":"0","msg":"","data":)" + data + "}"; }

// ---------------------------------------------------------------------------
// One daemon for the queue cases: a malformed backlog, a refusing collector,
// a Redis out of memory. It takes one job at a time, so a job pushed behind
// another waits in Redis, and what it asks the exchange is in order.

// The exchange lists only these; a malformed entry that decoded to one of
// the traps would be stored, which is the fault to catch.
inline const std::set<std::string> kListed = {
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

  static inline Rig* rig_ = nullptr;
};

}  // namespace testsupport::badinput
