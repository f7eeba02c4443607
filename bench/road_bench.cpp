// The whole-process benchmarks of the daemon, printed as one table: the
// candle road uncapped at a few backlog sizes beside what Redis and the
// collector double take from plain clients, the road at the default pace,
// the idle footprint and the memory kept after a backlog. Micro benchmark results (Google Benchmark JSON)
// can be folded into the same table. bench/README.md says how to read it.
// One file, since every phase shares the rig, its checks and the table.
//
//   road_bench [--jobs=1000,5000] [--pace-jobs=200] [--idle-seconds=60]
//              [--backlog-jobs=600] [--binary=PATH] [--micro=FILE]
//              [--build=TEXT] [jobs] [binary]
//
// A count of 0 leaves that run out; `road_bench 2000` runs one road only.
#include <hiredis/hiredis.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "daemon_process.h"
#include "fast_collector.h"
#include "fast_exchange.h"
#include "peer_limits.h"
#include "platform/http.h"
#include "road_data.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/proc_stats.h"
#include "support/redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kInstance = "bench";
// The list name ends in the instance name, so it must change together with kInstance. With a wrong
// name LLEN would report 0 for a list that does not exist, and a run would look stored while jobs
// were still in work.
constexpr const char* kProcessing = "restQueue|processing|bench";
// The uncapped road: the highest pace the daemon accepts, 1000 requests/s,
// far above what the road reaches.
constexpr const char* kUncappedRate = "1000";

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- Redis probe

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// The bench's own connection to the daemon's Redis, for arranging and
// watching; opened before any count is taken, so no figure includes it.
class Probe {
 public:
  Probe(const std::string& host, int port) : c_(redisConnect(host.c_str(), port)) {
    // redisConnect gives null when it cannot allocate and otherwise a context whose err tells of a
    // failed connection, so both are tested.
    if (!c_ || c_->err) throw std::runtime_error("probe cannot reach redis");
  }
  ~Probe() { redisFree(c_); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Passes each argument with its length, so spaces or zero bytes in it need no quoting. The
  // pointers refer to the caller's strings, which outlive the call.
  Reply Cmd(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    std::vector<size_t> lens;
    for (const auto& a : argv) {
      args.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), args.data(), lens.data()));
    // A null reply means that the connection failed. An error answered by the server is an
    // ordinary reply of type error and reaches the caller.
    if (!r) throw std::runtime_error(std::string("redis probe: ") + c_->errstr);
    return Reply(r);
  }
  long long Int(const std::vector<std::string>& argv) {
    Reply r = Cmd(argv);
    // An error or nil reply becomes -1, which no count or length can be; TTL uses -1 itself for a
    // key without expiry.
    return r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }
  std::string Str(const std::vector<std::string>& argv) {
    Reply r = Cmd(argv);
    // A missing key gives nil and so the empty string, the same as a stored empty value.
    return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ? std::string(r->str, r->len) : "";
  }
  // One field of INFO <section>, as a number; -1 when missing.
  long long Info(const std::string& section, const std::string& field) {
    std::string text = Str({"INFO", section});
    // The leading line break keeps the name from matching the tail of a longer field. It is there
    // for the first field too, since a section opens with a title line.
    size_t at = text.find("\r\n" + field + ":");
    if (at == std::string::npos) return -1;
    // Skips the line break, the name and the colon, 3 characters plus the name: for
    // connected_clients that is 20. atoll stops at the end of the line.
    return std::atoll(text.c_str() + at + field.size() + 3);
  }
  // Sends every command, then reads every reply.
  std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& argv : commands) {
      std::vector<const char*> args;
      std::vector<size_t> lens;
      for (const auto& a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
      }
      // This only adds to hiredis's output buffer. The first redisGetReply below writes it all
      // out, so the batch costs one round trip.
      redisAppendCommandArgv(c_, static_cast<int>(args.size()), args.data(), lens.data());
    }
    std::vector<Reply> replies;
    for (size_t i = 0; i < commands.size(); ++i) {
      void* r = nullptr;
      if (redisGetReply(c_, &r) != REDIS_OK) throw std::runtime_error(std::string("redis probe: ") + c_->errstr);
      // Replies come back in the order of the commands, so callers index them by the command's
      // position.
      replies.emplace_back(static_cast<redisReply*>(r));
    }
    return replies;
  }

 private:
  redisContext* c_;
};

// ---------------------------------------------------------------- the rig

struct RoadResult {
  int jobs = 0;
  size_t candles = 0;
  bool complete = false;  // every key stored and every post arrived in time
  // All counted from the push; roadS is the later of the other two. When a run does not finish,
  // the time at which waiting stopped takes the place of the missing one, so a rate is a result
  // only where complete is true.
  double storedS = 0, postedS = 0, roadS = 0;
  // The daemon's CPU between the push and the end of the wait, with start-up left out.
  double cpuS = 0;
  testsupport::ProcStats peak;
  long long redisOpened = 0;    // total_connections_received over the run
  long long redisPeakHeld = 0;  // the daemon's connected clients at their most
  size_t exchangeConns = 0, collectorConns = 0;
  size_t collectorPosts = 0;  // requests the collector took, of any records
  size_t maxPer2s = 0;  // candle requests in the busiest 2 s
  long long stdoutBytes = 0;
  std::vector<std::string> problems;  // failed checks; empty when all hold
  // Both rates divide the candles asked for, not those that arrived, and give 0 when no time was
  // measured.
  double candleRate() const { return roadS > 0 ? static_cast<double>(candles) / roadS : 0; }
  double postRate() const { return postedS > 0 ? static_cast<double>(candles) / postedS : 0; }
  // For example, 2 s of CPU over 100,000 candles is 20 µs each.
  double cpuPerCandleUs() const { return candles ? cpuS * 1e6 / static_cast<double>(candles) : 0; }
};

