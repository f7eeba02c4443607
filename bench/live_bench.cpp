// The live road under load: the real daemon follows 40 channels (4 watch-list
// members x 10 bars) of the exchange's WebSocket double, which pushes a
// candle a second on each, a closed one every tenth second, and then a
// burst of closed candles. Prints, for the closed candles, the time from a
// push leaving the double to its candle key in Redis (keyspace
// notifications) and to its record at the collector double; the daemon's
// CPU with the road connected, with and without pushes, beside the same
// daemon without the road; and, with --soak-minutes, its RSS growth over a
// long run. No target is judged here: bench/README.md lists them.
//
//   live_bench [--seconds=60] [--burst=1000] [--idle-seconds=60]
//              [--soak-minutes=0] [--binary=PATH]
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bar_period.h"
#include "core/hash.h"
#include "daemon_process.h"
#include "fast_exchange.h"
#include "platform/http.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_ws_exchange.h"
#include "support/proc_stats.h"
#include "support/redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kBars[] = {"15m", "30m", "1H", "2H", "4H", "6H", "12H", "1D", "2D", "5D"};
// The five lowest scores are read; the first four are followed.
constexpr const char* kMembers[] = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT", "DOGE-USDT"};

struct Options {
  int seconds = 60, burst = 1000, idleSeconds = 60, soakMinutes = 0;
  std::string binary = COLLECTOR_BINARY;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string prefix = std::string("--") + name + "=";
      // Only position 0 is tried, so the prefix must open the argument: --seconds=5 yields 5,
      // while --idle-seconds=5 does not match the name seconds.
      if (a.rfind(prefix, 0) != 0) return std::nullopt;
      return a.substr(prefix.size());
    };
    if (auto v = value("seconds")) o.seconds = std::stoi(*v);
    else if (auto v2 = value("burst")) o.burst = std::stoi(*v2);
    else if (auto v3 = value("idle-seconds")) o.idleSeconds = std::stoi(*v3);
    else if (auto v4 = value("soak-minutes")) o.soakMinutes = std::stoi(*v4);
    else if (auto v5 = value("binary")) o.binary = *v5;
    else throw std::runtime_error("usage: live_bench [--seconds=N] [--burst=N] [--idle-seconds=N] "
                                  "[--soak-minutes=N] [--binary=PATH]");
  }
  return o;
}

// Wall clock, since candle times are epoch milliseconds; latencies are taken from the steady Clock
// instead.
int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When each candle key was first set, from Redis's keyspace notifications.
class KeyWatch {
 public:
  // Subscribes and takes the confirmation on the calling thread, and only then starts the reader.
  // The hiredis context, which is not thread-safe, so has one reader at a time, and the
  // subscription stands before the constructor returns.
  explicit KeyWatch(int port) : c_(redisConnect("127.0.0.1", port)) {
    if (!c_ || c_->err) throw std::runtime_error("key watch cannot reach redis");
    auto* r = static_cast<redisReply*>(redisCommand(c_, "PSUBSCRIBE __keyspace@0__:candle*"));
    if (!r) throw std::runtime_error("key watch: psubscribe failed");
    freeReplyObject(r);
    thread_ = std::thread([this] { Run(); });
  }
  // Run sits in a blocking read and would not see stopping_ by itself. Shutting the socket down
  // makes that read fail, and the context is freed only after the join because Run uses it until
  // then.
  ~KeyWatch() {
    stopping_ = true;
    ::shutdown(c_->fd, SHUT_RDWR);  // ends the blocking read
    thread_.join();
    redisFree(c_);
  }
  std::optional<Clock::time_point> At(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = at_.find(key);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return at_.size();
  }

 private:
  void Run() {
    static const std::string prefix = "__keyspace@0__:";
    while (!stopping_) {
      void* raw = nullptr;
      if (redisGetReply(c_, &raw) != REDIS_OK || !raw) return;
      // Taken before the reply is parsed and the lock awaited, so neither adds to the measured
      // latency.
      auto now = Clock::now();
      auto* r = static_cast<redisReply*>(raw);
      // A pattern message has four parts: kind, pattern, channel and payload. On a keyspace
      // channel the payload names the event, so only set passes, not an expiry that may come with
      // it.
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 4 && r->element[2]->type == REDIS_REPLY_STRING &&
          r->element[3]->type == REDIS_REPLY_STRING && std::string(r->element[3]->str) == "set") {
        std::string key(r->element[2]->str, r->element[2]->len);
        if (key.rfind(prefix, 0) == 0) key = key.substr(prefix.size());
        if (key.find("|refer") == std::string::npos) {
          std::lock_guard<std::mutex> lock(mu_);
          // emplace leaves an existing entry alone, so a key set again keeps its first time.
          at_.emplace(key, now);
        }
      }
      freeReplyObject(r);
    }
  }

  redisContext* c_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> at_;
  std::thread thread_;
};

