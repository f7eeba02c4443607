// The application object: the candle schedule, the ticker task, and the
// start and orderly stop of every long-lived task.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "app/audit.h"
#include "app/collector.h"
#include "app/exchange.h"
#include "app/live_road.h"
#include "app/scan_loop.h"
#include "app/ticker_poll.h"
#include "core/metrics.h"
#include "platform/service.h"
#include "platform/task.h"
#include "platform/text.h"
#include "platform/ticker.h"

namespace app {

namespace {

// The candle schedule: a constant of the entry, not a setting.
constexpr ScanLoopRow kScanLoops[] = {
    {"LoopAllCoinsList2", 380, 90, 380, "15m", 4, 7},
    {"LoopAllCoinsList2", 510, 90, 500, "30m", 5, 8},
    {"LoopAllCoinsList2", 770, 0, 760, "1H", 9, 12},
    {"LoopAllCoinsList2", 820, 0, 820, "2H", 12, 15},
    {"LoopAllCoinsList1", 1280, 150, 1280, "4H", 15, 19},
    {"LoopAllCoinsList1", 1440, 180, 1440, "6H", 17, 21},
    {"LoopAllCoinsList1", 1680, 180, 1680, "12H", 19, 23},
    {"LoopAllCoinsList1", 1920, 4, 1920, "1D", 25, 30},
    {"LoopAllCoinsList1", 3840, 220, 3840, "2D", 26, 31},
    {"LoopAllCoinsList1", 6400, 4, 6400, "5D", 28, 35},
};

constexpr auto kTickerPeriod = std::chrono::seconds(60);
constexpr auto kDrainAtLeast = std::chrono::seconds(2);
// A poll may take up to its 150 s limit, so three can overlap; a fourth
// waits (and the ticker keeps its one tick meanwhile).
constexpr size_t kMaxPolls = 3;

// First poll at once; then a new poll task on every tick, without waiting
// for the one before.
void TickerTask(const std::shared_ptr<const core::Core>& ctx, const std::shared_ptr<const okex::Client>& exchange,
                std::stop_token stop) {
  platform::TaskGroup polls(kMaxPolls);
  std::stop_callback forward(stop, [&polls] { polls.RequestStop(); });
  RestTicker(ctx, *exchange, stop);
  platform::Ticker ticker(kTickerPeriod);
  while (ticker.Wait(stop))
    polls.Start([ctx, exchange](std::stop_token pollStop) { RestTicker(ctx, *exchange, pollStop); });
}

std::string RedisShown(const core::Core& ctx, const core::Settings& s) {
  if (s.redisSentinels.empty() || s.redisMasterName.empty()) return core::AddressShown(ctx.redis()->address());
  std::string joined;
  for (const std::string& one : s.redisSentinels) joined += (joined.empty() ? "" : ",") + core::AddressShown(one);
  return "sentinels " + joined + " master " + s.redisMasterName;
}

}  // namespace

Collector::Collector(core::Settings settings, core::ClusterTiming timing, std::vector<ScanLoopRow> schedule,
                     ScanLoopTiming scanTiming)
    : settings_(std::move(settings)), timing_(timing), schedule_(std::move(schedule)), scanTiming_(scanTiming) {}

std::vector<ScanLoopRow> Collector::DefaultSchedule() { return {std::begin(kScanLoops), std::end(kScanLoops)}; }

Collector::~Collector() {
  if (started_ && !stopped_) Stop();
}

namespace {

// A task that fails is printed and ends; the process goes on.
std::optional<std::jthread> StartGuarded(const char* name, std::function<void(std::stop_token)> fn,
                                         std::stop_token stop) {
  return platform::StartThread(name, "task start failed:", [fn = std::move(fn), stop](std::stop_token) {
    try {
      fn(stop);
    } catch (const std::exception& e) {
      platform::Println("task failed:", e.what());
    }
  });
}

}  // namespace

void Collector::StartTask(const char* name, std::function<void(std::stop_token)> fn) {
  if (auto thread = StartGuarded(name, std::move(fn), stopTaking_.get_token()))
    producers_.push_back(std::move(*thread));
}

bool Collector::Start(std::stop_token abort) {
  started_ = true;
  if (!MakeMain()) {
    started_ = false;  // nothing to stop
    return false;
  }
  exchange_->ShowSysTime(abort);
  if (abort.stop_requested()) return true;

  // Before any job is taken: two collectors under one name would share one
  // processing list, and each would put back or remove the other's jobs.
  presence_ = std::make_unique<core::Presence>(main_->redis(), settings_.instance, timing_);
  auto [claim, claimErr] = presence_->ClaimName(abort, [this] {
    platform::Println("waiting for the heartbeat of", settings_.instance, "to run out");
  });
  if (claimErr) platform::Println("heartbeat err:", claimErr);
  if (claim == core::Presence::Claim::InUse) {
    platform::Println("instance name in use by a live collector:", settings_.instance);
    started_ = false;  // nothing to stop
    return false;
  }
  if (claim == core::Presence::Claim::Stopped) return true;

  // After the claim: a survivor takes over no stream whose heartbeat is
  // back, so what is read back here is this collector's alone.
  if (!settings_.collectorAddress.empty())
    posts_->StartSpool({main_->redis(), core::names::SpoolStream(settings_.instance), settings_.spoolBytes});
  queue_ = std::make_unique<core::JobQueue>(main_->redis(), settings_.instance);
  fetches_ = std::make_unique<FetchWorkers>(main_, exchange_, *queue_, settings_.fetchInflight, settings_.candleRate);
  if (!StartMetrics()) {
    // The name goes free at once for the collector started in its place.
    (void)presence_->End();  // a failure leaves it to run out
    stopped_ = true;
    return false;
  }
  PrintSettings();
  StartTasks();
  return true;
}

bool Collector::MakeMain() {
  posts_ = std::make_shared<core::PostDispatcher>(core::PostDispatcherOptions{
      .collectorAddress = settings_.collectorAddress,
      .workers = settings_.postWorkers,
      .maxBytes = settings_.postBufferBytes,
      .threads = settings_.postThreads,
      .batch = settings_.postBatch,
      .linger = settings_.postLinger,
  });
  auto main = std::make_shared<core::Core>();
  if (!main->Init(settings_, posts_, core::Core::Broken::Refuse)) return false;
  main_ = main;
  exchange_ = MakeExchange(*main_);
  return true;
}

bool Collector::StartMetrics() {
  if (settings_.metricsAddress.empty()) return true;
  metrics_ = std::make_unique<MetricsServer>(MetricsSources{
      [posts = posts_] { return posts->counters(); },
      [this] {
        auto [length, err] = queue_->Length();
        return std::pair<long long, bool>{length, !err};
      },
      [redis = main_->redis()] { return ReadAudit(*redis); },
      [this] {
        return CollectorState{settings_.instance, scheduling_.load(), settings_.live, settings_.auditInterval,
                              settings_.repair};
      }});
  if (metrics_->Start(settings_.metricsAddress)) return true;
  // The endpoint was asked for: running on without it would hide the
  // fault. Nothing has been taken yet, so there is nothing to stop.
  metrics_.reset();
  return false;
}

// One line, after those start-up itself prints: what this run reads,
// writes and listens on. Addresses and names only, no password.
void Collector::PrintSettings() const {
  const core::RedisConfig* redisConf = main_->config().RedisConf.get();
  platform::Println("settings: config:", main_->config().Path.empty() ? "none" : main_->config().Path,
                    "redis:", RedisShown(*main_, settings_), "db:", redisConf ? std::max<int64_t>(redisConf->Index, 0) : 0,
                    "log collector:", settings_.collectorAddress.empty() ? "none" : core::AddressShown(settings_.collectorAddress),
                    "instance:", settings_.instance, "scheduler:", core::SchedulerModeName(settings_.scheduler),
                    "metrics:", metrics_ ? core::AddressShown(settings_.metricsAddress) : "off");
  if (settings_.collectorAddress.empty()) platform::Println("ZARVIK_FluentBitUrl not set: records are not forwarded");
}

void Collector::StartTasks() {
  lease_ = std::make_unique<core::SchedulerLease>(main_->redis(), settings_.instance, timing_);
  bool schedule = settings_.scheduler == core::SchedulerMode::Always;
  if (Leased()) {
    // A Redis that does not answer cannot say another collector holds the
    // lease; until it does, this one schedules, as a lone collector would
    // (without Redis nothing it schedules can reach the queue anyway).
    auto [held, err] = lease_->Hold();
    if (err) platform::Println("scheduler lease err:", err);
    schedule = held || err;
  }
  if (schedule) StartScheduler();
  else platform::Println("scheduler: not the leader, consuming only");
  StartTask("consumer", [this](std::stop_token stop) { LoopSaveCandle(*queue_, *fetches_, stop); });
  cluster_ = platform::StartThread("cluster", "task start failed:", [this](std::stop_token stop) { Cluster(stop); });
  std::shared_ptr<const core::Core> ctx = main_;
  forwarder_ = StartGuarded("forwarder", [ctx](std::stop_token stop) { core::WriteLogProcess(ctx, stop); },
                            stopForward_.get_token());
}

void Collector::StartScheduler() {
  std::lock_guard<std::mutex> lock(schedulerMu_);
  if (scheduling_) return;
  scheduling_ = true;
  schedulerStop_ = std::stop_source();
  std::shared_ptr<const core::Core> ctx = main_;
  std::shared_ptr<const okex::Client> exchange = exchange_;
  auto start = [this](const char* name, std::function<void(std::stop_token)> fn) {
    if (auto thread = StartGuarded(name, std::move(fn), schedulerStop_.get_token()))
      scheduler_.push_back(std::move(*thread));
  };
  start("tickers", [ctx, exchange](std::stop_token stop) { TickerTask(ctx, exchange, stop); });
  for (const ScanLoopRow& row : schedule_) {
    start("scan", [row, this](std::stop_token stop) {
      platform::Println(row.label);
      LoopAllCoinsList(row.period, row.delay, row.mdura, row.barPeriod, row.onceCount, row.rge, settings_, stop,
                       scanTiming_);
    });
  }
  // The live road and the audit share the record of what the road stored.
  auto record = std::make_shared<LiveRecord>();
  if (settings_.live) StartLive(start, record);
  std::vector<std::string> bars;
  for (const ScanLoopRow& row : schedule_) bars.push_back(row.barPeriod);
  start("audit", [ctx, options = AuditOptionsFor(settings_, std::move(bars), record)](std::stop_token stop) {
    Audit(ctx, options).Run(stop);
  });
}

void Collector::StartLive(const std::function<void(const char*, std::function<void(std::stop_token)>)>& start,
                          std::shared_ptr<LiveRecord> record) {
  LiveOptions options;
  options.ws.url = LiveUrl(*main_);
  if (options.ws.url.empty()) {
    platform::Println("live road off: no WebSocket URL");
    return;
  }
  options.ws.caBundle = settings_.caBundle;
  // The close handshake fits in the stop timeout.
  options.ws.closeTimeout = std::min(options.ws.closeTimeout, settings_.stopTimeout / 2);
  for (const ScanLoopRow& row : schedule_) options.bars.push_back(row.barPeriod);
  options.timing = liveTiming_;
  options.record = std::move(record);
  std::shared_ptr<const core::Core> ctx = main_;
  start("live", [ctx, options](std::stop_token stop) {
    LiveRoad road(ctx, options, WsLoopTransport());
    road.Run(stop);
  });
}

void Collector::StopScheduler() {
  std::lock_guard<std::mutex> lock(schedulerMu_);
  schedulerStop_.request_stop();
  scheduler_.clear();  // joins
  scheduling_ = false;
}

void Collector::Cluster(std::stop_token stop) {
  // Renewed well before they run out.
  const auto beatEvery = timing_.heartbeatLifetime / 5;
  const auto leaseEvery = timing_.leaseLifetime / 3;
  const auto takeOverEvery = timing_.heartbeatLifetime;
  using Clock = std::chrono::steady_clock;
  // An error is told once, not every round while Redis is away.
  std::string lastBeatErr, lastLeaseErr, lastTakeOverErr;
  auto tell = [](std::string& last, const char* label, const platform::Error& err) {
    std::string now = err ? err.message() : std::string();
    if (err && now != last) platform::Println(label, err);
    last = now;
  };
  auto nextBeat = Clock::now() + beatEvery, nextLease = Clock::now() + leaseEvery, nextTakeOver = Clock::now();
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    if (now >= nextBeat) {
      tell(lastBeatErr, "heartbeat err:", presence_->Beat());
      nextBeat = now + beatEvery;
    }
    if (now >= nextTakeOver) {
      tell(lastTakeOverErr, "take over err:", TakeOver());
      // Soon again while it waits for the consumer's put-back at start.
      nextTakeOver = now + (queue_->PutBackDone() ? takeOverEvery : beatEvery);
    }
    if (Leased() && now >= nextLease) {
      tell(lastLeaseErr, "scheduler lease err:", HoldLease());
      nextLease = now + leaseEvery;
    }
    auto next = std::min({nextBeat, nextTakeOver, Leased() ? nextLease : nextBeat});
    if (!platform::SleepFor(stop, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now())))
      break;
  }
}

