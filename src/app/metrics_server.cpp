#include "app/metrics_server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/audit_view.h"
#include "app/status_page.h"
#include "core/metrics.h"
#include "platform/build_info.h"
#include "platform/clock.h"
#include "platform/metrics.h"
#include "platform/redis.h"
#include "platform/task.h"
#include "platform/text.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
using platform::AppendMetricHead;
using platform::AppendSample;

// Both limits are compared with ">" in fractional seconds: an age of exactly 60 s is still
// healthy, while 60.9 s is not and is reported as "60 s", because the message cuts the fraction.
constexpr auto kRedisSilence = std::chrono::minutes(1);
constexpr auto kConsumerSilence = std::chrono::minutes(2);

// Seconds from a steady-clock reading kept as nanoseconds (0: never) to now;
// negative for never.
double SecondsSince(int64_t nanos, Clock::time_point now) {
  // Real ages are clamped to 0 or more below, so -1 can't be mistaken for one; callers test for "<
  // 0" before using the number.
  if (nanos == 0) return -1;
  // A reading taken after `now` counts as just now.
  return std::max(0.0, std::chrono::duration<double>(now - Clock::time_point(Clock::duration(nanos))).count());
}

// The same reading as Unix time in seconds; 0 for never.
double UnixSeconds(int64_t nanos, Clock::time_point now, std::chrono::system_clock::time_point wallNow) {
  // A steady-clock reading has no fixed relation to the Unix epoch, so only its age is carried
  // over: with the wall clock at 1000 s and a reading 5 s old, the result is 995.
  double ago = SecondsSince(nanos, now);
  if (ago < 0) return 0;
  return std::chrono::duration<double>(wallNow.time_since_epoch()).count() - ago;
}

// Writes one head and then a sample per entry, so a metric name belongs in a single call with all
// its label sets. The labels are views: a built string has to outlive the call. An empty label
// text gives a sample without labels.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::initializer_list<std::pair<std::string_view, double>> samples) {
  AppendMetricHead(out, name, type, help);
  for (const auto& [labels, value] : samples) AppendSample(out, name, labels, value);
}

// Prometheus samples are doubles; counts stay exact up to 2^53 and are rounded beyond that.
double D(uint64_t v) { return static_cast<double>(v); }

// Reads "host:port" ("[v6]:port" for IPv6) into host and port; empty when it
// reads, else why not.
std::string ParseListenAddress(const std::string& address, std::string& host, int& port) {
  // On a failure host may already have been overwritten, while port is set only once everything
  // has passed, so a caller has to go by the returned text alone.
  std::string digits;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return "no closing bracket";
    // The length is tested first, so the character after the bracket is read only when there is
    // one.
    if (end + 1 == address.size() || address[end + 1] != ':') return "not host:port";
    // For "[v6]:80" the bracket closes at index 3: host is the 2 characters from index 1, "v6",
    // and the digits start at index 5, "80".
    host = address.substr(1, end - 1);
    digits = address.substr(end + 2);
  } else {
    // Splitting at the last colon leaves any earlier one in host, which is how an IPv6 address
    // without brackets is recognised and refused instead of losing its last group to the port.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return "not host:port";
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return "an IPv6 address goes in brackets";
    digits = address.substr(colon + 1);
  }
  if (host.empty()) return "no host";
  if (digits.empty()) return "no port";
  // This also refuses signs and spaces, which stoi would accept. With digits alone, and the length
  // test running before the conversions below, stoi can neither throw nor overflow; "00080" still
  // reads as 80.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return "port not a number";
  // Port 0 would pick a free port no scraper knows.
  if (digits.size() > 5 || std::stoi(digits) < 1 || std::stoi(digits) > 65535) return "port out of range";
  port = std::stoi(digits);
  return "";
}