struct IdleResult {
  double seconds = 0, cpuS = 0;
  testsupport::ProcStats last, peak;
  long long redisOpened = 0;
  std::vector<std::string> problems;
};

// One private Redis and the two doubles, shared by every run; each run
// starts its own daemon.
class Rig {
 public:
  // extra: settings for every daemon of the run (--env), under a run's own.
  Rig(std::string binary, std::map<std::string, std::string> extra)
      : binary_(std::move(binary)), extra_(std::move(extra)), probe_("127.0.0.1", redis_.port()) {
    // The settings file goes into the directory every daemon is started in, so one file serves all
    // runs; what differs between runs comes in through the environment.
    dir_.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange_.BaseUrl(), "k", "s", "p"));
  }

  bench::FastExchange& exchange() { return exchange_; }
  bench::FastCollector& collector() { return collector_; }
  Probe& probe() { return probe_; }
  int redisPort() const { return redis_.port(); }

  std::unique_ptr<bench::DaemonProcess> Start(const std::map<std::string, std::string>& extra) {
    // Later entries win: these defaults, then the settings given for the whole rig, then the run's
    // own. The zone matches the one main sets for itself, so both sides render times alike.
    std::map<std::string, std::string> env = {{"REDIS_URL", redis_.address()},
                                              {"ZARVIK_FluentBitUrl", collector_.Address()},
                                              {"COLLECTOR_INSTANCE", kInstance},
                                              {"TZ", "UTC"}};
    for (const auto& [k, v] : extra_) env[k] = v;
    for (const auto& [k, v] : extra) env[k] = v;
    return std::make_unique<bench::DaemonProcess>(binary_, dir_.path(), env);
  }

  // Until the daemon waits on the queue and has made its start-up calls.
  bool WaitIdle(bench::DaemonProcess& d, milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end && d.Running()) {
      // CLIENT LIST shows the last command of each connection, so blmove appears once a worker of
      // the daemon blocks on the queue.
      bool popping = probe_.Str({"CLIENT", "LIST"}).find("cmd=blmove") != std::string::npos;
      // The two other requests are the clock probe and the first ticker poll. Waiting for them
      // keeps start-up work out of the timed part.
      if (popping && exchange_.counts().other >= 2) {
        std::this_thread::sleep_for(milliseconds(300));  // the scan loops' first steps
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Reached both on timeout and when the daemon has ended; the caller treats the two alike.
    return false;
  }

  // Called between runs so that the large output files do not add up on disk. StdoutBytes has to
  // be read first, and the daemon must be gone.
  void RemoveOutput() {
    std::error_code ec;
    std::filesystem::remove(dir_.path() + "/daemon.stdout", ec);
  }

 private:
  std::string binary_;
  std::map<std::string, std::string> extra_;
  // Declared before probe_, because members are built in this order and the probe connects to this
  // server's port in the constructor's list.
  testsupport::RedisServer redis_;
  bench::FastExchange exchange_;
  bench::FastCollector collector_;
  testsupport::TempDir dir_;
  Probe probe_;
};

