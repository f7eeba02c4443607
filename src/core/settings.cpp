/*
 * Builds the settings from environment variables, and the help text from a default-constructed
 * Settings. SettingsFromEnvironment reads its variables through Getenv, which makes unset and
 * empty the same. The typed readers return the default for a value they cannot take and append a
 * line to one shared list, so reading goes on and a single run can report several bad values.
 * Refused text is masked and shortened on its way into that list.
 */
#include "core/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include <unistd.h>

#include "platform/text.h"

namespace core {

std::string DefaultInstance() {
  char host[256] = {0};
  // The length passed is one less than the zero-filled buffer, so even a name cut to fit ends in a
  // zero byte.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return v ? v : "";
}

std::string AddressShown(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t scheme = address.find("://");
  size_t from = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  return std::string(address.substr(0, from)) + "******" + std::string(address.substr(at));
}

std::string RedisAddressProblem(std::string_view a) {
  // Tested before the scheme, so an address with both is told about the password first. An empty
  // address gets through all the tests and counts as readable, which the callers rely on for an
  // unset variable.
  if (a.find('@') != std::string_view::npos)
    return "host:port without a user or password (the password goes in the configuration's redis.password)";
  if (a.find("://") != std::string_view::npos) return "host:port without a redis:// or other scheme";
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return "host:port, an IPv6 host as [address]:port";
    std::string_view rest = a.substr(close + 1);
    // An address such as "[::1]" without a port is accepted, like a plain host name.
    if (rest.empty()) return "";
    if (rest.front() != ':') return "host:port, an IPv6 host as [address]:port";
    port = rest.substr(1);
  } else {
    size_t colon = a.find(':');
    if (colon == std::string_view::npos) return "";
    // With two colons and no brackets, as in "::1", nothing tells where the host ends and the port
    // begins.
    if (a.find(':', colon + 1) != std::string_view::npos) return "host:port, an IPv6 host as [address]:port";
    port = a.substr(colon + 1);
  }
  // At most five digits reach std::stoi, which therefore cannot throw: "65536" converts and fails
  // the range test, while "123456" or the empty port of "host:" is turned away before any
  // conversion.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
    return "host:port with a port from 1 to 65535";
  return "";
}