// One followed channel and how far its candles have come. PushAll and Burst both advance nextTs,
// so the phases carry on from each other without reusing a closed candle's time.
struct Pair {
  std::string bar, instId;
  int64_t barMs = 0;
  int64_t nextTs = 0;  // open time of the next candle to push
};

struct Pushed {
  std::string key, id;
  Clock::time_point written;
};

// The prices are the same in every row, so the timestamp alone tells one candle of a channel from
// the next. The last field is the closed flag.
std::vector<std::string> Row(int64_t ts, bool closed) {
  return {std::to_string(ts), "100", "101", "99", "100.5", "10", "1000", "1000", closed ? "1" : "0"};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  size_t n = 0;
  double median = 0, p99 = 0, max = 0;
};

// Takes a copy to sort. Both figures are elements of the sample, not interpolated: of 240 values
// the median is v[120] and p99 is v[237], since 240 x 0.99 = 237.6 is cut down. Of 40 values p99
// is v[39], the maximum. An empty sample gives zeros.
Spread SpreadOf(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
  s.max = v.back();
  return s;
}

// Holds everything the daemon talks to, and the candle series shared by the phases. A daemon from
// Start uses these servers, so it has to be gone before the Rig is.
class Rig {
 public:
  // Everything is in place before Start can be called: the settings, the keyspace events (K) for
  // string commands ($), without which KeyWatch would see nothing, the watch list, and one indexed
  // candle per channel.
  explicit Rig(std::string binary) : binary_(std::move(binary)) {
    dir_.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange_.BaseUrl(), "k", "s", "p"));
    (void)redis_.Cli({"CONFIG", "SET", "notify-keyspace-events", "K$"});
    for (size_t i = 0; i < std::size(kMembers); ++i)
      (void)redis_.Cli({"ZADD", "tickersList|sortedSet", std::to_string(i + 1), kMembers[i]});
    // Each pair's newest stored candle is the one before the current bar,
    // so connecting finds no gap to fill.
    int64_t now = NowMs();
    // Has to agree with how many members the daemon follows: WaitFollowing expects exactly 4 x 10
    // = 40 subscriptions.
    for (size_t m = 0; m < 4; ++m) {
      for (const char* bar : kBars) {
        Pair p{bar, kMembers[m], core::PeriodToMinutes(bar) * 60000, 0};
        // Integer division cuts now to the start of its bar. For 15m, barMs is 900,000: a now of
        // 2,000,000 gives 1,800,000, so last is 900,000 and nextTs, one bar on, is the current
        // bar's 1,800,000.
        int64_t last = now / p.barMs * p.barMs - p.barMs;
        std::string key = "candle" + p.bar + "|" + p.instId + "|ts:" + std::to_string(last);
        (void)redis_.Cli({"ZADD", "candle" + p.bar + "|" + p.instId + "|sortedSet", std::to_string(last), key});
        p.nextTs = last + p.barMs;
        pairs_.push_back(p);
      }
    }
  }

  // The two modes differ in COLLECTOR_LIVE alone, which is what lets main take the difference in
  // CPU as the road's cost. The caller owns the daemon.
  std::unique_ptr<bench::DaemonProcess> Start(bool live) {
    std::map<std::string, std::string> env = {{"REDIS_URL", redis_.address()},
                                              {"ZARVIK_FluentBitUrl", collector_.Address()},
                                              {"COLLECTOR_INSTANCE", "livebench"},
                                              {"COLLECTOR_SCHEDULER", "always"},
                                              {"COLLECTOR_LIVE", live ? "on" : "off"},
                                              {"COLLECTOR_WS_URL", ws_.Url()},
                                              {"TZ", "UTC"}};
    return std::make_unique<bench::DaemonProcess>(binary_, dir_.path(), env);
  }

  bool WaitFollowing(milliseconds timeout) {
    return testsupport::Eventually([this] { return ws_.Subscriptions().size() == pairs_.size(); }, timeout);
  }

  // One push on every channel; closed ones are remembered for timing.
  void PushAll(bool closed, std::vector<Pushed>* out) {
    for (Pair& p : pairs_) {
      auto result = ws_.Push("candle" + p.bar, p.instId, {Row(p.nextTs, closed)});
      // A forming push keeps nextTs, so later pushes update the same candle until a closed one
      // completes it and the channel moves on.
      if (!closed) continue;
      std::string ts = std::to_string(p.nextTs);
      // A push that no subscriber took can arrive nowhere, so it is left out instead of being
      // counted as missing. The id hashes instId, bar and time in that order and has to equal the
      // record's _id for Judge to match them.
      if (out && result.delivered > 0)
        out->push_back({"candle" + p.bar + "|" + p.instId + "|ts:" + ts, core::HashString(p.instId + p.bar + ts),
                        result.written});
      p.nextTs += p.barMs;
    }
  }

  // The burst: count closed candles, round robin over the channels.
  void Burst(int count, std::vector<Pushed>& out) {
    for (int i = 0; i < count; ++i) {
      // With 40 channels, push 40 is back at the first; 1,000 candles give each channel 25.
      // Nothing waits between pushes.
      Pair& p = pairs_[static_cast<size_t>(i) % pairs_.size()];
      std::string ts = std::to_string(p.nextTs);
      auto result = ws_.Push("candle" + p.bar, p.instId, {Row(p.nextTs, true)});
      if (result.delivered > 0)
        out.push_back({"candle" + p.bar + "|" + p.instId + "|ts:" + ts, core::HashString(p.instId + p.bar + ts),
                       result.written});
      p.nextTs += p.barMs;
    }
  }

  // Times to the key and to the collector; problems for what never arrived.
  void Judge(const std::vector<Pushed>& pushed, const char* phase, milliseconds timeout) {
    // The result is not used: what is still missing at the timeout is counted below. Latencies
    // come from recorded arrival times, so polling does not coarsen them. The second wait has its
    // own timeout, so a phase with losses can take twice the given time.
    testsupport::Eventually(
        [&] {
          for (const Pushed& p : pushed)
            if (!keys_.At(p.key)) return false;
          return true;
        },
        timeout);
    std::map<std::string, Clock::time_point> arrived;
    testsupport::Eventually(
        [&] {
          // Every poll walks all the posts the collector holds; ids from other phases match
          // nothing in pushed, and emplace keeps the first arrival it meets for a record.
          for (const auto& post : collector_.Posts()) {
            size_t at = post.body.find("\"_id\":\"");
            if (at == std::string::npos) continue;
            // 7 is the length of the marker searched for above, so the id runs from there to the
            // next quote. One id is taken per post body.
            size_t end = post.body.find('"', at + 7);
            arrived.emplace(post.body.substr(at + 7, end - at - 7), post.at);
          }
          for (const Pushed& p : pushed)
            if (!arrived.count(p.id)) return false;
          return true;
        },
        timeout);
    std::vector<double> toKey, toCollector;
    size_t missingKeys = 0, missingRecords = 0;
    for (const Pushed& p : pushed) {
      if (auto at = keys_.At(p.key)) toKey.push_back(Ms(*at - p.written));
      else ++missingKeys;
      if (auto it = arrived.find(p.id); it != arrived.end()) toCollector.push_back(Ms(it->second - p.written));
      else ++missingRecords;
    }
    Spread k = SpreadOf(toKey), c = SpreadOf(toCollector);
    std::printf("%-8s closed candles %5zu  push->key ms median %7.2f p99 %7.2f max %7.2f   "
                "push->collector ms median %7.2f p99 %7.2f max %7.2f\n",
                phase, pushed.size(), k.median, k.p99, k.max, c.median, c.p99, c.max);
    if (missingKeys || missingRecords) {
      std::printf("%-8s missing: keys %zu records %zu\n", phase, missingKeys, missingRecords);
      problems_.push_back(std::string(phase) + ": not every candle arrived");
    }
  }

  size_t pairs() const { return pairs_.size(); }
  testsupport::FakeWsExchange& ws() { return ws_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::string binary_;
  testsupport::RedisServer redis_;
  testsupport::TempDir dir_;
  bench::FastExchange exchange_;
  testsupport::FakeCollector collector_;
  testsupport::FakeWsExchange ws_;
  // Declared after redis_, whose port it needs, and so destroyed before it.
  KeyWatch keys_{redis_.port()};
  std::vector<Pair> pairs_;
  std::vector<std::string> problems_;
};