// The candle and ticker roads.
void AppendRoadFamilies(std::string& out) {
  const core::Metrics& m = core::TheMetrics();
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
  Family(out, "collector_candles_total", "counter",
         "Candle rows given to the store, from pages and live pushes alike, by what became of them.",
         {{R"(outcome="stored")", D(m.candlesStored.Value())},
          {R"(outcome="rejected")", D(m.candlesRejected.Value())},
          {R"(outcome="passed_over")", D(m.candlesPassedOver.Value())}});
  Family(out, "collector_candles_stored_total", "counter", "Candle keys written, by the origin of the row.",
         {{R"(from="rest")", D(m.candlesStoredRest.Value())}, {R"(from="ws")", D(m.candlesStoredWs.Value())}});
  Family(out, "collector_live_connected", "gauge", "1 while the live road's WebSocket connection is open.",
         {{"", static_cast<double>(m.liveConnected.Value())}});
  Family(out, "collector_live_messages_total", "counter", "Messages the live road read, by kind.",
         {{R"(kind="push")", D(m.liveMessagesPush.Value())},
          {R"(kind="event")", D(m.liveMessagesEvent.Value())},
          {R"(kind="pong")", D(m.liveMessagesPong.Value())},
          {R"(kind="bad")", D(m.liveMessagesBad.Value())}});
  Family(out, "collector_live_reconnects_total", "counter",
         "Connection attempts of the live road after a drop or an upgrade notice.",
         {{"", D(m.liveReconnects.Value())}});
  Family(out, "collector_live_gap_jobs_total", "counter", "REST jobs the live road pushed to fill gaps.",
         {{"", D(m.liveGapJobs.Value())}});
  AppendMetricHead(out, "collector_live_store_seconds", "histogram",
                   "Time from a closed candle's push to its key in Redis.");
  m.liveStoreSeconds.AppendText(out, "collector_live_store_seconds");
  Family(out, "collector_ticker_polls_total", "counter",
         "Ticker polls made, by outcome (failed: no snapshot in the answer).",
         {{R"(outcome="ok")", D(m.tickerPollsOk.Value())}, {R"(outcome="failed")", D(m.tickerPollsFailed.Value())}});
  Family(out, "collector_tickers_published_total", "counter", "Tickers published on the ticker channel.",
         {{"", D(m.tickersPublished.Value())}});
}

// What waits: posts, the spool, fetches, the processing list.
void AppendQueueFamilies(std::string& out, const MetricsSources& sources) {
  const core::Metrics& m = core::TheMetrics();
  core::PostDispatcher::Counters posts = sources.posts ? sources.posts() : core::PostDispatcher::Counters{};
  Family(out, "collector_posts_total", "counter",
         "Records posted to the log collector, by outcome (a batched post counts each of its records).",
         {{R"(outcome="sent")", D(posts.delivered)},
          {R"(outcome="failed")", D(posts.failed)},
          {R"(outcome="retried")", D(posts.retried)},
          {R"(outcome="dropped")", D(posts.dropped)}});
  Family(out, "collector_spool_records_total", "counter",
         "Records of the spool, by what became of them (deleted: answered or withdrawn; dropped: at the spool's bound).",
         {{R"(outcome="spooled")", D(posts.spooled)},
          {R"(outcome="unspooled")", D(posts.unspooled)},
          {R"(outcome="deleted")", D(posts.spoolDeleted)},
          {R"(outcome="dropped")", D(posts.spoolDropped)}});
  Family(out, "collector_spool_entries", "gauge", "Entries in this collector's spool stream.",
         {{"", D(posts.spoolEntries)}});
  Family(out, "collector_spool_bytes", "gauge", "Bytes of the records in this collector's spool stream.",
         {{"", D(posts.spoolBytes)}});
  Family(out, "collector_redis_errors_total", "counter", "Redis commands that failed.",
         {{"", D(platform::TheRedisStats().commandErrors.load())}});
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
}

void AppendTimeFamilies(std::string& out, Clock::time_point now) {
  const core::Metrics& m = core::TheMetrics();
  const platform::RedisStats& redis = platform::TheRedisStats();
  // Timestamps rather than ages: a dashboard takes time() minus them, and
  // 0 reads as "long ago" to an alert on the age.
  auto wallNow = std::chrono::system_clock::now();
  Family(out, "collector_redis_last_answer_timestamp_seconds", "gauge",
         "Unix time Redis last answered a command, in seconds; 0: never.",
         {{"", UnixSeconds(redis.lastAnswerNanos.load(), now, wallNow)}});
  Family(out, "collector_consumer_last_round_timestamp_seconds", "gauge",
         "Unix time the queue consumer last went round, in seconds; 0: never.",
         {{"", UnixSeconds(m.consumerLastRoundNanos.Value(), now, wallNow)}});
}

void AuditFamilies(std::string& out, const MetricsSources& sources) {
  const core::Metrics& m = core::TheMetrics();
  Family(out, "collector_audit_rounds_total", "counter", "Completeness audit rounds this collector ran.",
         {{"", D(m.auditRounds.Value())}});
  Family(out, "collector_repair_jobs_total", "counter", "Repair jobs this collector's audit rounds queued.",
         {{"", D(m.repairJobs.Value())}});
  // One GET a scrape; the document's families only while it is there.
  if (sources.audit) {
    AuditRead audit = sources.audit();
    std::optional<AuditDocument> doc = audit.text ? ParseAudit(*audit.text) : std::nullopt;
    AppendAuditFamilies(out, doc ? &*doc : nullptr);
  }
}

