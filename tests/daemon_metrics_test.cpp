// The opt-in metrics endpoint of the built daemon, scraped during and after
// a candle road, against what Redis holds and the collector double received.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/metrics_server.h"
#include "core/metrics.h"
#include "platform/build_info.h"
#include "platform/redis.h"
#include "support/audit_fixture.h"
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

// The parsed scrape of the endpoint on port, or empty when it does not answer.
std::map<std::string, double> Scrape(int port) {
  httplib::Client scraper("127.0.0.1", port);
  scraper.set_connection_timeout(2);
  scraper.set_read_timeout(5);
  auto res = scraper.Get("/metrics");
  if (!res || res->status != 200) return {};
  return ParseScrape(res->body);
}

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

const std::string kJob = R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"3"})";
constexpr const char* kTickersPath = "/api/v5/market/tickers";

// What the road of the four jobs leaves counted: one retried after a rate
// limit, 12 candles stored and posted.
void ExpectRoadCounts(std::map<std::string, double>& m, size_t candleKeys,
                      const testsupport::FakeCollector& collector) {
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
  EXPECT_EQ(m[R"(collector_ticker_polls_total{outcome="failed"})"], 0);
}

// The times, the build and the daemon's own process figures of a run
// started at `started`.
void ExpectProcessFigures(std::map<std::string, double>& m, double started, const std::string& body) {
  // Unix times of this run: both have happened.
  const double scraped = Now();
  for (const char* stamp :
       {"collector_redis_last_answer_timestamp_seconds", "collector_consumer_last_round_timestamp_seconds"}) {
    EXPECT_GE(m[stamp], started - 1) << stamp;
    EXPECT_LE(m[stamp], scraped + 1) << stamp;
  }
  const std::string build = "collector_build_info{version=\"" + std::string(platform::BuildVersion()) +
                            "\",commit=\"" + std::string(platform::BuildCommit()) + "\"}";
  EXPECT_EQ(m.count(build), 1u) << build << "\n" << body;
  EXPECT_EQ(m[build], 1);
  EXPECT_NE(platform::BuildCommit(), "") << "a commit, or unknown outside a checkout";
  // The daemon's own figures, not this test process's: it started after
  // `started` and holds its Redis, exchange and collector connections.
#ifndef COLLECTOR_EMULATED
  // Under the emulator /proc/self/stat is the emulator's sketch, with
  // memory and CPU left at 0.
  EXPECT_GT(m["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(m["process_cpu_seconds_total"], 0);
#endif
  EXPECT_GE(m["process_open_fds"], 6);
  EXPECT_GE(m["process_start_time_seconds"], started - 2) << "btime is whole seconds";
  EXPECT_LE(m["process_start_time_seconds"], scraped + 1);
}

// Candles of three rows for every request, but a rate limit for the first
// one of instId.
void RateLimitOnce(FakeExchange& exchange, const std::string& instId, std::atomic<int>& limited) {
  exchange.SetHandler(FakeExchange::kCandlesPath, [&limited, instId](const testsupport::ExchangeRequest& r) {
    testsupport::ExchangeAnswer a;
    if (r.params.at("instId") == instId && limited++ == 0) {
      a.status = 429;
      a.body = R"({"code":"50011","msg":"Too Many Requests","data":[]})";
    } else {
      a.body = FakeExchange::CandlesBodyFor(r.params.at("instId"), r.params.at("bar"), 3);
    }
    return a;
  });
}

// Scrapes while the road runs, until `posts` have come (20 s at most):
// every answer parses whole. How many answered.
int ScrapesUntilPosted(httplib::Client& scraper, const testsupport::FakeCollector& collector, size_t posts) {
  int scrapes = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (collector.Posts().size() < posts && std::chrono::steady_clock::now() < deadline) {
    if (auto res = scraper.Get("/metrics"); res && res->status == 200) {
      ++scrapes;
      EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
      ParseScrape(res->body);
    }
    std::this_thread::sleep_for(50ms);  // the pace of the scrapes, not a wait for an outcome
  }
  return scrapes;
}

TEST(DaemonMetrics, ScrapesCountWhatWasStoredAndPosted) {
  testsupport::RedisServer redis;
  FakeExchange exchange;
  // One instrument is rate limited once: a retried job and a 50011 request.
  std::atomic<int> limited{0};
  RateLimitOnce(exchange, "SOL-USDT", limited);
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  const auto& keys = exchange.options();
  dir.Write("configs/basicConfig.json",
            testsupport::SettingsFor("", exchange.BaseUrl(), keys.apiKey, keys.secretKey, keys.passphrase));
  const double started = Now();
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

  int scrapes = ScrapesUntilPosted(scraper, collector, 12);
  ASSERT_TRUE(collector.WaitForPosts(12, 10s)) << d.Stdout();
  EXPECT_GT(scrapes, 0) << "the endpoint answered during the road";
  // The last job leaves the processing list after its page is stored.
  EXPECT_TRUE(testsupport::Eventually([&] { return redis.Cli({"LLEN", "restQueue|processing|metrics"}) == "0"; }, 10s));
  EXPECT_TRUE(testsupport::Eventually([&] { return Scrape(port)[R"(collector_ticker_polls_total{outcome="ok"})"] == 1; }, 20s))
      << d.Stdout();

  auto res = scraper.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto m = ParseScrape(res->body);
  size_t candleKeys = 0;
  for (const auto& [key, stored] : redis.Keys("candle15m|*|ts:*")) candleKeys += key.find("|refer") == std::string::npos;
  ASSERT_EQ(candleKeys, 12u);
  ExpectRoadCounts(m, candleKeys, collector);
  ExpectProcessFigures(m, started, res->body);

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

// An empty setting is the same as none: no endpoint, and the daemon runs.
TEST(DaemonMetrics, AnEmptyAddressIsOff) {
  testsupport::RedisServer redis;
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"COLLECTOR_METRICS_ADDR", ""}});
  redis.Cli({"LPUSH", "restQueue", kJob});
  EXPECT_TRUE(collector.WaitForPosts(3, 20s)) << d.Stdout();
  std::string out;
  for (const std::string& line : testsupport::Lines(d.Stdout())) {
    if (line.rfind("settings: ", 0) == 0) EXPECT_NE(line.find(" metrics: off"), std::string::npos) << line;
    else out += line + "\n";
  }
  EXPECT_EQ(out.find("metrics"), std::string::npos) << "no line of an endpoint";
}