platform::Error Collector::TakeOver() {
  // Taken-over jobs join this one's processing list: not before the
  // consumer has put back what an earlier run left there.
  std::vector<std::pair<std::string, size_t>> taken;
  platform::Error err;
  if (queue_->PutBackDone()) std::tie(taken, err) = presence_->TakeOverDead();
  for (const auto& [instance, count] : taken) platform::Println("restQueue jobs taken over from", instance + ":", count);
  if (!taken.empty()) queue_->Arrived();
  if (err || !posts_->Spooling()) return err;
  auto [dead, deadErr] = core::DeadSpools(*main_->redis(), settings_.instance);
  for (const std::string& instance : dead) {
    auto [moved, moveErr] = posts_->TakeOverSpool(instance);
    if (moved > 0) platform::Println("records taken over from", instance + ":", moved);
    if (moveErr) return moveErr;
  }
  return deadErr;
}

platform::Error Collector::HoldLease() {
  auto [held, err] = lease_->Hold();
  bool scheduling;
  {
    std::lock_guard<std::mutex> lock(schedulerMu_);
    scheduling = scheduling_;
  }
  // Only Redis saying another collector holds it ends the schedule here.
  if (held && !scheduling) {
    platform::Println("scheduler: lease taken, scheduling");
    StartScheduler();
  } else if (!held && !err && scheduling) {
    platform::Println("scheduler: lease lost, consuming only");
    StopScheduler();
  }
  return err;
}

