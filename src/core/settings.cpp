#include "core/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include <unistd.h>

namespace core {

std::string DefaultInstance() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

namespace {

// A positive number from the environment, or the default (noted) when the
// value is there but is no such number; a count must be whole.
template <class T>
T Positive(const char* name, T fallback, double most, std::vector<std::string>& ignored) {
  std::string text = Getenv(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  bool ok = errno == 0 && end != text.c_str() && *end == '\0' && v > 0 && v <= most;
  if (ok && !std::is_floating_point_v<T>) ok = v == std::floor(v);
  if (!ok) {
    ignored.push_back(std::string(name) + "=" + text);
    return fallback;
  }
  return static_cast<T>(v);
}

}  // namespace

Settings SettingsFromEnvironment() {
  Settings s;
  s.goEnv = Getenv("GO_ENV");
  s.gitBranch = Getenv("gitBranchName");
  s.gitCommit = Getenv("gitCommitID");
  s.redisUrl = Getenv("REDIS_URL");
  for (std::string rest = Getenv("REDIS_SENTINELS"); !rest.empty();) {
    size_t comma = rest.find(',');
    std::string one = rest.substr(0, comma);
    if (!one.empty()) s.redisSentinels.push_back(one);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  s.redisMasterName = Getenv("REDIS_MASTER_NAME");
  s.candleDimensions = Getenv("ORVEL_CANDLESDIMENTIONS");
  s.collectorAddress = Getenv("ZARVIK_FluentBitUrl");
  s.caBundle = Getenv("CURL_CA_BUNDLE");

  s.instance = Getenv("COLLECTOR_INSTANCE");
  if (s.instance.empty()) s.instance = DefaultInstance();
  auto& bad = s.ignored;
  s.fetchInflight = Positive<size_t>("COLLECTOR_FETCH_INFLIGHT", s.fetchInflight, 4096, bad);
  s.candleRate = Positive<double>("COLLECTOR_CANDLE_RATE", s.candleRate, 1000, bad);
  s.postWorkers = Positive<size_t>("COLLECTOR_POST_WORKERS", s.postWorkers, 256, bad);
  s.postThreads = Positive<size_t>("COLLECTOR_POST_THREADS", s.postThreads, 64, bad);
  s.postBufferBytes = Positive<size_t>("COLLECTOR_POST_BUFFER_MB", 64, 1 << 20, bad) << 20;
  s.stopTimeout = std::chrono::milliseconds(
      static_cast<int64_t>(Positive<double>("COLLECTOR_STOP_TIMEOUT", 10, 86400, bad) * 1000));
  s.redisMaxConnections = Positive<size_t>("COLLECTOR_REDIS_MAX_CONNECTIONS", s.redisMaxConnections, 65536, bad);
  if (std::string mode = Getenv("COLLECTOR_SCHEDULER"); !mode.empty()) {
    if (mode == "always" || mode == "never" || mode == "lease") s.scheduler = mode;
    else bad.push_back("COLLECTOR_SCHEDULER=" + mode);
  }
  s.metricsAddress = Getenv("COLLECTOR_METRICS_ADDR");
  if (std::string file = Getenv("COLLECTOR_CONFIG_FILE"); !file.empty()) s.configPaths.primary = file;
  return s;
}

}  // namespace core