// The backlog pushed with one LPUSH onto a daemon already waiting, timed
// from the push until every candle key exists (with every job out of the
// processing list) and every post has arrived.
RoadResult RunRoad(Rig& rig, const std::vector<bench::BenchJob>& jobs,
                   const std::map<std::string, std::string>& env, seconds timeout) {
  RoadResult res;
  res.jobs = static_cast<int>(jobs.size());
  res.candles = jobs.size() * bench::kRowsPerPage;
  Probe& probe = rig.probe();
  // The wait below counts every key in the database, so leftovers of an earlier run would make it
  // end too soon.
  probe.Cmd({"FLUSHALL"});
  rig.exchange().Load(jobs);
  rig.exchange().Reset();
  rig.collector().Reset(res.candles);
  // Reset leaves the connection counts standing, so the run's own share is the difference from
  // these two readings.
  const size_t exchangeConns0 = rig.exchange().counts().connections;
  const size_t collectorConns0 = rig.collector().connections();
  // Taken before the daemon starts, so it holds the bench's connections alone and can be
  // subtracted from later readings.
  const long long ownClients = probe.Info("clients", "connected_clients");

  auto daemon = rig.Start(env);
  // Sampling starts before the daemon is ready, so the peaks include its start-up.
  testsupport::ProcSampler sampler(daemon->pid(), milliseconds(20));
  if (!rig.WaitIdle(*daemon, seconds(30))) {
    res.problems.push_back("daemon did not reach its queue wait: " + daemon->StderrHead(500));
    return res;
  }
  // A setting that does not read ends the daemon's start: say which.
  if (std::string head = daemon->StdoutHead(16 * 1024); head.find("setting refused") != std::string::npos)
    res.problems.push_back("daemon refused a setting: " + head.substr(head.find("setting refused"), 120));
  // One command carries the whole backlog, so the daemon never finds a half-filled queue and the
  // push adds a single round trip to the time.
  std::vector<std::string> push = {"LPUSH", "restQueue"};
  for (const auto& j : jobs) push.push_back(j.entry);
  // The baselines are read before the clock starts, which keeps their cost outside the measured
  // time.
  const long long opened0 = probe.Info("stats", "total_connections_received");
  const double cpu0 = testsupport::CpuSeconds(daemon->pid());
  const auto t0 = Clock::now();
  probe.Cmd(push);

  // Candle and refer per candle, an index per job, and the daemon's own
  // heartbeat and scheduler lease.
  const long long keysWanted = static_cast<long long>(res.candles) * 2 + res.jobs + 2;
  std::optional<Clock::time_point> storedAt, postedAt;
  auto nextClients = t0;
  const auto deadline = t0 + timeout;
  while (Clock::now() < deadline && (!storedAt || !postedAt)) {
    // The collector stamped the arrival itself, so this time is not rounded up to the next turn of
    // this loop.
    if (!postedAt && rig.collector().candles() >= res.candles) postedAt = rig.collector().reachedAt();
    if (!storedAt) {
      // The key count alone is not enough, since a job may still be in the processing list after
      // its last key is written; both lists must be empty as well. This time is found by polling,
      // so it can be late by one sleep and one round trip.
      auto r = probe.Pipeline({{"DBSIZE"}, {"LLEN", "restQueue"}, {"LLEN", kProcessing}});
      auto now = Clock::now();
      if (r[0]->integer >= keysWanted && r[1]->integer == 0 && r[2]->integer == 0) storedAt = now;
    }
    // The costlier client count and the check on the process run every 50 ms, not on every turn,
    // to disturb the server less.
    if (Clock::now() >= nextClients) {
      res.redisPeakHeld = std::max(res.redisPeakHeld, probe.Info("clients", "connected_clients") - ownClients);
      nextClients += milliseconds(50);
      if (!daemon->Running()) break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  // Read straight after the wait, before the checks below, so that anything the daemon does during
  // them is not charged to the candles.
  const double cpu1 = testsupport::CpuSeconds(daemon->pid());
  res.peak = sampler.Stop();
  res.redisOpened = probe.Info("stats", "total_connections_received") - opened0;
  res.cpuS = cpu1 - cpu0;
  res.complete = storedAt && postedAt;
  auto end = Clock::now();
  res.collectorPosts = rig.collector().posts();
  // A run that timed out reports the time it was given, not the time it would have needed.
  res.storedS = Secs((storedAt ? *storedAt : end) - t0);
  res.postedS = Secs((postedAt ? *postedAt : end) - t0);
  res.roadS = std::max(res.storedS, res.postedS);
  if (!storedAt) res.problems.push_back("not all stored within " + std::to_string(timeout.count()) + " s");
  if (!postedAt)
    res.problems.push_back("posts: " + std::to_string(rig.collector().candles()) + " of " +
                           std::to_string(res.candles) + " within the time");

  // What arrived is what was asked for, once each.
  std::vector<std::vector<std::string>> zcards;
  // Index members are unique, so a candle stored twice still counts once; a short index means
  // candles that are missing.
  for (const auto& j : jobs) zcards.push_back({"ZCARD", bench::IndexKey(j)});
  size_t short_ = 0;
  for (const Reply& r : probe.Pipeline(zcards))
    if (r->integer != bench::kRowsPerPage) ++short_;
  if (short_) res.problems.push_back(std::to_string(short_) + " indexes without all their candles");
  const long long life = bench::CandleLifetimeSeconds();
  // Samples the jobs evenly: 5,000 jobs give a step of 100 and so 50 checks, and fewer than 100
  // jobs are all checked. The first bad candle ends the loop, so one fault does not fill the
  // report.
  for (size_t i = 0; i < jobs.size(); i += std::max<size_t>(1, jobs.size() / 50)) {
    std::string key = bench::FirstCandleKey(jobs[i]);
    long long ttl = probe.Int({"TTL", key}), referTtl = probe.Int({"TTL", key + "|refer"});
    // TTL answers -1 for a key without expiry and -2 for a missing one, so the lower bound catches
    // both. The upper bound catches a lifetime that is too long.
    if (probe.Str({"GET", key}).rfind("[\"", 0) != 0 || probe.Str({"GET", key + "|refer"}) != "1" || ttl <= 0 ||
        ttl > life || referTtl <= 0 || referTtl > life) {
      res.problems.push_back("candle " + key + " stored wrongly");
      break;
    }
  }
  auto ex = rig.exchange().counts();
  if (ex.rejected) res.problems.push_back(std::to_string(ex.rejected) + " requests rejected: " + ex.firstReject);
  // Tested for inequality: too few means pages never fetched, too many means pages fetched again.
  if (ex.served != jobs.size())
    res.problems.push_back(std::to_string(ex.served) + " pages served for " + std::to_string(jobs.size()) + " jobs");
  if (rig.collector().bad()) res.problems.push_back("bad posts: " + rig.collector().firstBad());
  // Only the excess is reported here; a shortfall was already noted when the wait ended without
  // postedAt.
  if (rig.collector().candles() > res.candles)
    res.problems.push_back(std::to_string(rig.collector().candles() - res.candles) + " candle posts twice");
  res.exchangeConns = ex.connections - exchangeConns0;
  res.collectorConns = rig.collector().connections() - collectorConns0;
  res.maxPer2s = rig.exchange().MaxArrivalsWithin(milliseconds(2000));

  std::optional<int> status = daemon->Stop(seconds(30));
  // An empty optional compares unequal to 0, so a daemon that outlived the timeout fails here too
  // and is reported as hung.
  if (status != 0) res.problems.push_back("daemon stop: " + (status ? "exit " + std::to_string(*status) : "hung"));
  // Measured after the stop, when the output can no longer grow, and before RemoveOutput deletes
  // it.
  res.stdoutBytes = daemon->StdoutBytes();
  daemon.reset();
  rig.RemoveOutput();
  return res;
}

IdleResult RunIdle(Rig& rig, seconds length) {
  IdleResult res;
  rig.probe().Cmd({"FLUSHALL"});
  rig.exchange().Reset();
  // No settings of the run's own, so the daemon uses the rig's environment and its defaults for
  // the rest.
  auto daemon = rig.Start({});
  if (!rig.WaitIdle(*daemon, seconds(30))) {
    res.problems.push_back("daemon did not reach its queue wait");
    return res;
  }
  std::this_thread::sleep_for(seconds(2));  // start-up allocations settle
  // A coarser interval than in RunRoad: little changes while idle, and each sample reads the
  // process's figures afresh.
  testsupport::ProcSampler sampler(daemon->pid(), milliseconds(500));
  const long long opened0 = rig.probe().Info("stats", "total_connections_received");
  const double cpu0 = testsupport::CpuSeconds(daemon->pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(length);
  res.cpuS = testsupport::CpuSeconds(daemon->pid()) - cpu0;
  // The measured length, not the requested one, since a sleep can overrun and the CPU share is
  // divided by it.
  res.seconds = Secs(Clock::now() - t0);
  res.peak = sampler.Stop();
  // The last sample is the state at the end of the idle time, while the peak may be an earlier
  // moment.
  res.last = sampler.Last();
  res.redisOpened = rig.probe().Info("stats", "total_connections_received") - opened0;
  if (!daemon->Running()) res.problems.push_back("daemon ended while idle");
  if (auto ex = rig.exchange().counts(); ex.rejected) res.problems.push_back("exchange: " + ex.firstReject);
  daemon.reset();
  rig.RemoveOutput();
  return res;
}

// A backlog of posts built up behind a black-holed collector, then
// delivered once it answers again: RSS idle before the push, at the peak,
// and once every record is delivered and the daemon has been quiet a while.
struct BacklogMemoryResult {
  int jobs = 0;
  size_t candles = 0;
  // Three moments of one daemon. A run that fails before its samples leaves these at their
  // defaults, which the table's check has to allow for.
  testsupport::ProcStats idle, peak, after;
  double deliverS = 0;  // from the collector's return to the last record
  std::vector<std::string> problems;
};

BacklogMemoryResult RunBacklogMemory(Rig& rig, int n, const std::map<std::string, std::string>& extra) {
  BacklogMemoryResult res;
  res.jobs = n;
  res.candles = static_cast<size_t>(n) * bench::kRowsPerPage;
  std::vector<bench::BenchJob> jobs = bench::MakeJobs(n);
  Probe& probe = rig.probe();
  probe.Cmd({"FLUSHALL"});
  rig.exchange().Load(jobs);
  rig.exchange().Reset();
  // The fault-injecting double: it can take connections and never read them.
  testsupport::FakeCollector collector;
  collector.SetMode(testsupport::FakeCollector::Mode::BlackHole);
  std::map<std::string, std::string> env = {{"COLLECTOR_CANDLE_RATE", kUncappedRate},
                                            {"ZARVIK_FluentBitUrl", collector.Address()}};
  // The caller's settings replace the two above. Start then lays the result over the rig's own, so
  // a run's value wins there as well.
  for (const auto& [k, v] : extra) env[k] = v;
  auto daemon = rig.Start(env);
  if (!rig.WaitIdle(*daemon, seconds(30))) {
    res.problems.push_back("daemon did not reach its queue wait");
    return res;
  }
  std::this_thread::sleep_for(seconds(2));  // start-up allocations settle
  // The baseline that the final memory is compared with, taken before any job is queued. A failed
  // read gives a default record.
  res.idle = testsupport::ReadProcStats(daemon->pid()).value_or(testsupport::ProcStats{});
  testsupport::ProcSampler sampler(daemon->pid(), milliseconds(100));

  std::vector<std::string> push = {"LPUSH", "restQueue"};
  for (const auto& j : jobs) push.push_back(j.entry);
  probe.Cmd(push);
  const long long keysWanted = static_cast<long long>(res.candles) * 2 + res.jobs + 2;
  auto deadline = Clock::now() + seconds(120);
  bool stored = false;
  while (!stored && Clock::now() < deadline && daemon->Running()) {
    auto r = probe.Pipeline({{"DBSIZE"}, {"LLEN", "restQueue"}, {"LLEN", kProcessing}});
    // The same three conditions as in RunRoad. The collector stays deaf until they hold, so the
    // posts pile up in the daemon while the storing goes on.
    stored = r[0]->integer >= keysWanted && r[1]->integer == 0 && r[2]->integer == 0;
    if (!stored) std::this_thread::sleep_for(milliseconds(20));
  }
  if (!stored) res.problems.push_back("not all stored within 120 s");

  // Switching the mode starts the delivery, and the clock for deliverS starts with it.
  collector.SetMode(testsupport::FakeCollector::Mode::Normal);
  const auto back = Clock::now();
  // Each record once; a retried one may be taken twice when its first
  // answer was lost in the hole.
  collector.WaitForAccepted(res.candles, seconds(300));
  res.deliverS = Secs(Clock::now() - back);
  if (size_t delivered = collector.DistinctRecords().size(); delivered != res.candles)
    res.problems.push_back("records delivered: " + std::to_string(delivered) + " of " + std::to_string(res.candles));
  std::this_thread::sleep_for(seconds(10));  // quiet: what the daemon keeps, not what it is still using
  // Stopped after the quiet time, so the peak covers both the build-up and the delivery, and the
  // last sample shows what stayed resident.
  res.peak = sampler.Stop();
  res.after = sampler.Last();
  // Reads at most the first 64 MiB of the output, so a long log does not fill the bench's own
  // memory.
  if (std::string out = daemon->StdoutHead(64 << 20); out.find("post queue full") != std::string::npos)
    res.problems.push_back("records dropped: the backlog did not fit the post queue");
  std::optional<int> status = daemon->Stop(seconds(30));
  if (status != 0) res.problems.push_back("daemon stop: " + (status ? "exit " + std::to_string(*status) : "hung"));
  daemon.reset();
  rig.RemoveOutput();
  return res;
}

// ---------------------------------------------------------------- the table

std::string Num(double v, int decimals = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string_view s = buf;
  std::string out;
  // The sign is taken off first so that the grouping counts digits alone: -123 must not become
  // -,123.
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // find gives npos for a number without a decimal point, and the minimum turns that into the
  // whole length.
  size_t digits = std::min(s.find('.'), s.size());
  for (size_t i = 0; i < digits; ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567.5 has seven, so before
    // the second and the fifth, giving 1,234,567.5.
    if (i > 0 && (digits - i) % 3 == 0) out += ',';
    out += s[i];
  }
  out += s.substr(digits);
  return out;
}

std::string Mib(long kib) { return Num(static_cast<double>(kib) / 1024.0, 1) + " MiB"; }

class Table {
 public:
  // A section row spans the table, so Print leaves it out when it works out the column widths.
  void Section(const std::string& title) { rows_.push_back({title, "", "", "", true}); }
  void Add(const std::string& what, const std::string& value, const std::string& target = "",
           const std::string& verdict = "") {
    rows_.push_back({what, value, target, verdict, false});
  }
  // Target and its verdict.
  void Check(const std::string& what, const std::string& value, const std::string& target, bool met) {
    // The verdict is text in the table and nothing more; a missed target does not change the
    // program's exit status.
    Add(what, value, target, met ? "met" : "NOT met");
  }
  void Print(const std::string& title) const {
    // The smallest widths are the lengths of the headings, "measurement" being 11 characters.
    std::vector<size_t> w = {11, 6, 6, 7};
    for (const Row& r : rows_) {
      if (r.section) continue;
      // Two more characters for the indent that Print puts before each measurement.
      w[0] = std::max(w[0], Width(r.what) + 2);
      w[1] = std::max(w[1], Width(r.value));
      w[2] = std::max(w[2], Width(r.target));
      w[3] = std::max(w[3], Width(r.verdict));
    }
    // The nine extra characters are the three separators of three characters each.
    size_t total = w[0] + w[1] + w[2] + w[3] + 9;
    std::printf("\n%s\n%s\n", title.c_str(), std::string(std::max(total, Width(title)), '=').c_str());
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
      std::printf("%s | %s | %s | %s\n", Pad(a, w[0]).c_str(), Pad(b, w[1]).c_str(), Pad(c, w[2]).c_str(),
                  Pad(d, w[3]).c_str());
    };
    line("measurement", "figure", "target", "verdict");
    std::printf("%s\n", std::string(total, '-').c_str());
    for (const Row& r : rows_) {
      if (r.section) std::printf("%s\n", r.what.c_str());
      else line("  " + r.what, r.value, r.target, r.verdict);
    }
  }

 private:
  struct Row {
    std::string what, value, target, verdict;
    bool section;
  };
  // Columns count characters, not bytes (µ, ≤, ≥ are two or three).
  static size_t Width(const std::string& s) {
    size_t n = 0;
    // In UTF-8 the bytes after the first of a character start with the bits 10 and are not
    // counted, so "≤ 5" is five bytes but three columns.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  static std::string Pad(const std::string& s, size_t w) {
    size_t n = Width(s);
    // Text that already fills the column is returned whole, never cut.
    return n >= w ? s : s + std::string(w - n, ' ');
  }
  std::vector<Row> rows_;
};

std::string Problems(const std::vector<std::string>& p) {
  if (p.empty()) return "all checks hold";
  std::string s;
  for (const auto& x : p) s += (s.empty() ? "" : "; ") + x;
  return s;
}

// The road needs both peers, so it cannot pass the lower of them: Redis
// at its best way of taking the store (a page per round trip, when that is
// faster) and the collector. The unpipelined figure is shown beside it, as
// what a store sending one command at a time could reach.
struct Limits {
  bench::RateRun unpipelined, pipelined, posts;
  bench::RateRun postsWide;  // four times the threads: the double's headroom
  int connections = 0, postThreads = 0;
  // The better of the two ways to store counts, so the road is held to the most that Redis showed
  // in this run.
  double redis() const { return std::max(unpipelined.rate(), pipelined.rate()); }
  double lower() const { return std::min(redis(), posts.rate()); }
  std::string lowerName() const {
    // Follows the same comparisons as lower(), so the name belongs to the figure shown. On a tie
    // the collector is named, and between the two Redis ways the pipelined one.
    if (posts.rate() <= redis()) return "collector posts";
    return pipelined.rate() >= unpipelined.rate() ? "Redis, a page per round trip" : "Redis, unpipelined";
  }
};

void AddRoad(Table& t, const RoadResult& r, const Limits* limits, bool targeted) {
  t.Add("time to all stored / all posted", Num(r.storedS, 2) + " s / " + Num(r.postedS, 2) + " s");
  std::string rate = Num(r.candleRate()) + " candles/s";
  // Three outcomes: no target for a size that is not judged, a verdict when both peers can carry
  // 20,000 candles/s, and "n/a" with the limit when they cannot, since the daemon cannot outrun
  // its peers.
  if (!targeted || !limits) {
    t.Add("candles/s (all stored and posted)", rate);
  } else if (limits->lower() >= 20000) {
    t.Check("candles/s (all stored and posted)", rate, "≥ 20,000", r.complete && r.candleRate() >= 20000);
  } else {
    t.Add("candles/s (all stored and posted)", rate, "≥ 20,000", "n/a: limit " + Num(limits->lower()));
  }
  t.Add("records posted/s", Num(r.postRate()) + " records/s in " + Num(static_cast<double>(r.collectorPosts)) +
                               " posts");
  if (limits) {
    // A road at 30,000 candles/s with a lower limit of 40,000 shows 75 %. A limit of 0, from a
    // failed measurement, gives 0 and not a division by zero.
    double share = limits->lower() > 0 ? 100 * r.candleRate() / limits->lower() : 0;
    std::string v = Num(share, 1) + " % of " + Num(limits->lower()) + " (" + limits->lowerName() + ")";
    // Needs complete as well, because an unfinished run computes its rate from candles that never
    // arrived.
    if (targeted) t.Check("share of the lower same-run limit", v, "≥ 60 %", r.complete && share >= 60);
    else t.Add("share of the lower same-run limit", v);
    double unpiped = limits->unpipelined.rate();
    t.Add("share of the unpipelined Redis limit (a)", Num(unpiped > 0 ? 100 * r.candleRate() / unpiped : 0, 1) + " %");
  }
  t.Check("daemon CPU per candle", Num(r.cpuPerCandleUs(), 1) + " µs", "≤ 20 µs", r.cpuPerCandleUs() <= 20);
  t.Check("peak RSS", Mib(r.peak.rssKiB), "≤ 64 MiB", r.peak.rssKiB <= 64 * 1024);
  t.Check("peak threads", std::to_string(r.peak.threads), "≤ 64", r.peak.threads <= 64);
  t.Add("peak descriptors", std::to_string(r.peak.fds));
  t.Add("Redis connections opened (run)", std::to_string(r.redisOpened));
  t.Add("Redis connections held at peak", std::to_string(r.redisPeakHeld));
  t.Add("HTTP connections: exchange / collector",
        std::to_string(r.exchangeConns) + " / " + std::to_string(r.collectorConns));
  t.Add("daemon stdout per candle",
        r.candles ? Num(static_cast<double>(r.stdoutBytes) / static_cast<double>(r.candles)) + " bytes" : "-");
  t.Add("checks", Problems(r.problems), "", r.problems.empty() ? "ok" : "FAILED");
}

void AddLimits(Table& t, const Limits& l) {
  auto fig = [](const bench::RateRun& r, const char* unit) {
    std::string s = Num(r.rate()) + " " + unit + " (" + Num(r.seconds, 2) + " s)";
    // Errors are shown beside the rate, as a rate with failed commands in it is not comparable
    // with the others.
    if (r.errors) s += ", " + std::to_string(r.errors) + " errors: " + r.firstError;
    return s;
  };
  t.Add("(a) Redis, unpipelined, " + std::to_string(l.connections) + " connections", fig(l.unpipelined, "candles/s"));
  t.Add("(b) Redis, a page per round trip, " + std::to_string(l.connections) + " connections",
        fig(l.pipelined, "candles/s"));
  t.Add("collector double, keep-alive, " + std::to_string(l.postThreads) + " threads", fig(l.posts, "posts/s"));
  t.Add("collector double, keep-alive, " + std::to_string(4 * l.postThreads) + " threads (headroom)",
        fig(l.postsWide, "posts/s"));
}

// Three significant figures in the unit that suits.
std::string Duration(double ns) {
  const char* unit = "ns";
  double v = ns;
  if (ns >= 1e6) {
    unit = "ms";
    v = ns / 1e6;
  } else if (ns >= 1e3) {
    unit = "µs";
    v = ns / 1e3;
  }
  // Fewer decimals as the number grows: 1,234 ns shows as 1.23 µs, 45,600 ns as 45.6 µs and
  // 250,000 ns as 250 µs.
  return Num(v, v >= 100 ? 0 : v >= 10 ? 1 : 2) + " " + unit;
}

// Google Benchmark's JSON: one row per benchmark.
void AddMicro(Table& t, const std::string& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  // A file that cannot be opened gives empty text, which fails to parse, so it ends here as a row
  // in the table and the other results still print.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("benchmarks")) {
    t.Add("micro benchmark results", "unreadable: " + file);
    return;
  }
  for (const auto& b : doc["benchmarks"].GetArray()) {
    // Repeated benchmarks also report aggregates such as mean and median; leaving those out keeps
    // one kind of row. Files without run_type are taken whole.
    if (b.HasMember("run_type") && std::string(b["run_type"].GetString()) != "iteration") continue;
    std::string unit = b.HasMember("time_unit") ? b["time_unit"].GetString() : "ns";
    // Brings every benchmark to nanoseconds first, so Duration can pick the unit from the size. An
    // unknown unit is read as nanoseconds.
    double toNs = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "us" ? 1e3 : 1;
    std::string value = Duration(b["real_time"].GetDouble() * toNs) + " (cpu " +
                        Duration(b["cpu_time"].GetDouble() * toNs) + ")";
    if (b.HasMember("items_per_second")) value += ", " + Num(b["items_per_second"].GetDouble()) + " items/s";
    if (b.HasMember("bytes_per_second"))
      value += ", " + Num(b["bytes_per_second"].GetDouble() / (1 << 20), 1) + " MiB/s";
    t.Add(b["name"].GetString(), value);
  }
}

struct Options {
  std::vector<int> jobs = {1000, 5000};
  int paceJobs = 200;
  int idleSeconds = 60;
  int backlogJobs = 600;
  std::string binary = COLLECTOR_BINARY;
  std::string micro;
  std::string build;
  std::map<std::string, std::string> env;  // --env=NAME=VALUE, repeatable
};

std::vector<int> IntList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  // Items that are zero, negative or not numbers are dropped: "1000,0,x" gives 1000 alone, and "0"
  // gives an empty list, which runs no road.
  for (std::string item; std::getline(ss, item, ',');)
    if (int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The equals sign is part of the match, so an option given without one is not recognised and
    // ends as unknown, as does a longer name with the same beginning.
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string p = std::string(name) + "=";
      if (a.rfind(p, 0) == 0) return a.substr(p.size());
      return std::nullopt;
    };
    if (auto v = value("--jobs")) o.jobs = IntList(*v);
    else if (auto v2 = value("--pace-jobs")) o.paceJobs = std::atoi(v2->c_str());
    else if (auto v3 = value("--idle-seconds")) o.idleSeconds = std::atoi(v3->c_str());
    else if (auto v4 = value("--binary")) o.binary = *v4;
    else if (auto v5 = value("--micro")) o.micro = *v5;
    else if (auto v6 = value("--build")) o.build = *v6;
    else if (auto v7 = value("--backlog-jobs")) o.backlogJobs = std::atoi(v7->c_str());
    else if (auto v8 = value("--env")) {
      // Splits at the first equals sign, so the value may contain more of them. An empty name is
      // refused, an empty value is allowed.
      size_t eq = v8->find('=');
      if (eq == std::string::npos || eq == 0) throw std::runtime_error("--env takes NAME=VALUE: " + a);
      o.env[v8->substr(0, eq)] = v8->substr(eq + 1);
    }
    else if (a.rfind("--", 0) == 0) throw std::runtime_error("unknown option " + a);
    else positional.push_back(a);
  }
  // The older form: one road, nothing else.
  if (!positional.empty()) {
    o.jobs = IntList(positional[0]);
    o.paceJobs = 0;
    o.idleSeconds = 0;
    o.backlogJobs = 0;
  }
  if (positional.size() > 1) o.binary = positional[1];
  // The daemon starts in a scratch directory: a relative path would not
  // name it there.
  std::error_code ec;
  // canonical also fails for a path that does not exist, so a wrong binary is reported before any
  // server is started.
  std::filesystem::path binary = std::filesystem::canonical(o.binary, ec);
  if (ec) throw std::runtime_error("no daemon binary at " + o.binary);
  o.binary = binary.string();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  try {
    opt = Parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  // The records are made here as the daemon makes them: in its zone.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  platform::HttpGlobalInit();
  Rig rig(opt.binary, opt.env);
  Table table;
  // Turns false when a run's own checks fail. Targets that are not met leave it alone.
  bool ok = true;
  const core::Settings defaults;

  for (int n : opt.jobs) {
    std::printf("road: %d jobs uncapped ...\n", n);
    std::fflush(stdout);
    std::vector<bench::BenchJob> jobs = bench::MakeJobs(n);
    RoadResult road = RunRoad(rig, jobs, {{"COLLECTOR_CANDLE_RATE", kUncappedRate}}, seconds(150));
    ok = ok && road.problems.empty();

    std::printf("limits: %d jobs ...\n", n);
    std::fflush(stdout);
    std::vector<bench::PageWork> pages;
    pages.reserve(jobs.size());
    // Built after the road has finished and its daemon has stopped, so making the data takes no
    // CPU from the timed run.
    for (const auto& j : jobs) pages.push_back(bench::MakePageWork(j));
    Limits limits;
    // The daemon's store connections: what it held at its peak less its
    // blocking pop; the configured fetch bound if that reads as nothing.
    limits.connections = static_cast<int>(road.redisPeakHeld > 1 ? road.redisPeakHeld - 1
                                                                 : static_cast<long long>(defaults.fetchInflight));
    limits.postThreads = static_cast<int>(defaults.postWorkers);
    // Flushed before each measurement, so both ways of storing start from an empty database and
    // write new keys.
    rig.probe().Cmd({"FLUSHALL"});
    limits.unpipelined = bench::StoreUnpipelined("127.0.0.1", rig.redisPort(), pages, limits.connections);
    rig.probe().Cmd({"FLUSHALL"});
    limits.pipelined = bench::StorePipelined("127.0.0.1", rig.redisPort(), pages, limits.connections);
    rig.probe().Cmd({"FLUSHALL"});
    // Expecting 0 candles turns the collector's timing off while it goes on counting, and the
    // count is compared with the client's own below.
    rig.collector().Reset(0);
    limits.posts = bench::PostKeepAlive(rig.collector().Address(), pages, limits.postThreads);
    // A difference is entered as an error of the post figure, so it appears in the table beside
    // the rate.
    if (rig.collector().candles() != limits.posts.candles) {
      ++limits.posts.errors;
      limits.posts.firstError = "collector counted " + std::to_string(rig.collector().candles());
    }
    // Comes after the comparison, because the collector is not reset in between and its count now
    // grows past the first measurement.
    limits.postsWide = bench::PostKeepAlive(rig.collector().Address(), pages, 4 * limits.postThreads);

    std::string settings;
    for (const auto& [k, v] : opt.env) settings += ", " + k + "=" + v;
    table.Section("Road, uncapped, N=" + Num(n) + " jobs × 100 candles (COLLECTOR_CANDLE_RATE=" + kUncappedRate +
                  settings + ", timed from the push, daemon idle)");
    // Only the run of 1,000 jobs is held to the throughput and share targets; other sizes show
    // those figures without a verdict.
    AddRoad(table, road, &limits, n == 1000);
    table.Section("Limits, same run, N=" + Num(n) + " (same candles, same redis-server, daemon stopped)");
    AddLimits(table, limits);
    table.Add("lower limit: min(Redis best of (a), (b); collector)",
              Num(limits.lower()) + " candles/s (" + limits.lowerName() + ")");
  }

  if (opt.paceJobs > 0) {
    std::printf("pace: %d jobs at the default pace ...\n", opt.paceJobs);
    std::fflush(stdout);
    // The time allowed grows with the backlog, one second for every five jobs on top of 60: 200
    // jobs get 100 s.
    RoadResult road = RunRoad(rig, bench::MakeJobs(opt.paceJobs), {}, seconds(60 + opt.paceJobs / 5));
    ok = ok && road.problems.empty();
    // One request brings one page, so the pace in requests times the rows per page is the highest
    // candle rate the setting permits.
    double allowed = defaults.candleRate * bench::kRowsPerPage;
    double share = 100 * road.candleRate() / allowed;
    table.Section("Road at the default pace, N=" + Num(opt.paceJobs) + " (" + Num(defaults.candleRate, 0) +
                  " requests/s × 100 rows = " + Num(allowed) + " candles/s allowed)");
    table.Add("time to all stored / all posted", Num(road.storedS, 2) + " s / " + Num(road.postedS, 2) + " s");
    table.Add("candles/s", Num(road.candleRate()) + " candles/s");
    table.Check("share of what the pace allows", Num(share, 1) + " %", "≥ 95 %", road.complete && share >= 95);
    table.Check("candle requests in the busiest 2 s", std::to_string(road.maxPer2s), "≤ 40 (exchange limit)",
                road.maxPer2s <= 40);
    table.Add("daemon CPU per candle", Num(road.cpuPerCandleUs(), 1) + " µs");
    table.Add("peak RSS / threads", Mib(road.peak.rssKiB) + " / " + std::to_string(road.peak.threads));
    table.Add("checks", Problems(road.problems), "", road.problems.empty() ? "ok" : "FAILED");
  }

  if (opt.idleSeconds > 0) {
    std::printf("idle: %d s ...\n", opt.idleSeconds);
    std::fflush(stdout);
    IdleResult idle = RunIdle(rig, seconds(opt.idleSeconds));
    ok = ok && idle.problems.empty();
    // The share of one core: 60 ms of CPU over 60 s is 0.1 %, just within the target.
    double cpuPct = idle.seconds > 0 ? 100 * idle.cpuS / idle.seconds : 0;
    table.Section("Idle, " + Num(idle.seconds, 0) + " s with nothing queued (default settings, after start-up)");
    table.Check("RSS at the end", Mib(idle.last.rssKiB), "≤ 10 MiB", idle.last.rssKiB <= 10 * 1024);
    table.Add("peak RSS", Mib(idle.peak.rssKiB));
    table.Add("threads", std::to_string(idle.last.threads));
    table.Check("CPU of one core", Num(cpuPct, 3) + " % (" + Num(idle.cpuS * 1000, 0) + " ms)", "≤ 0.1 %",
                cpuPct <= 0.1);
    table.Add("Redis connections opened", std::to_string(idle.redisOpened));
    table.Add("checks", Problems(idle.problems), "", idle.problems.empty() ? "ok" : "FAILED");
  }

  if (opt.backlogJobs > 0) {
    std::printf("memory after a backlog: %d jobs behind a black-holed collector ...\n", opt.backlogJobs);
    std::fflush(stdout);
    BacklogMemoryResult m = RunBacklogMemory(rig, opt.backlogJobs, {});
    ok = ok && m.problems.empty();
    table.Section("Memory after a backlog, N=" + Num(opt.backlogJobs) + " jobs × 100 candles stored behind a " +
                  "black-holed collector, then delivered");
    table.Add("RSS idle, before the push", Mib(m.idle.rssKiB));
    table.Add("peak RSS", Mib(m.peak.rssKiB));
    table.Add("time to deliver once the collector answers", Num(m.deliverS, 1) + " s");
    // The figure must also be above zero, since a run that ended early leaves it at 0, which would
    // otherwise pass as a very small daemon. The allowance of 20 MiB is written in KiB, the unit
    // of the samples.
    table.Check("RSS 10 s after the last record", Mib(m.after.rssKiB), "≤ idle + 20 MiB",
                m.after.rssKiB > 0 && m.after.rssKiB <= m.idle.rssKiB + 20 * 1024);
    table.Add("checks", Problems(m.problems), "", m.problems.empty() ? "ok" : "FAILED");
  }

  if (!opt.micro.empty()) {
    table.Section("Micro benchmarks (hot_paths_bench, Release)");
    AddMicro(table, opt.micro);
  }

  table.Print("okx-collector benchmarks" + (opt.build.empty() ? "" : " — " + opt.build));
  // 0 when the checks of every run held and 1 when some failed; bad arguments have already ended
  // the program with 2.
  return ok ? 0 : 1;
}
