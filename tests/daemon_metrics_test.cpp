// The opt-in metrics endpoint of the built daemon, scraped during and after
// a candle road, against what Redis holds and the collector double received.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <set>
#include <cmath>
#include <sstream>
#include <thread>

#include "app/metrics_server.h"
#include "core/metrics.h"
#include "platform/redis.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::FakeExchange;

namespace {

bool IsName(std::string_view s) {
  return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
}

// Sample lines by name with labels ("collector_jobs_total{event=\"taken\"}").
// Fails the test on a line that is neither a comment nor a sample, or on a
// family whose samples come before its TYPE line.
std::map<std::string, double> ParseScrape(const std::string& text) {
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_TRUE(IsName(name) && (type == "counter" || type == "gauge" || type == "histogram")) << line;
      typed.insert(name);
      continue;
    }
    size_t space = line.rfind(' ');
    std::string key = line.substr(0, space == std::string::npos ? 0 : space);
    std::string name = key.substr(0, key.find('{'));
    std::string labels = key.substr(name.size());
    bool labelsOk = labels.empty() || (labels.front() == '{' && labels.back() == '}' && labels.find("=\"") != std::string::npos &&
                                       labels[labels.size() - 2] == '"');
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    size_t used = 0;
    double number = 0;
    try {
      number = value == "+Inf" ? HUGE_VAL : std::stod(value, &used);
      if (value == "+Inf") used = value.size();
    } catch (const std::exception&) {
      used = 0;
    }
    if (!IsName(name) || !labelsOk || value.empty() || used != value.size()) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string_view sv(suffix);
      if (family.size() > sv.size() && family.compare(family.size() - sv.size(), sv.size(), sv) == 0) {
        if (typed.count(family.substr(0, family.size() - sv.size()))) family.resize(family.size() - sv.size());
      }
    }
    EXPECT_TRUE(typed.count(family)) << "no TYPE before " << line;
    samples[key] = number;
  }
  return samples;
}

