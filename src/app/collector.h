#pragma once
// The application: builds the main context, starts the long-lived tasks in
// their fixed order and owns them, and stops them in order on request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/fetch_workers.h"
#include "app/live_record.h"
#include "app/live_road.h"
#include "app/metrics_server.h"
#include "app/scan_loop.h"
#include "core/cluster.h"
#include "core/core.h"
#include "core/job_queue.h"
#include "core/post_dispatcher.h"
#include "core/settings.h"
#include "okex/client.h"
#include "platform/error.h"

namespace app {

struct StopReport {
  uint64_t jobsFinished = 0;
  size_t jobsPutBack = 0;
  size_t recordsUnposted = 0;
};

class Collector {
 public:
  // The candle schedule and its timing are the fixed ones but in tests.
  explicit Collector(core::Settings settings, core::ClusterTiming timing = {},
                     std::vector<ScanLoopRow> schedule = DefaultSchedule(), ScanLoopTiming scanTiming = {});
  static std::vector<ScanLoopRow> DefaultSchedule();
  ~Collector();  // Stop() if still running
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Init of the main context and the exchange client, the clock probe, the
  // claim of the instance name, the metrics server when asked for, then
  // every task in order: while this collector schedules, the ticker task,
  // the scan loops, the live road (when on) and the audit; then the queue
  // consumer, the cluster thread (heartbeat, take-over, lease) and the
  // forwarder. A stop asked on abort meanwhile ends the probe or the claim
  // and starts no task.
  // False, with no task started and a line printed, when another live
  // collector has this instance's name or the metrics address cannot be
  // served: the process should exit with status 2.
  bool Start(std::stop_token abort = {});

  // Stops taking jobs and scanning, lets work under way finish until the
  // stop timeout, puts unfinished jobs back, prints one line.
  StopReport Stop();

 private:
  // The posts, the main context and the exchange client; false when the
  // settings are refused.
  bool MakeMain();
  // False when the metrics address was asked for and cannot be served.
  bool StartMetrics();
  void PrintSettings() const;
  // Everything after the claim and the metrics server, in order.
  void StartTasks();
  void StartTask(const char* name, std::function<void(std::stop_token)> fn);
  // The ticker task and the scan loops: on one collector of those sharing
  // the Redis at a time.
  void StartScheduler();
  void StopScheduler();
  // The live road, with the scan loops, when the settings ask for it.
  void StartLive(const std::function<void(const char*, std::function<void(std::stop_token)>)>& start,
                 std::shared_ptr<LiveRecord> record);
  bool Leased() const { return settings_.scheduler == core::SchedulerMode::Lease; }
  // Heartbeat, take-over of the jobs of collectors gone, and the lease.
  void Cluster(std::stop_token stop);
  // One round of each: the take-over's error, the lease's error.
  platform::Error TakeOver();
  platform::Error HoldLease();

  const core::Settings settings_;
  const core::ClusterTiming timing_;
  const std::vector<ScanLoopRow> schedule_;
  const ScanLoopTiming scanTiming_;
  const LiveTiming liveTiming_ = {};
  std::shared_ptr<const core::Core> main_;
  std::shared_ptr<const okex::Client> exchange_;
  std::shared_ptr<core::PostDispatcher> posts_;
  std::unique_ptr<core::JobQueue> queue_;
  std::unique_ptr<FetchWorkers> fetches_;
  std::stop_source stopTaking_;   // ticker task, scan loops, consumer
  std::stop_source stopForward_;  // the forwarder, once nothing sends any more
  std::vector<std::jthread> producers_;
  std::optional<std::jthread> forwarder_;
  std::unique_ptr<core::Presence> presence_;
  std::unique_ptr<core::SchedulerLease> lease_;
  std::mutex schedulerMu_;
  std::stop_source schedulerStop_;
  std::vector<std::jthread> scheduler_;
  // Written under schedulerMu_; read without it by the pages, which must
  // not wait for a stop of the schedule joining its threads.
  std::atomic<bool> scheduling_ = false;
  std::optional<std::jthread> cluster_;
  std::unique_ptr<MetricsServer> metrics_;
  bool started_ = false, stopped_ = false;
};

}  // namespace app