// CPU seconds per second of the daemon over a window, pushing forming
// candles once a second when asked.
double CpuShare(Rig& rig, int pid, int secondsLong, bool pushing) {
  double before = testsupport::CpuSeconds(pid);
  auto start = Clock::now();
  for (int s = 0; s < secondsLong; ++s) {
    if (pushing) rig.PushAll(false, nullptr);
    // Counted from the fixed start, so the time spent pushing does not add up: as long as each
    // round fits in its second, round 60 ends 60 s after start.
    std::this_thread::sleep_until(start + seconds(s + 1));
  }
  double used = testsupport::CpuSeconds(pid) - before;
  return used / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Exit code 2 is a bad command line, 1 a run with missing candles, faults or a dead daemon, 0 the
// rest. From the second Start on, one daemon serves every phase, so each phase begins with what
// the earlier ones left in it.
int main(int argc, char** argv) {
  Options opt;
  try {
    opt = Parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  platform::HttpGlobalInit();
  Rig rig(opt.binary);
  bool ok = true;

  // Without the road first: the daemon's own idle CPU.
  double offShare = 0;
  {
    auto daemon = rig.Start(false);
    std::this_thread::sleep_for(seconds(5));  // past start-up
    offShare = CpuShare(rig, daemon->pid(), opt.idleSeconds, false);
    (void)daemon->Stop(seconds(30));
  }
  std::printf("live off idle            CPU %6.3f%% of a core\n", offShare * 100);

  auto daemon = rig.Start(true);
  if (!rig.WaitFollowing(seconds(60))) {
    std::printf("the daemon did not subscribe %zu channels (has %zu)\n", rig.pairs(), rig.ws().Subscriptions().size());
    return 1;
  }
  std::this_thread::sleep_for(seconds(2));
  double quietShare = CpuShare(rig, daemon->pid(), opt.idleSeconds, false);
  std::printf("live on, %zu channels, no pushes     CPU %6.3f%% of a core (road: %+.3f%%)\n", rig.pairs(),
              quietShare * 100, (quietShare - offShare) * 100);
  double pushShare = CpuShare(rig, daemon->pid(), opt.idleSeconds, true);
  std::printf("live on, %zu channels, a forming push a second each   CPU %6.3f%% of a core (road: %+.3f%%)\n",
              rig.pairs(), pushShare * 100, (pushShare - offShare) * 100);

  // Steady: a push a second per channel, every tenth one closed.
  std::vector<Pushed> steady;
  auto start = Clock::now();
  for (int s = 0; s < opt.seconds; ++s) {
    // Seconds 9, 19, 29 and so on close the candle: 60 seconds over 40 channels give 6 x 40 = 240
    // timed candles.
    rig.PushAll(s % 10 == 9, &steady);
    std::this_thread::sleep_until(start + seconds(s + 1));
  }
  rig.Judge(steady, "steady", seconds(60));

  std::vector<Pushed> burst;
  rig.Burst(opt.burst, burst);
  rig.Judge(burst, "burst", seconds(120));

  if (opt.soakMinutes > 0) {
    auto rssNow = [&] {
      auto stats = testsupport::ReadProcStats(daemon->pid());
      return stats ? stats->rssKiB : 0L;
    };
    // The baseline is taken after the steady and burst phases, so their memory is not counted as
    // growth.
    long first = rssNow(), most = first;
    auto soakStart = Clock::now();
    std::vector<Pushed> soak;
    for (int s = 0; s < opt.soakMinutes * 60; ++s) {
      rig.PushAll(s % 10 == 9, &soak);
      if (s % 60 == 59) {
        long now = rssNow();
        most = std::max(most, now);
        std::printf("soak minute %3d: RSS %ld KiB (%+ld since the start)\n", s / 60 + 1, now, now - first);
        std::fflush(stdout);
      }
      std::this_thread::sleep_until(soakStart + seconds(s + 1));
    }
    std::printf("soak %d min: RSS at start %ld KiB, at end %ld KiB, most %ld KiB\n", opt.soakMinutes, first, rssNow(),
                most);
    rig.Judge(soak, "soak", seconds(60));
  }

  for (const std::string& f : rig.ws().Faults()) std::printf("exchange double fault: %s\n", f.c_str());
  // Running is asked before Stop, so that a daemon that ended by itself fails the run.
  ok = ok && rig.ws().Faults().empty() && rig.problems().empty() && daemon->Running();
  (void)daemon->Stop(seconds(30));
  return ok ? 0 : 1;
}
