#include "app/metrics_server.h"

#include <httplib.h>

#include <algorithm>

#include "core/metrics.h"
#include "platform/metrics.h"
#include "platform/redis.h"
#include "platform/task.h"
#include "platform/text.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
using platform::AppendMetricHead;
using platform::AppendSample;

constexpr auto kRedisSilence = std::chrono::minutes(1);
constexpr auto kConsumerSilence = std::chrono::minutes(2);

// Seconds from a steady-clock reading kept as nanoseconds (0: never) to now;
// negative for never.
double SecondsSince(int64_t nanos, Clock::time_point now) {
  if (nanos == 0) return -1;
  // A reading taken after `now` counts as just now.
  return std::max(0.0, std::chrono::duration<double>(now - Clock::time_point(Clock::duration(nanos))).count());
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::initializer_list<std::pair<std::string_view, double>> samples) {
  AppendMetricHead(out, name, type, help);
  for (const auto& [labels, value] : samples) AppendSample(out, name, labels, value);
}

double D(uint64_t v) { return static_cast<double>(v); }

}  // namespace

std::string MetricsText(const MetricsSources& sources, Clock::time_point now) {
  const core::Metrics& m = core::TheMetrics();
  const platform::RedisStats& redis = platform::TheRedisStats();
  std::string out;
  Family(out, "collector_jobs_total", "counter", "Jobs from restQueue, by what became of them.",
         {{R"(event="taken")", D(m.jobsTaken.Value())},
          {R"(event="finished")", D(m.jobsFinished.Value())},
          {R"(event="retried")", D(m.jobsRetried.Value())},
          {R"(event="given_up")", D(m.jobsGivenUp.Value())},
          {R"(event="put_back")", D(m.jobsPutBack.Value())}});
  Family(out, "collector_candle_requests_total", "counter", "Candle requests to the exchange, by outcome.",
         {{R"(outcome="ok")", D(m.requestsOk.Value())},
          {R"(outcome="rate_limited")", D(m.requestsRateLimited.Value())},
          {R"(outcome="other_code")", D(m.requestsOtherCode.Value())},
          {R"(outcome="transport")", D(m.requestsTransport.Value())},
          {R"(outcome="timeout")", D(m.requestsTimeout.Value())}});
  AppendMetricHead(out, "collector_candle_request_seconds", "histogram", "Time of a candle request.");
  m.requestSeconds.AppendText(out, "collector_candle_request_seconds");
  Family(out, "collector_candles_total", "counter", "Candle rows of fetched pages, by what became of them.",
         {{R"(outcome="stored")", D(m.candlesStored.Value())},
          {R"(outcome="rejected")", D(m.candlesRejected.Value())},
          {R"(outcome="passed_over")", D(m.candlesPassedOver.Value())}});
  Family(out, "collector_ticker_polls_total", "counter", "Ticker polls made.", {{"", D(m.tickerPolls.Value())}});
  Family(out, "collector_tickers_published_total", "counter", "Tickers published on the ticker channel.",
         {{"", D(m.tickersPublished.Value())}});
  core::PostDispatcher::Counters posts = sources.posts ? sources.posts() : core::PostDispatcher::Counters{};
  Family(out, "collector_posts_total", "counter", "Posts to the log collector, by outcome.",
         {{R"(outcome="sent")", D(posts.delivered)},
          {R"(outcome="failed")", D(posts.failed)},
          {R"(outcome="retried")", D(posts.retried)},
          {R"(outcome="dropped")", D(posts.dropped)}});
  Family(out, "collector_redis_errors_total", "counter", "Redis commands that failed.",
         {{"", D(redis.commandErrors.load())}});
  Family(out, "collector_fetches_in_flight", "gauge", "Candle fetches under way.",
         {{"", static_cast<double>(m.fetchesUnderWay.Value())}});
  Family(out, "collector_post_queue_records", "gauge", "Records waiting to be posted.", {{"", D(posts.queued)}});
  Family(out, "collector_post_queue_bytes", "gauge", "Bytes of the records waiting to be posted.",
         {{"", D(posts.bytes)}});
  if (sources.processingLength) {
    auto [length, read] = sources.processingLength();
    if (read) {
      Family(out, "collector_processing_list_length", "gauge", "Jobs in this collector's processing list.",
             {{"", static_cast<double>(length)}});
    }
  }
  Family(out, "collector_redis_last_answer_seconds", "gauge", "Seconds since Redis last answered; -1: never.",
         {{"", SecondsSince(redis.lastAnswerNanos.load(), now)}});
  return out;
}

std::string Unhealthy(Clock::time_point now) {
  double redis = SecondsSince(platform::TheRedisStats().lastAnswerNanos.load(), now);
  if (redis < 0) return "redis has not answered yet";
  if (redis > std::chrono::duration<double>(kRedisSilence).count())
    return "redis has not answered for " + std::to_string(static_cast<int64_t>(redis)) + " s";
  double consumer = SecondsSince(core::TheMetrics().consumerLastRoundNanos.Value(), now);
  if (consumer < 0) return "the consumer has not gone round yet";
  if (consumer > std::chrono::duration<double>(kConsumerSilence).count())
    return "the consumer has not gone round for " + std::to_string(static_cast<int64_t>(consumer)) + " s";
  return "";
}

MetricsServer::MetricsServer(MetricsSources sources) : sources_(std::move(sources)) {}

MetricsServer::~MetricsServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool MetricsServer::Start(const std::string& address) {
  size_t colon = address.rfind(':');
  int port = 0;
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  if (colon != std::string::npos) {
    std::string digits = address.substr(colon + 1);
    if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos)
      port = std::stoi(digits);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port <= 0 || port > 65535) {
    platform::Println("metrics address not valid:", address);
    return false;
  }
  server_ = std::make_unique<httplib::Server>();
  // One scrape at a time is plenty; the library's default is a thread per core.
  server_->new_task_queue = [] { return new httplib::ThreadPool(1); };
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(sources_, Clock::now()), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    std::string why = Unhealthy(Clock::now());
    res.status = why.empty() ? 200 : 503;
    res.set_content(why.empty() ? "ok\n" : why + "\n", "text/plain; charset=utf-8");
  });
  if (!server_->bind_to_port(host, port)) {
    platform::Println("metrics listen failed:", address);
    server_.reset();
    return false;
  }
  thread_ = std::jthread([this] {
    platform::NameThisThread("metrics");
    server_->listen_after_bind();
  });
  return true;
}

}  // namespace app