// A daemon started with an address it cannot serve.
struct Refused {
  std::optional<int> status;
  std::string out;
};

// Starts a daemon on redis (a job waiting there) with the metrics address,
// and checks that it took nothing before it exited.
Refused StartRefused(testsupport::RedisServer& redis, const std::string& address) {
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  const auto& keys = exchange.options();
  dir.Write("configs/basicConfig.json",
            testsupport::SettingsFor("", exchange.BaseUrl(), keys.apiKey, keys.secretKey, keys.passphrase));
  redis.Cli({"DEL", "restQueue"});
  redis.Cli({"LPUSH", "restQueue", kJob});
  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"COLLECTOR_METRICS_ADDR", address},
                                     {"COLLECTOR_INSTANCE", "refused"}});
  Refused r{d.WaitExit(30s), ""};
  r.out = d.Stdout();
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue"}), "1") << address << ": the job is still waiting";
  EXPECT_EQ(redis.Cli({"EXISTS", "restQueue|processing|refused"}), "0") << address;
  EXPECT_TRUE(exchange.RequestsTo(kTickersPath).empty()) << address << ": no ticker poll";
  EXPECT_TRUE(collector.Posts().empty()) << address;
  return r;
}

// The last line of out, without its line feed.
std::string LastLine(const std::string& out) {
  auto lines = testsupport::Lines(out);
  return lines.empty() ? "" : lines.back();
}

