// One completeness audit round against a real redis-server filled with
// complete windows: 40 series (4 pairs x 10 bars, the followed set) and
// 7,000 (700 pairs x 10 bars, the whole spot market). Prints, per size, the
// round's CPU on the auditing thread (which does the round's own I/O too),
// the Redis time the round cost (INFO commandstats usec, before and after)
// and the wall time: the median of several rounds. Targets live in
// bench/README.md; nothing is judged here.
//
//   audit_bench [--rounds=20]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/audit.h"
#include "core/candle_audit.h"
#include "support/redis_server.h"

namespace {

// The ten bars multiply each pair count: 4 pairs give 40 series and 700 give 7,000. Fill and the
// audit's options both take this list, so the bars audited are the bars filled.
const std::vector<std::string> kBars = {"15m", "30m", "1H", "2H", "4H", "6H", "12H", "1D", "2D", "5D"};

// The thread clock counts the calling thread alone, so its figure leaves out work done on other
// threads and time spent waiting. A reading of 2 s and 500,000 ns becomes 2000.5 ms.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The server's time in every command but INFO, microseconds.
long long RedisUsec(platform::RedisClient& redis) {
  // The counters run on from reading to reading, so a single call means little: main takes the
  // difference of two calls around a round.
  auto [reply, err] = redis.Command({"INFO", "commandstats"});
  if (err) throw std::runtime_error("INFO failed: " + err.message());
  long long total = 0;
  size_t at = 0;
  const std::string& text = reply.str;
  while ((at = text.find("cmdstat_", at)) != std::string::npos) {
    size_t colon = text.find(':', at);
    std::string name = text.substr(at + 8, colon - at - 8);
    // An entry reads like cmdstat_get:calls=3,usec=12,usec_per_call=4.00. Searching from the colon
    // for "usec=" cannot hit usec_per_call, and stoll stops at the comma, giving 12.
    size_t usec = text.find("usec=", colon);
    // INFO is left out because reading the counters is itself an INFO call, which would otherwise
    // show up in the next difference.
    if (name != "info") total += std::stoll(text.substr(usec + 5));
    at = colon;
  }
  return total;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper
// middle value: 1, 2, 3, 4 yields 3. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every window and settling bar of every series, as the store leaves them.
void Fill(platform::RedisClient& redis, const std::vector<std::string>& pairs, int64_t now,
          const core::AuditParams& params) {
  std::vector<std::vector<std::string>> commands;
  auto flush = [&] {
    for (auto& [reply, err] : redis.Pipeline(commands))
      if (err) throw std::runtime_error("fill failed: " + err.message());
    commands.clear();
  };
  for (const std::string& pair : pairs)
    for (const std::string& bar : kBars) {
      // Planning with the same now and params as the audit in main makes the keys written here the
      // ones the audit expects.
      core::SeriesPlan p = core::PlanWindow(pair, bar, now, params);
      core::PlaceOnGrid(p, {}, now);
      std::vector<int64_t> all = p.starts;
      all.insert(all.end(), p.settling.begin(), p.settling.end());
      for (int64_t s : all) {
        std::string ts = std::to_string(s);
        // The expiry of 600,000 s is almost seven days, so no key lapses during a run.
        commands.push_back({"SET", p.KeyOf(s),
                            "[\"" + ts + R"(","37000","37100","36900","37050","12.5","462500","462500","1"])", "EX",
                            "600000"});
        commands.push_back({"SET", p.KeyOf(s) + "|refer", "1", "EX", "600000"});
        // The bar's start in milliseconds is the score and the candle's key is the member, so the
        // index sorts by time.
        commands.push_back({"ZADD", p.IndexKey(), ts, p.KeyOf(s)});
      }
      // Tested after a whole series, so a batch can pass 3,000 by up to one series' commands,
      // three for each start.
      if (commands.size() > 3000) flush();
    }
  flush();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Zero and negative counts become 1, so Median has at least one sample.
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::stoi(a.substr(9)));
    else {
      std::fprintf(stderr, "usage: audit_bench [--rounds=N]\n");
      return 2;
    }
  }
  testsupport::RedisServer server;
  auto client = std::make_shared<platform::RedisClient>(server.address(), "", 0);
  core::Core::Parts parts;
  parts.redis = client;
  auto ctx = std::make_shared<core::Core>(std::move(parts));

  std::vector<std::string> pairs;
  for (int i = 0; i < 700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "P%03d-USDT", i);
    pairs.push_back(name);
  }
  // One instant serves the fill and every round. With the clock frozen no new bar comes due while
  // the benchmark runs, and the filled windows stay complete.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  app::AuditOptions options;
  options.instance = "bench";
  options.bars = kBars;
  options.unixMillis = [now] { return now; };
  Fill(*client, pairs, now, options.params);
  auto [size, sizeErr] = client->Command({"DBSIZE"});
  std::printf("redis keys: %lld\n", size.integer);

  std::printf("%-8s %8s %14s %14s %12s %8s\n", "series", "rounds", "cpu ms", "redis ms", "wall ms", "bars");
  for (size_t count : {size_t{4}, size_t{700}}) {
    std::vector<std::string> some(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(count));
    app::Audit audit(ctx, options);
    if (auto err = audit.RoundFor(some)) throw std::runtime_error("round failed: " + err.message());  // warm-up
    int64_t bars = 0;
    for (const auto& s : audit.book().summaries()) {
      bars += s.expected;
      // Proves that fill and audit agree on the keys before anything is timed; a round over gaps
      // would measure different work.
      if (s.missing + s.forming != 0) throw std::runtime_error("a filled window is incomplete: " + s.instId + " " + s.bar);
    }
    std::vector<double> cpu, redis, wall;
    // The large size runs a quarter of the rounds, at least one: 20 becomes 5.
    const int n = count > 100 ? std::max(1, rounds / 4) : rounds;
    for (int r = 0; r < n; ++r) {
      // The Redis readings sit outermost, so their own INFO calls fall outside both the CPU and
      // the wall figure.
      long long usec0 = RedisUsec(*client);
      double cpu0 = ThreadCpuMs();
      auto t0 = std::chrono::steady_clock::now();
      if (auto err = audit.RoundFor(some)) throw std::runtime_error("round failed: " + err.message());
      auto t1 = std::chrono::steady_clock::now();
      cpu.push_back(ThreadCpuMs() - cpu0);
      redis.push_back(static_cast<double>(RedisUsec(*client) - usec0) / 1000.0);
      wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::printf("%-8zu %8d %14.2f %14.2f %12.2f %8lld\n", count * kBars.size(), n, Median(cpu), Median(redis),
                Median(wall), static_cast<long long>(bars));
  }
  return 0;
}