TEST(DaemonMetrics, ScrapesCountWhatWasStoredAndPosted) {
  testsupport::RedisServer redis;
  FakeExchange exchange;
  // One instrument is rate limited once: a retried job and a 50011 request.
  std::atomic<int> limited{0};
  exchange.SetHandler(FakeExchange::kCandlesPath, [&](const testsupport::ExchangeRequest& r) {
    testsupport::ExchangeAnswer a;
    if (r.params.at("instId") == "SOL-USDT" && limited++ == 0) {
      a.status = 429;
      a.body = R"({"code":"50011","msg":"Too Many Requests","data":[]})";
    } else {
      a.body = FakeExchange::CandlesBodyFor(r.params.at("instId"), r.params.at("bar"), 3);
    }
    return a;
  });
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  const std::vector<std::string> instruments = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT"};
  for (const auto& inst : instruments)
    redis.Cli({"LPUSH", "restQueue", R"({"InstId":")" + inst + R"(","Bar":"15m","Limit":"3"})"});

  int port = testsupport::FreePort();
  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"COLLECTOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)},
                                     {"COLLECTOR_INSTANCE", "metrics"},
                                     {"TZ", "UTC"}});
  httplib::Client scraper("127.0.0.1", port);
  scraper.set_connection_timeout(2);
  scraper.set_read_timeout(5);

  // Scraped while the road runs: every answer parses whole.
  int scrapes = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (collector.Posts().size() < 12 && std::chrono::steady_clock::now() < deadline) {
    if (auto res = scraper.Get("/metrics"); res && res->status == 200) {
      ++scrapes;
      EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
      ParseScrape(res->body);
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(collector.WaitForPosts(12, 10s)) << d.Stdout();
  EXPECT_GT(scrapes, 0) << "the endpoint answered during the road";
  // The last job leaves the processing list after its page is stored.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (redis.Cli({"LLEN", "restQueue|processing|metrics"}) != "0" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  auto res = scraper.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto m = ParseScrape(res->body);
  size_t candleKeys = 0;
  for (const auto& [key, stored] : redis.Keys("candle15m|*|ts:*")) candleKeys += key.find("|refer") == std::string::npos;
  ASSERT_EQ(candleKeys, 12u);
  EXPECT_EQ(m["collector_jobs_total{event=\"taken\"}"], 4);
  EXPECT_EQ(m["collector_jobs_total{event=\"finished\"}"], 4);
  EXPECT_EQ(m["collector_jobs_total{event=\"retried\"}"], 1);
  EXPECT_EQ(m["collector_jobs_total{event=\"given_up\"}"], 0);
  EXPECT_EQ(m["collector_candle_requests_total{outcome=\"ok\"}"], 4);
  EXPECT_EQ(m["collector_candle_requests_total{outcome=\"rate_limited\"}"], 1);
  EXPECT_EQ(m["collector_candle_request_seconds_count"], 5);
  EXPECT_EQ(m["collector_candle_request_seconds_bucket{le=\"+Inf\"}"], 5);
  EXPECT_EQ(m.count("collector_candle_request_seconds_bucket{le=\"0.005\"}"), 1u) << "bounds in their shortest form";
  EXPECT_EQ(m["collector_candles_total{outcome=\"stored\"}"], static_cast<double>(candleKeys));
  EXPECT_EQ(m["collector_candles_total{outcome=\"rejected\"}"], 0);
  size_t candlePosts = 0;
  for (const auto& p : collector.Posts()) candlePosts += p.path.rfind("/brisol.log.candle.", 0) == 0;
  EXPECT_EQ(candlePosts, 12u);
  EXPECT_EQ(m["collector_posts_total{outcome=\"sent\"}"], static_cast<double>(collector.Posts().size()));
  EXPECT_EQ(m["collector_posts_total{outcome=\"dropped\"}"], 0);
  EXPECT_EQ(m["collector_processing_list_length"], 0);
  EXPECT_EQ(m["collector_fetches_in_flight"], 0);
  EXPECT_EQ(m["collector_post_queue_records"], 0);
  EXPECT_GE(m["collector_ticker_polls_total"], 1);
  EXPECT_GE(m["collector_redis_last_answer_seconds"], 0);
  EXPECT_LT(m["collector_redis_last_answer_seconds"], 60);

  auto health = scraper.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  // Beyond the start's settings line, which names the address.
  std::string out;
  for (const std::string& line : testsupport::Lines(d.Stdout()))
    if (line.rfind("settings: ", 0) != 0) out += line + "\n";
  EXPECT_EQ(out.find("metrics"), std::string::npos) << "serving prints nothing";
}

TEST(DaemonMetrics, NothingListensWithoutTheSettingAndABadAddressIsOneLine) {
  testsupport::RedisServer redis;
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"COLLECTOR_METRICS_ADDR", "no-port-here"}});
  ASSERT_TRUE(d.WaitFor([](const std::string& o) { return o.find("metrics address not valid: no-port-here") != std::string::npos; }, 20s))
      << d.Stdout();
  // The daemon goes on without the endpoint.
  redis.Cli({"LPUSH", "restQueue", R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"3"})"});
  EXPECT_TRUE(collector.WaitForPosts(3, 20s)) << d.Stdout();
}

// Health follows the time since Redis last answered and since the consumer
// went round; the reasons are one line each.
TEST(MetricsHealth, RedisSilenceAndAStalledConsumerAreReasons) {
  testsupport::RedisServer redis;
  platform::RedisClient cli(redis.address(), "", 0);
  ASSERT_FALSE(cli.Ping().second);
  auto now = std::chrono::steady_clock::now();
  core::TheMetrics().consumerLastRoundNanos.Set(now.time_since_epoch().count());
  EXPECT_EQ(app::Unhealthy(now + 10s), "");
  EXPECT_EQ(app::Unhealthy(now + 3min).rfind("redis has not answered for 18", 0), 0u) << app::Unhealthy(now + 3min);
  ASSERT_FALSE(cli.Ping().second);
  core::TheMetrics().consumerLastRoundNanos.Set((now - 5min).time_since_epoch().count());
  EXPECT_EQ(app::Unhealthy(now).rfind("the consumer has not gone round for 3", 0), 0u) << app::Unhealthy(now);
}

}  // namespace