namespace {

// The value as it may be shown: everything before its last "@" (a user and
// password; a comma may be part of the password) masked, control bytes
// escaped, a long one cut.
std::string ShownValue(const std::string& value) {
  // Masking must come before the cut. Cutting first could drop the "@" of a long value, and the
  // password before it would then be shown.
  std::string text = AddressShown(value);
  constexpr size_t kMost = 64;
  // The limit counts characters before escaping, so an escape is not split, and the shown text may
  // be longer than 64.
  std::string shown = platform::Escaped(text.substr(0, kMost));
  return text.size() > kMost ? shown + "..." : shown;
}

void Refuse(std::vector<std::string>& refused, const char* name, const std::string& text, const std::string& accepts) {
  // A finished line reads "setting refused: COLLECTOR_LIVE=yes: expected on or off (exactly those
  // words)".
  refused.push_back("setting refused: " + std::string(name) + "=" + ShownValue(text) + ": expected " + accepts);
}

// A number from the environment, or the default when unset or empty; a
// count must be whole. Anything else, or a value out of range, is refused.
// `above` makes the least value itself out of range (a rate above 0).
template <class T>
T Number(const char* name, T fallback, double least, double most, std::vector<std::string>& refused,
         bool above = false) {
  std::string text = Getenv(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  // strtod reports an overflow through errno but does not clear it on success, so an old error
  // would refuse a good value.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // Text left over, as in "10s", fails on *end, and text with no number at all fails on end. NaN
  // fails because its comparisons are false, and infinity because it is above any finite bound.
  // "1e3" passes as 1000, even for a count.
  bool ok = errno == 0 && end != text.c_str() && *end == '\0' && (above ? v > least : v >= least) && v <= most;
  constexpr bool whole = !std::is_floating_point_v<T>;
  if (ok && whole) ok = v == std::floor(v);
  if (!ok) {
    std::string kind = whole ? "a whole number " : "a number ";
    std::string range = (above ? "above " : "from ") + platform::FormatFloat(least) + (above ? " up to " : " to ") +
                        platform::FormatFloat(most);
    Refuse(refused, name, text, kind + range);
    return fallback;
  }
  // The range test has to come before this cast: converting a double that does not fit T is
  // undefined behaviour.
  return static_cast<T>(v);
}

template <class T>
T Positive(const char* name, T fallback, double most, std::vector<std::string>& refused) {
  // For a fraction the bound is 0 itself, left out, so 0.5 passes and 0 does not. A whole type
  // starts from 1, which gives a clearer refusal text.
  if constexpr (std::is_floating_point_v<T>) return Number<T>(name, fallback, 0, most, refused, true);
  else return Number<T>(name, fallback, 1, most, refused);
}

// on or off, exactly those words.
bool Switch(const char* name, bool fallback, std::vector<std::string>& refused) {
  std::string text = Getenv(name);
  if (text.empty()) return fallback;
  if (text == "on" || text == "off") return text == "on";
  Refuse(refused, name, text, "on or off (exactly those words)");
  return fallback;
}

}  // namespace

const char* SchedulerModeName(SchedulerMode mode) {
  switch (mode) {
    case SchedulerMode::Lease: return "lease";
    case SchedulerMode::Always: return "always";
    case SchedulerMode::Never: return "never";
  }
  // Reached only by a value outside the three enumerators. The switch has no default case, so a
  // compiler that checks enum switches can point out a mode added without a name.
  return "lease";
}

std::optional<SchedulerMode> SchedulerModeNamed(std::string_view name) {
  // Compares with the names SchedulerModeName gives, so each is spelled once and letter case
  // counts. A new mode must be added to this list too, or its name will not be read.
  for (SchedulerMode mode : {SchedulerMode::Lease, SchedulerMode::Always, SchedulerMode::Never})
    if (name == SchedulerModeName(mode)) return mode;
  return std::nullopt;
}

std::string Usage() {
  // The numbers in brackets come from this object, so a default changed in the header changes here
  // as well.
  const Settings d;
  const std::pair<const char*, std::string> vars[] = {
      {"GO_ENV", "environment name: the configuration's member; demoEnv also means simulated trading [empty]"},
      {"REDIS_URL", "Redis host:port in place of the configured url [the configured url, else 127.0.0.1:6379]"},
      {"REDIS_SENTINELS", "host:port of each Redis Sentinel, comma-separated [none]"},
      {"REDIS_MASTER_NAME", "the master's name at the sentinels; with REDIS_SENTINELS replaces the address [none]"},
      {"ZARVIK_FluentBitUrl", "the log collector's host:port, no scheme [none: records are not forwarded]"},
      {"ORVEL_CANDLESDIMENTIONS", "texts joined by |, read into the configuration [empty]"},
      {"gitBranchName", "printed at start [empty]"},
      {"gitCommitID", "printed at start [empty]"},
      {"CURL_CA_BUNDLE", "PEM file of trusted roots for HTTPS [the system's]"},
      {"COLLECTOR_INSTANCE", "this collector's name among those sharing one Redis [the host name]"},
      {"COLLECTOR_FETCH_INFLIGHT", "candle fetches under way at most [" + std::to_string(d.fetchInflight) + "]"},
      {"COLLECTOR_CANDLE_RATE", "candle requests per second [" + platform::FormatFloat(d.candleRate) + "]"},
      {"COLLECTOR_POST_WORKERS", "collector posts under way at most [" + std::to_string(d.postWorkers) + "]"},
      {"COLLECTOR_POST_THREADS", "threads that drive those posts [" + std::to_string(d.postThreads) + "]"},
      {"COLLECTOR_POST_BUFFER_MB", "records waiting to be posted, MiB [" + std::to_string(d.postBufferBytes >> 20) + "]"},
      {"COLLECTOR_STOP_TIMEOUT",
       "seconds work under way may take on a stop [" + std::to_string(d.stopTimeout.count() / 1000) + "]"},
      {"COLLECTOR_REDIS_MAX_CONNECTIONS",
       "connections per Redis client at most [" + std::to_string(d.redisMaxConnections) + "]"},
      {"COLLECTOR_SCHEDULER", std::string("who runs the ticker poll and scan loops: lease, always or never [") +
                                  SchedulerModeName(d.scheduler) + "]"},
      {"COLLECTOR_METRICS_ADDR", "host:port of /metrics and /healthz [none: nothing listens]"},
      {"COLLECTOR_SPOOL_MB",
       "records kept in Redis until the collector took them, MiB [" + std::to_string(d.spoolBytes >> 20) + "]"},
      {"COLLECTOR_LIVE", std::string("closed candles over the exchange's WebSocket: on or off [") +
                             (d.live ? "on" : "off") + "]"},
      {"COLLECTOR_WS_URL", "the live road's WebSocket URL [connect.wsPublicBaseUrl with /public made /business]"},
      {"COLLECTOR_AUDIT_INTERVAL",
       "seconds between completeness audits, 1 to 3600 [" + std::to_string(d.auditInterval.count()) + "]"},
      {"COLLECTOR_AUDIT_SETTLE",
       "seconds after a bar's close before the audit expects it [" + std::to_string(d.auditSettle.count()) + "]"},
      {"COLLECTOR_REPAIR", std::string("queue fetch jobs for missing and forming bars: on or off [") +
                               (d.repair ? "on" : "off") + "]"},
      {"COLLECTOR_REPAIR_JOBS", "repair jobs queued per audit round at most [" + std::to_string(d.repairJobs) + "]"},
      {"COLLECTOR_POST_BATCH", "records per collector post at most; above 1 a JSON array [" +
                                   std::to_string(d.postBatch) + "]"},
      {"COLLECTOR_POST_LINGER_MS",
       "milliseconds a batch waits for more records [" + std::to_string(d.postLinger.count()) + "]"},
      {"COLLECTOR_CONFIG_FILE",
       "the configuration file read first [" + d.configPaths.primary + ", then " + d.configPaths.fallback + "]"},
  };
  std::string out =
      "usage: okx-collector [-h | --help | --version]\n"
      "\n"
      "Collects OKX market data into Redis and posts records to a Fluent Bit log\n"
      "collector. Every setting comes from the environment, read once at start.\n"
      "SIGTERM, SIGINT or SIGHUP stops it in order; a second signal ends it at once.\n"
      "\n"
      "Environment [default]:\n";
  for (const auto& [name, text] : vars) {
    std::string line = "  " + std::string(name);
    // Descriptions start at column 34, and a longer name would still get one blank.
    // COLLECTOR_REDIS_MAX_CONNECTIONS, 31 letters after two blanks, just fits.
    line.resize(std::max<size_t>(line.size() + 1, 34), ' ');
    out += line + text + "\n";
  }
  return out;
}

Settings SettingsFromEnvironment() {
  Settings s;
  s.goEnv = Getenv("GO_ENV");
  s.gitBranch = Getenv("gitBranchName");
  s.gitCommit = Getenv("gitCommitID");
  // A reference into the result itself. Redis addresses keep their text even when refused, so a
  // caller must look at this list before using them.
  auto& bad = s.refused;
  // A user or password in an address would be taken as a host name and
  // shown in every failure line: refused, and shown masked.
  s.redisUrl = Getenv("REDIS_URL");
  if (std::string problem = RedisAddressProblem(s.redisUrl); !problem.empty())
    Refuse(bad, "REDIS_URL", AddressShown(s.redisUrl), problem);
  std::string sentinelsShown, sentinelProblem;
  // Takes one piece up to each comma until nothing is left; a comma at the end leaves an empty
  // rest and ends the loop.
  for (std::string rest = Getenv("REDIS_SENTINELS"); !rest.empty();) {
    size_t comma = rest.find(',');
    std::string one = rest.substr(0, comma);
    // Empty pieces are skipped without a refusal, so "a:1,,b:2" gives two sentinels.
    if (!one.empty()) s.redisSentinels.push_back(one);
    // Only the first problem is kept, since the whole list gets a single line.
    if (sentinelProblem.empty()) sentinelProblem = RedisAddressProblem(one);
    // A password with a comma is split here: "u:a,b@h:1" gives "u:a,******@h:1". Refuse masks the
    // joined text again up to its last "@", which leaves "******@h:1".
    sentinelsShown += AddressShown(one) + (comma == std::string::npos ? "" : ",");
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  if (!sentinelProblem.empty()) Refuse(bad, "REDIS_SENTINELS", sentinelsShown, "each " + sentinelProblem);
  s.redisMasterName = Getenv("REDIS_MASTER_NAME");
  s.candleDimensions = Getenv("ORVEL_CANDLESDIMENTIONS");
  s.collectorAddress = Getenv("ZARVIK_FluentBitUrl");
  s.caBundle = Getenv("CURL_CA_BUNDLE");

  s.instance = Getenv("COLLECTOR_INSTANCE");
  if (s.instance.empty()) s.instance = DefaultInstance();
  s.fetchInflight = Positive<size_t>("COLLECTOR_FETCH_INFLIGHT", s.fetchInflight, 4096, bad);
  s.candleRate = Positive<double>("COLLECTOR_CANDLE_RATE", s.candleRate, 1000, bad);
  s.postWorkers = Positive<size_t>("COLLECTOR_POST_WORKERS", s.postWorkers, 256, bad);
  s.postThreads = Positive<size_t>("COLLECTOR_POST_THREADS", s.postThreads, 64, bad);
  // The variable is in MiB and the member in bytes, so the fallback is given in MiB and must be
  // kept equal to the header's default, which the help prints. 128 gives 134217728 bytes, and the
  // largest value, 2^20 MiB, gives 2^40.
  s.postBufferBytes = Positive<size_t>("COLLECTOR_POST_BUFFER_MB", 64, 1 << 20, bad) << 20;
  // Read as a fraction of seconds, then cut to whole milliseconds: 0.25 gives 250. The fallback 10
  // stands for the header's 10000 ms.
  s.stopTimeout = std::chrono::milliseconds(
      static_cast<int64_t>(Positive<double>("COLLECTOR_STOP_TIMEOUT", 10, 86400, bad) * 1000));
  s.redisMaxConnections = Positive<size_t>("COLLECTOR_REDIS_MAX_CONNECTIONS", s.redisMaxConnections, 65536, bad);
  if (std::string mode = Getenv("COLLECTOR_SCHEDULER"); !mode.empty()) {
    if (auto named = SchedulerModeNamed(mode)) s.scheduler = *named;
    else Refuse(bad, "COLLECTOR_SCHEDULER", mode, "lease, always or never");
  }
  s.metricsAddress = Getenv("COLLECTOR_METRICS_ADDR");
  // The same pairing as the post buffer: 256 here must match the header's size_t{256} << 20.
  s.spoolBytes = Positive<size_t>("COLLECTOR_SPOOL_MB", 256, 1 << 20, bad) << 20;
  s.live = Switch("COLLECTOR_LIVE", s.live, bad);
  s.wsUrl = Getenv("COLLECTOR_WS_URL");
  // rfind with position 0 looks only at the start of the text, so this is a prefix test, and it
  // minds letter case.
  if (!s.wsUrl.empty() && s.wsUrl.rfind("ws://", 0) != 0 && s.wsUrl.rfind("wss://", 0) != 0) {
    Refuse(bad, "COLLECTOR_WS_URL", s.wsUrl, "a ws:// or wss:// URL");
    // Unlike a refused Redis address, the text is dropped, which leaves the same state as an unset
    // variable.
    s.wsUrl.clear();
  }
  s.auditInterval = std::chrono::seconds(Number<int64_t>("COLLECTOR_AUDIT_INTERVAL", s.auditInterval.count(), 1, 3600, bad));
  // Number rather than Positive, because 0 is a valid wait here and for the linger below.
  s.auditSettle = std::chrono::seconds(Number<int64_t>("COLLECTOR_AUDIT_SETTLE", s.auditSettle.count(), 0, 86400, bad));
  s.repair = Switch("COLLECTOR_REPAIR", s.repair, bad);
  s.repairJobs = Positive<size_t>("COLLECTOR_REPAIR_JOBS", s.repairJobs, 10000, bad);
  s.postBatch = Positive<size_t>("COLLECTOR_POST_BATCH", s.postBatch, 10000, bad);
  s.postLinger = std::chrono::milliseconds(Number<int64_t>("COLLECTOR_POST_LINGER_MS", s.postLinger.count(), 0, 10000, bad));
  if (std::string file = Getenv("COLLECTOR_CONFIG_FILE"); !file.empty()) {
    s.configPaths.primary = file;
    // The fallback path stays filled in, so whoever opens the files has to check this flag before
    // trying it.
    s.configPaths.named = true;
  }
  return s;
}

}  // namespace core