// The operator asked for the endpoint: an address that does not read or
// cannot be bound is one line and exit status 2, before any task starts.
TEST(DaemonMetrics, AnAddressThatCannotBeServedEndsTheStart) {
  testsupport::RedisServer redis;
  struct Case {
    std::string address, line;
  };
  std::vector<Case> cases = {
      {":9464", "metrics address not valid: :9464 (no host)"},
      {"9464", "metrics address not valid: 9464 (not host:port)"},
      {"127.0.0.1:", "metrics address not valid: 127.0.0.1: (no port)"},
      {"127.0.0.1:notaport", "metrics address not valid: 127.0.0.1:notaport (port not a number)"},
      {"127.0.0.1:0", "metrics address not valid: 127.0.0.1:0 (port out of range)"},
      {"127.0.0.1:65536", "metrics address not valid: 127.0.0.1:65536 (port out of range)"},
      {"::1:9464", "metrics address not valid: ::1:9464 (an IPv6 address goes in brackets)"},
      {"[::1:9464", "metrics address not valid: [::1:9464 (no closing bracket)"},
  };
  // An address of no interface here (TEST-NET-1), unless the host lets
  // sockets bind to any address.
  std::ifstream nonlocal("/proc/sys/net/ipv4/ip_nonlocal_bind");
  int anyAddress = 0;
  if (!(nonlocal >> anyAddress) || anyAddress == 0)
    cases.push_back({"192.0.2.1:9464", "metrics listen failed: 192.0.2.1:9464 (Cannot assign requested address)"});
  for (const Case& c : cases) {
    Refused r = StartRefused(redis, c.address);
    EXPECT_EQ(r.status, 2) << c.address << "\n" << r.out;
    EXPECT_EQ(LastLine(r.out), c.line) << r.out;
    EXPECT_EQ(testsupport::CountOf(r.out, "metrics"), 1u) << r.out;
    EXPECT_EQ(r.out.find("stopped:"), std::string::npos) << r.out;
  }
}

// The port is this daemon's alone: a second daemon given the same address
// does not share it (scrapes would reach either) but stops at the start.
TEST(DaemonMetrics, ASecondDaemonOnTheSamePortEndsItsStart) {
  testsupport::RedisServer redis, otherRedis;
  FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  int port = testsupport::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testsupport::Daemon first(dir.path(), {{"REDIS_URL", redis.address()},
                                         {"ZARVIK_FluentBitUrl", collector.Address()},
                                         {"COLLECTOR_METRICS_ADDR", address}});
  ASSERT_TRUE(testsupport::Eventually([&] { return !Scrape(port).empty(); }, 20s)) << first.Stdout();

  Refused r = StartRefused(otherRedis, address);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(LastLine(r.out), "metrics listen failed: " + address + " (Address already in use)") << r.out;
  EXPECT_FALSE(Scrape(port).empty()) << "the first still serves";
  EXPECT_TRUE(first.Running());
}

// promtool, the Prometheus project's own checker, finds nothing to lint in
// the text; run where Debian's prometheus package is installed.
TEST(MetricsText, PromtoolFindsNothingToLint) {
  std::string promtool;
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':') && promtool.empty();) {
    if (!dir.empty() && access((dir + "/promtool").c_str(), X_OK) == 0) promtool = dir + "/promtool";
  }
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  // With an audit document, so that its families are linted too.
  const std::string doc = testsupport::AuditJson("a", 1'767'000'000'000, 60, true, testsupport::WorkingDaySeries(1'767'000'000'000));
  std::string text = app::MetricsText(
      app::MetricsSources{[] { return core::PostDispatcher::Counters{}; },
                          [] { return std::pair<long long, bool>{0, true}; }, [doc] { return app::AuditRead{doc, {}}; },
                          [] { return app::CollectorState{}; }},
      std::chrono::steady_clock::now());
  testsupport::TempDir dir;
  dir.Write("metrics.txt", text);
  std::string command = "'" + promtool + "' check metrics < '" + dir.path() + "/metrics.txt' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << text;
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