void AppendProcessFamilies(std::string& out) {
  const std::string build = "version=\"" + platform::LabelValue(platform::BuildVersion()) + "\",commit=\"" +
                            platform::LabelValue(platform::BuildCommit()) + "\"";
  Family(out, "collector_build_info", "gauge", "The version and commit this binary was built from; always 1.",
         {{build, 1}});
  platform::ProcessStats process = platform::ReadProcessStats();
  auto optional = [&out](std::string_view name, std::string_view type, std::string_view help,
                         std::optional<double> value) {
    if (value) Family(out, name, type, help, {{"", *value}});
  };
  optional("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.residentBytes);
  optional("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           process.cpuSeconds);
  optional("process_open_fds", "gauge", "Number of open file descriptors.", process.openFds);
  optional("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           process.startTimeSeconds);
}

}  // namespace

std::string MetricsText(const MetricsSources& sources, Clock::time_point now) {
  std::string out;
  AppendRoadFamilies(out);
  AppendQueueFamilies(out, sources);
  AppendTimeFamilies(out, now);
  AuditFamilies(out, sources);
  AppendProcessFamilies(out);
  return out;
}

// Redis is checked first, so when both are silent only Redis is named. A process that has just
// started is unhealthy until Redis has answered and the consumer has gone round once.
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

PageInputs ReadPageInputs(const MetricsSources& sources, Clock::time_point startedAt) {
  PageInputs in;
  if (sources.collector) in.self = sources.collector();
  if (sources.audit) in.audit = sources.audit();
  if (in.audit.text) in.doc = ParseAudit(*in.audit.text);
  in.now = Clock::now();
  in.startedAt = startedAt;
  in.wallNowMs = platform::UnixMillis();
  return in;
}

// The callbacks run on the server's worker thread during a scrape, so they have to be callable
// from there, and what they refer to has to live as long as this object.
MetricsServer::MetricsServer(MetricsSources sources) : sources_(std::move(sources)) {}

// The order matters: the thread sits in listen_after_bind until stop() ends it, so joining first
// would wait forever. After a failed Start, or none, there is neither a server nor a thread and
// both steps are skipped.
MetricsServer::~MetricsServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void MetricsServer::AddRoutes() {
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(sources_, Clock::now()), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    std::string why = Unhealthy(Clock::now());
    res.status = why.empty() ? 200 : 503;
    res.set_content(why.empty() ? "ok\n" : why + "\n", "text/plain; charset=utf-8");
  });
  server_->Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    std::string why = NotReady(ReadPageInputs(sources_, startedAt_));
    res.status = why.empty() ? 200 : 503;
    res.set_content(why.empty() ? "ready\n" : why + "\n", "text/plain; charset=utf-8");
  });
  server_->Get("/audit", [this](const httplib::Request&, httplib::Response& res) {
    AuditRead audit = sources_.audit ? sources_.audit() : AuditRead{};
    if (audit.text) {
      res.set_content(*audit.text, "application/json");
      return;
    }
    res.status = 503;
    std::string why = !audit.RedisAnswered() ? "redis not answering"
                      : audit.err           ? "audit key not readable: " + platform::Escaped(audit.err.message())
                                            : "no audit round yet";
    res.set_content(why + "\n", "text/plain; charset=utf-8");
  });
  server_->Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    PageInputs in = ReadPageInputs(sources_, startedAt_);
    auto posts = sources_.posts ? sources_.posts() : core::PostDispatcher::Counters{};
    res.set_content(StatusPage(in, NotReady(in), posts), "text/html; charset=utf-8");
  });
}

bool MetricsServer::Start(const std::string& address) {
  std::string host;
  int port = 0;
  if (std::string why = ParseListenAddress(address, host, port); !why.empty()) {
    platform::Println("metrics address not valid:", address, "(" + why + ")");
    return false;
  }
  // The library reports a name that does not resolve no differently from a
  // busy port; asking first gives the reason.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    platform::Println("metrics listen failed:", address, "(" + std::string(gai_strerror(rc)) + ")");
    return false;
  }
  freeaddrinfo(found);
  server_ = std::make_unique<httplib::Server>();
  // One scrape at a time is plenty; the library's default is a thread per core.
  server_->new_task_queue = [] { return new httplib::ThreadPool(1); };
  // A browser keeps its connection to /status open; held alive, it would
  // keep that one thread from the next probe for the library's 5 s.
  server_->set_keep_alive_max_count(1);
  AddRoutes();
  // The library's default adds SO_REUSEPORT, with which a second process
  // binds the same port and takes part of the scrapes. SO_REUSEADDR alone
  // still lets a restart bind while old connections linger.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  if (!server_->bind_to_port(host, port)) {
    int e = errno;
    platform::Println("metrics listen failed:", address,
                      "(" + (e ? std::generic_category().message(e) : std::string("cannot bind")) + ")");
    server_.reset();
    return false;
  }
  startedAt_ = Clock::now();
  thread_ = std::jthread([this] {
    platform::NameThisThread("metrics");
    server_->listen_after_bind();
  });
  return true;
}

}  // namespace app