StopReport Collector::Stop() {
  stopped_ = true;
  platform::NotifyStopping();
  auto deadline = std::chrono::steady_clock::now() + settings_.stopTimeout;
  StopReport report;
  // Nothing new is taken or scanned; the consumer's pop is woken.
  stopTaking_.request_stop();
  if (queue_) queue_->Cancel();
  cluster_.reset();  // joins
  StopScheduler();
  producers_.clear();  // joins
  // Fetches and stores under way finish; their records still reach the
  // forwarder, which runs until they are done.
  if (fetches_) {
    fetches_->Stop(deadline);
    report.jobsFinished = fetches_->finished();
  }
  stopForward_.request_stop();
  forwarder_.reset();
  // The last pages' records get a moment even when the fetches took the
  // whole time.
  auto drainUntil = std::max(deadline, std::chrono::steady_clock::now() + kDrainAtLeast);
  if (posts_) report.recordsUnposted = posts_->Drain(drainUntil);
  if (queue_) {
    auto [moved, err] = queue_->PutBack();
    report.jobsPutBack = moved.size();
    core::TheMetrics().jobsPutBack.Add(moved.size());
    if (err) platform::Println("restQueue put back err:", err);
  }
  // Others may take the schedule at once, and need not wait for the
  // heartbeat to run out before taking over what is left. A failure leaves
  // both to run out.
  if (lease_ && Leased()) (void)lease_->Release();
  if (presence_) (void)presence_->End();
  platform::Println("stopped: jobs finished:", report.jobsFinished, "jobs put back:", report.jobsPutBack,
                    "records unposted:", report.recordsUnposted);
  metrics_.reset();
  return report;
}

}  // namespace app
