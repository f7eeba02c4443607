#include <gtest/gtest.h>

#include <cstdlib>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "app/scan_loop.h"
#include "core/config.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "support/capture.h"
#include "support/redis_server.h"
#include "app/fan_out.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::CountOf;
using testsupport::Lines;
using testsupport::StdoutCapture;

namespace {

// What the callback saw: index and time after the start, in call order.
class CallLog {
 public:
  explicit CallLog(Clock::time_point start) : start_(start) {}

  app::PushRestQ Callback(const std::vector<std::string>& want, platform::Error result = {}) {
    return [this, want, result](int64_t index, const std::vector<std::string>& list) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({index, Clock::now() - start_});
      listIntact_ = listIntact_ && list == want;
      cv_.notify_all();
      return result;
    };
  }
  // Waits (bounded) for count calls and returns all seen so far.
  std::vector<std::pair<int64_t, Clock::duration>> WaitFor(size_t count, Clock::duration limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    return calls_;
  }
  bool listIntact() {
    std::lock_guard<std::mutex> lock(mu_);
    return listIntact_;
  }

 private:
  Clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int64_t, Clock::duration>> calls_;
  bool listIntact_ = true;
};

// Waits for the group's tasks to end by themselves; stops them if they
// have not within limit.
bool EndsBySelf(platform::TaskGroup& tasks, std::chrono::milliseconds limit = 30s) {
  auto joined = std::async(std::launch::async, [&tasks] { tasks.Join(); });
  if (joined.wait_for(limit) == std::future_status::ready) return true;
  tasks.RequestStop();
  joined.wait();
  return false;
}

std::vector<std::string> Items(size_t n) {
  std::vector<std::string> items;
  // Appended rather than "I" + text: g++ 12 at -O3 warns falsely on that form.
  for (size_t i = 0; i < n; ++i) items.push_back(std::string("I").append(std::to_string(i)));
  return items;
}

}  // namespace

TEST(FanOut, CallsAllButTheLastItemOnePerInterval) {
  struct Case {
    size_t items;
    std::chrono::milliseconds window;
    std::chrono::milliseconds interval;  // window / (n + 2), at least 100 ms
  };
  const Case cases[] = {
      {5, 1400ms, 200ms},
      {2, 800ms, 200ms},
      {1, 600ms, 200ms},
      {0, 400ms, 200ms},
      // Below the floor the interval is 100 ms, and calls outlast the window.
      {5, 300ms, 100ms},
      {3, 0ms, 100ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("items " + std::to_string(tc.items) + ", window " + std::to_string(tc.window.count()) + "ms");
    auto start = Clock::now();
    CallLog log(start);
    std::vector<std::string> items = Items(tc.items);
    platform::TaskGroup tasks;
    app::TickerWrapper(tc.window, items, log.Callback(items), tasks);
    auto returned = Clock::now() - start;
    EXPECT_GE(returned, tc.window);

    size_t want = tc.items > 1 ? tc.items - 1 : 0;
    // The ticking task ends at the tick after the last call: nothing more
    // comes once it has.
    ASSERT_TRUE(EndsBySelf(tasks)) << "the ticking task outlives its calls";
    auto calls = log.WaitFor(want, 0s);
    ASSERT_EQ(calls.size(), want);
    for (size_t k = 0; k < calls.size(); ++k) {
      EXPECT_EQ(calls[k].first, static_cast<int64_t>(k));
      EXPECT_GE(calls[k].second, tc.interval * static_cast<int64_t>(k + 1)) << "call " << k;
    }
    EXPECT_TRUE(log.listIntact());
  }
}

TEST(FanOut, AFailingCallPrintsOneLineEachAndTheRestGoOn) {
  StdoutCapture cap;
  CallLog log(Clock::now());
  std::vector<std::string> items = Items(4);
  platform::TaskGroup tasks;
  app::TickerWrapper(500ms, items, log.Callback(items, platform::Error("queue full")), tasks);
  ASSERT_TRUE(EndsBySelf(tasks));  // each line follows its call
  size_t calls = log.WaitFor(3, 0s).size();
  std::string out = cap.Stop();
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(out, std::string("inner err:  queue full\n") + "inner err:  queue full\n" + "inner err:  queue full\n");
}

namespace {

std::vector<std::string> LRange(testsupport::RedisServer& redis, const std::string& key, int64_t start, int64_t stop) {
  auto [reply, err] = redis.client().Command({"LRANGE", key, std::to_string(start), std::to_string(stop)});
  std::vector<std::string> out;
  for (auto& e : reply.elements) out.push_back(e.str);
  return out;
}

// The output cut at every "allCoins allScore" line: one piece per list the
// main task took, holding what that firing's fan-out printed.
std::vector<std::string> Firings(const std::string& out) {
  std::vector<std::string> pieces;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("allCoins allScore", 0) == 0) pieces.emplace_back();
    else if (!pieces.empty()) pieces.back() += line + "\n";
  }
  return pieces;
}

}  // namespace

TEST(FanOut, AStopEndsTheWindowAndTheCallsStillToCome) {
  CallLog log(Clock::now());
  std::vector<std::string> items = Items(5);
  platform::TaskGroup tasks;
  std::thread stopper([&] {
    log.WaitFor(1);
    tasks.RequestStop();
  });
  auto start = Clock::now();
  app::TickerWrapper(7s, items, log.Callback(items), tasks);
  stopper.join();
  tasks.Join();
  EXPECT_LT(Clock::now() - start, 5s) << "the window ends with the stop";
  EXPECT_EQ(log.WaitFor(1, 0s).size(), 1u) << "no call after the stop";
}

