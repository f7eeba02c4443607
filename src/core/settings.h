#pragma once
// Everything the running daemon takes from its environment, read once at
// start into one plain value that is passed down. Nothing reads the
// environment after that: a getenv beside running threads is a data race.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The configuration files, first found wins.
struct ConfigPaths {
  std::string primary = "/go/json/basicConfig.json";
  std::string fallback = "configs/basicConfig.json";
  bool named = false;  // primary from COLLECTOR_CONFIG_FILE: that file alone is read
};

// Who runs the ticker poll and the scan loops: the holder of the lease,
// every collector, or none.
enum class SchedulerMode { Lease, Always, Never };

// The mode's name, as COLLECTOR_SCHEDULER takes it and the start-up line shows it.
const char* SchedulerModeName(SchedulerMode mode);
// The mode a name stands for; none for any other text.
std::optional<SchedulerMode> SchedulerModeNamed(std::string_view name);

struct Settings {
  std::string goEnv;             // GO_ENV
  std::string gitBranch;         // gitBranchName
  std::string gitCommit;         // gitCommitID
  std::string redisUrl;          // REDIS_URL; empty: the configured one
  std::vector<std::string> redisSentinels;  // REDIS_SENTINELS: host:port,host:port
  std::string redisMasterName;              // REDIS_MASTER_NAME: the sentinels' name of the master
  std::string candleDimensions;  // ORVEL_CANDLESDIMENTIONS
  std::string collectorAddress;  // ZARVIK_FluentBitUrl: host:port of the log collector
  std::string caBundle;          // CURL_CA_BUNDLE; empty: the system's roots
  ConfigPaths configPaths;

  // How the daemon runs its work; each from COLLECTOR_<NAME>.
  std::string instance;                 // INSTANCE; names the processing list (default: host name)
  size_t fetchInflight = 16;            // FETCH_INFLIGHT: candle fetches under way at most
  double candleRate = 15;               // CANDLE_RATE: candle requests per second (the exchange allows 20)
  size_t postWorkers = 8;               // POST_WORKERS: posts under way at most
  size_t postThreads = 2;               // POST_THREADS: threads that drive them
  size_t postBufferBytes = size_t{64} << 20;     // POST_BUFFER_MB: records waiting to be posted
  std::chrono::milliseconds stopTimeout{10000};  // STOP_TIMEOUT (seconds): work under way may finish
  size_t redisMaxConnections = 64;      // REDIS_MAX_CONNECTIONS: per Redis client
  // SCHEDULER: always, never, or lease (the holder of "collector|leader")
  SchedulerMode scheduler = SchedulerMode::Lease;
  std::string metricsAddress;           // METRICS_ADDR: host:port of /metrics and /healthz; empty: none
  size_t spoolBytes = size_t{256} << 20;  // SPOOL_MB: records kept in Redis until posted
  bool live = false;                    // LIVE: on or off; closed candles over the exchange's WebSocket
  std::string wsUrl;                    // WS_URL: the live road's endpoint; empty: from the configuration
  std::chrono::seconds auditInterval{60};  // AUDIT_INTERVAL: seconds between completeness rounds
  std::chrono::seconds auditSettle{30};    // AUDIT_SETTLE: a bar is audited this long after its close
  bool repair = true;                   // REPAIR: on or off; missing and forming bars become fetch jobs
  size_t repairJobs = 40;               // REPAIR_JOBS: repair jobs queued per round at most
  size_t postBatch = 1;                 // POST_BATCH: records per collector post at most
  std::chrono::milliseconds postLinger{5};  // POST_LINGER_MS: a batch waits this long for more records

  // One line for each value that does not read: the start ends on any.
  std::vector<std::string> refused;
};

// Reads the process environment; call once, before any thread starts.
Settings SettingsFromEnvironment();

// What --help prints: the arguments, and every variable read above with
// its default.
std::string Usage();

// The host name, the instance's name when none is set.
std::string DefaultInstance();

// The value of an environment variable, "" when unset.
std::string Getenv(const char* name);

// An address as it may be shown: whatever stands before an "@" (a user and
// password) is masked.
std::string AddressShown(std::string_view address);

// Why a Redis address does not read as host:port (a host alone takes the
// standard port), as the text after "expected"; "" when it reads. A user,
// a password or a scheme is refused rather than taken as a host name.
std::string RedisAddressProblem(std::string_view address);

}  // namespace core