namespace {

constexpr int64_t kRge = 7;
constexpr int64_t kBarMs = 15 * 60000;

// One complete firing: four jobs, for the four members of lowest score,
// lowest first; the fifth never gets one. Its jobs' texts go to printed.
void JobsPrinted(const std::string& firing, std::multiset<std::string>& printed) {
  std::vector<std::string> js, ids;
  for (const std::string& line : Lines(firing)) {
    if (line.rfind("allCoins lpush js: ", 0) == 0) js.push_back(line.substr(19));
    if (line.rfind("instId:  ", 0) == 0) ids.push_back(line.substr(9));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"AAA-USDT", "BBB-USDT", "CCC-USDT", "DDD-USDT"})) << firing;
  ASSERT_EQ(js.size(), 4u) << firing;
  printed.insert(js.begin(), js.end());
}

// A queued job in the written form, with After a whole number of bars (0
// to rge-1) before a minute start between the two given; counted by member.
void CheckQueued(const std::string& entry, int64_t firstMinute, int64_t lastMinute,
                 std::map<std::string, int>& perMember) {
  const std::string head = R"({"InstId":")";
  ASSERT_EQ(entry.rfind(head, 0), 0u) << entry;
  std::string member = entry.substr(head.size(), 8);
  size_t at = entry.find(R"("After":)");
  ASSERT_NE(at, std::string::npos) << entry;
  int64_t after = std::stoll(entry.substr(at + 8));
  EXPECT_EQ(entry, head + member + R"(","Bar":"15m","After":)" + std::to_string(after) +
                       R"(,"Before":0,"Limit":"","Duration":0,"WithWs":false})");
  bool fits = false;
  for (int64_t minute = firstMinute; minute <= lastMinute; minute += 60000) {
    int64_t back = minute - after;
    fits = fits || (back >= 0 && back % kBarMs == 0 && back / kBarMs < kRge);
  }
  EXPECT_TRUE(fits) << entry;
  ++perMember[member];
}

}  // namespace

TEST(ScanLoop, QueuesJobsForTheFourLowestMembersOncePerCycle) {
  constexpr int64_t kPeriod = 3, kDelay = 1, kMdura = 2;
  testsupport::RedisServer redis;
  redis.Cli({"ZADD", "tickersList|sortedSet", "5", "EEE-USDT", "1", "AAA-USDT", "4", "DDD-USDT", "2", "BBB-USDT",
             "3", "CCC-USDT"});
  testsupport::TempDir dir;
  dir.Write("basicConfig.json", R"({"":{}})");
  core::Settings settings;
  settings.configPaths = {dir.path() + "/none.json", dir.path() + "/basicConfig.json"};
  settings.redisUrl = redis.address();

  StdoutCapture cap;
  int64_t firstMinute = platform::UnixMillis() / 60000 * 60000;
  std::jthread loop([&settings](std::stop_token stop) {
    app::LoopAllCoinsList(kPeriod, kDelay, kMdura, "15m", 4, kRge, settings, stop, app::ScanLoopTiming{500ms});
  });

  // Watch the list tasks' lines: each firing reads the watch list once.
  std::vector<Clock::time_point> seen;
  std::string out;
  testsupport::Eventually([&] {
    out = cap.Text();
    while (seen.size() < CountOf(out, "allCoins3 ")) seen.push_back(Clock::now());
    return Firings(out).size() >= 3;
  });
  int64_t lastMinute = platform::UnixMillis() / 60000 * 60000;
  auto stopAsked = Clock::now();
  loop.request_stop();
  loop.join();
  auto stopTook = Clock::now() - stopAsked;
  cap.Stop();
  EXPECT_LT(stopTook, 5s) << "every wait of the loop wakes on a stop";
  std::vector<std::string> firings = Firings(out);
  ASSERT_GE(firings.size(), 3u) << out;

  EXPECT_NE(out.find("start LoopAllCoinsList: period:  3  delay:  1  mdura: 2  barPeriod:  15m  onceCount:  4  rge: 7\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("allCoins3 [AAA-USDT BBB-USDT CCC-USDT DDD-USDT EEE-USDT]\n"), std::string::npos) << out;

  // One firing per cycle: two reads are never within one matching second.
  for (size_t k = 1; k < seen.size(); ++k) EXPECT_GE(seen[k] - seen[k - 1], 1900ms) << "firing " << k;

  // The first two firings are complete: four jobs each, for the four
  // members of lowest score, lowest first; the fifth never gets one.
  std::multiset<std::string> printed;
  for (size_t f = 0; f < 2; ++f) JobsPrinted(firings[f], printed);

  // The oldest eight entries of the queue are those jobs, in the written
  // form, with After a whole number of bars (0 to rge-1) before a minute
  // start of the test's time.
  std::vector<std::string> queued = LRange(redis, "restQueue", -8, -1);
  EXPECT_EQ(std::multiset<std::string>(queued.begin(), queued.end()), printed);
  std::map<std::string, int> perMember;
  for (const std::string& entry : queued) CheckQueued(entry, firstMinute, lastMinute, perMember);
  EXPECT_EQ(perMember, (std::map<std::string, int>{{"AAA-USDT", 2}, {"BBB-USDT", 2}, {"CCC-USDT", 2}, {"DDD-USDT", 2}}));
}
