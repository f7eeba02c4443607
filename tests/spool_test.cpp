// The spool on a real redis-server: records wait in the instance's stream
// until the collector has taken them, whatever the memory bound, a stop, a
// dead instance or an absent Redis does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/candle_store.h"
#include "core/cluster.h"
#include "core/core.h"
#include "core/post_dispatcher.h"
#include "core/redis_names.h"
#include "core/spool.h"
#include "okex/candle_data.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeCollector;
using testsupport::StdoutCapture;

namespace {

const std::string kKey = core::names::SpoolStream("here");

std::string Body(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

core::WriteLog Record(int n) {
  // 100 bytes with tag and id, whatever n (below a million).
  std::string id = "id-" + std::to_string(1000000 + n);
  std::string body = Body(n);
  std::string tag = "brisol.log.candle.15m" + std::string(100 - id.size() - body.size() - 21, 'x');
  return core::WriteLog{std::make_shared<const std::string>(body), tag, id};
}

// What a sender does: add the records to the stream in one round trip; then
// they are handed on (here given back, for the test to queue).
std::vector<core::WriteLog> AddSpooled(core::PostDispatcher& posts, platform::RedisClient& redis,
                                       std::vector<core::WriteLog> records) {
  std::vector<std::shared_ptr<core::WriteLog>> shared;
  for (core::WriteLog& r : records) shared.push_back(std::make_shared<core::WriteLog>(std::move(r)));
  std::vector<core::WriteLog> out;
  core::SpoolAndSend(
      &posts, shared,
      [&](core::SpoolAdds& adds) {
        platform::RedisWire wire;
        adds.Write(wire);
        adds.Read(redis.Pipeline(wire));
        return shared.size();
      },
      [&](std::vector<std::shared_ptr<core::WriteLog>> handed) {
        for (auto& r : handed) out.push_back(std::move(*r));
        return out.size();
      },
      true);
  return out;
}

void SendSpooled(core::PostDispatcher& posts, platform::RedisClient& redis, std::vector<core::WriteLog> records) {
  posts.Enqueue(AddSpooled(posts, redis, std::move(records)));
}

std::vector<core::WriteLog> Records(int from, int to) {
  std::vector<core::WriteLog> out;
  for (int n = from; n < to; ++n) out.push_back(Record(n));
  return out;
}

long long Xlen(testsupport::RedisServer& redis, const std::string& key = kKey) {
  return std::stoll(redis.Cli({"XLEN", key}));
}

// Calls of one command since the server started.
long long Calls(testsupport::RedisServer& redis, const std::string& command) {
  std::string info = redis.Cli({"INFO", "commandstats"});
  std::string field = "cmdstat_" + command + ":calls=";
  size_t at = info.find(field);
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + field.size()));
}

// How often each body was taken with 201.
std::map<std::string, int> Accepted(const FakeCollector& collector) {
  std::map<std::string, int> out;
  for (const auto& p : collector.Posts())
    if (p.status == 201) ++out[p.body];
  return out;
}

// The bodies taken with 201 at their first try, in arrival order.
std::vector<std::string> TakenFirstTime(const FakeCollector& collector) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& p : collector.Posts()) {
    if (seen.insert(p.body).second && p.status == 201) out.push_back(p.body);
  }
  return out;
}

// The most bytes the queue held, looked at every millisecond.
class QueuePeak {
 public:
  explicit QueuePeak(const core::PostDispatcher& posts)
      : watch_([this, &posts](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max<size_t>(peak_, posts.counters().bytes);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  size_t bytes() const { return peak_; }

 private:
  std::atomic<size_t> peak_{0};
  std::jthread watch_;
};

class Spool : public ::testing::Test {
 protected:
  std::unique_ptr<core::PostDispatcher> Posts(size_t workers, size_t maxBytes, size_t spoolBytes = size_t{256} << 20,
                                              const std::string& key = kKey, FakeCollector* to = nullptr) {
    auto posts = std::make_unique<core::PostDispatcher>(
        core::PostDispatcherOptions{(to ? to : &collector)->Address(), workers, maxBytes});
    posts->StartSpool({cli, key, spoolBytes});
    return posts;
  }
  testsupport::RedisServer redis;
  std::shared_ptr<platform::RedisClient> cli = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
  FakeCollector collector;
};

// A page stored with the posts spooling: each record is added with the
// page's keys, posted, and deleted once the collector took it, many ids to
// an XDEL.
TEST_F(Spool, APagesRecordsAreSpooledPostedAndDeletedInBatches) {
  auto posts = std::shared_ptr<core::PostDispatcher>(Posts(8, 1 << 20));
  auto ctx = testsupport::MakeCore("{}", "", redis.address(), "", posts);
  std::jthread forwarder([c = std::shared_ptr<const core::Core>(ctx)](std::stop_token stop) {
    core::WriteLogProcess(c, stop);
  });
  std::string rows;
  for (int i = 0; i < 100; ++i) {
    rows += (i ? "," : "") + std::string("[\"") + std::to_string(1700000000000 + i * 60000) +
            R"(","37000","37100","36900","37050","12.5","462500","462500","1"])";
  }
  auto [page, err] = okex::DecodeCandleData(R"({"code":"0","msg":"","data":[)" + rows + "]}");
  ASSERT_FALSE(err) << err.message();
  long long xdelBefore = Calls(redis, "xdel");
  StdoutCapture cap;
  core::CandleStore(ctx->redis(), ctx->writeLogChan(), posts).SaveCandle("BTC-USDT", "15m", page->Data, core::kFromRest);
  ASSERT_TRUE(collector.WaitForAccepted(100, 30s));
  // The counts follow XDEL's reply, a moment after the stream is empty.
  EXPECT_TRUE(Eventually([&] { return Xlen(redis) == 0 && posts->counters().spoolDeleted == 100; }, 10s))
      << "answered entries are deleted";
  cap.Stop();
  auto c = posts->counters();
  EXPECT_EQ(c.spooled, 100u);
  EXPECT_EQ(c.unspooled, 0u);
  EXPECT_EQ(c.spoolDeleted, 100u);
  EXPECT_EQ(c.spoolEntries, 0u);
  EXPECT_EQ(c.spoolBytes, 0u);
  EXPECT_EQ(Calls(redis, "xadd"), 100);
  EXPECT_LE(Calls(redis, "xdel") - xdelBefore, 20) << "one XDEL per answered record";
  forwarder.request_stop();
}

// A collector away while ten times the memory bound of records come: none
// is dropped, memory holds its bound, and once it is back each record is
// taken once; those that waited only in the stream come in stream order.
TEST_F(Spool, AnOutageBeyondTheMemoryBoundLosesNothingAndPostsEachOnce) {
  constexpr int kRecords = 400, kLate = 300;
  constexpr size_t kBound = 4000;  // 40 records
  collector.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  StdoutCapture cap;
  auto posts = Posts(1, kBound);
  QueuePeak peak(*posts);
  for (int n = 0; n < kRecords; n += 20) SendSpooled(*posts, *cli, Records(n, n + 20));
  ASSERT_TRUE(collector.WaitForPosts(3, 10s));
  EXPECT_EQ(Xlen(redis), kRecords);
  collector.SetMode(FakeCollector::Mode::Normal);
  // While the stream is read back, a sender whose hand-off lags its adds:
  // each batch reaches the queue only after the next one is in the stream.
  std::vector<core::WriteLog> lagging = AddSpooled(*posts, *cli, Records(kRecords, kRecords + 10));
  for (int n = kRecords + 10; n < kRecords + kLate; n += 10) {
    std::vector<core::WriteLog> next = AddSpooled(*posts, *cli, Records(n, n + 10));
    posts->Enqueue(std::move(lagging));
    lagging = std::move(next);
  }
  posts->Enqueue(std::move(lagging));
  ASSERT_TRUE(Eventually([&] { return Accepted(collector).size() == kRecords + kLate; }, 60s))
      << Accepted(collector).size();
  EXPECT_TRUE(Eventually([&] { return Xlen(redis) == 0; }, 10s));
  cap.Stop();
  for (const auto& [body, times] : Accepted(collector)) EXPECT_EQ(times, 1) << body << " taken more than once";
  auto c = posts->counters();
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(c.spoolDropped, 0u);
  EXPECT_EQ(c.spooled, static_cast<uint64_t>(kRecords + kLate));
  EXPECT_LE(peak.bytes(), kBound);
  std::vector<std::string> first = TakenFirstTime(collector);
  ASSERT_GT(first.size(), kRecords / 2u) << "most records waited in the stream, untried";
  std::vector<int> order;
  for (const std::string& body : first) order.push_back(std::stoi(body.substr(5)));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// A collector that takes nothing: of a bound's worth of spooled records,
// only a small window stays in memory for the retries, the rest waits in
// the stream untried, and all come once the collector is back.
TEST_F(Spool, WhileTheCollectorTakesNothingOnlyAWindowStaysInMemory) {
  constexpr int kRecords = 8000;  // 800 KB: three windows, a fifth of the bound
  constexpr size_t kBound = size_t{4} << 20;
  collector.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  StdoutCapture cap;
  auto posts = Posts(4, kBound);
  // Until a post has failed, the queue cannot know and fills as usual.
  SendSpooled(*posts, *cli, Records(0, 100));
  ASSERT_TRUE(Eventually([&] { return posts->counters().failed > 0; }, 10s));
  QueuePeak peak(*posts);
  for (int n = 100; n < kRecords; n += 100) SendSpooled(*posts, *cli, Records(n, n + 100));
  ASSERT_TRUE(Eventually([&] { return posts->counters().spooled == kRecords; }, 10s));
  std::this_thread::sleep_for(1500ms);  // retries come round while it still takes nothing
  std::set<std::string> tried;
  for (const auto& p : collector.Posts()) tried.insert(p.body);
  EXPECT_LE(peak.bytes(), core::PostDispatcher::kQuietWindow);
  EXPECT_LT(tried.size(), size_t{kRecords} / 2) << "most records waited in the stream, untried";
  collector.SetMode(FakeCollector::Mode::Normal);
  ASSERT_TRUE(Eventually([&] { return Accepted(collector).size() == kRecords; }, 60s)) << Accepted(collector).size();
  EXPECT_TRUE(Eventually([&] { return Xlen(redis) == 0; }, 10s));
  cap.Stop();
  for (const auto& [body, times] : Accepted(collector)) EXPECT_EQ(times, 1) << body << " taken more than once";
  auto c = posts->counters();
  EXPECT_EQ(c.dropped + c.spoolDropped + c.unspooled, 0u);
}

// A small spool drops its oldest stream-only entries, counted exactly, and
// keeps the newest.
TEST_F(Spool, AFullSpoolDropsItsOldestAndCountsThem) {
  constexpr int kRecords = 300;
  collector.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  StdoutCapture cap;
  auto posts = Posts(1, 1 << 20, 8000);  // 80 records; 40 of them in memory at most
  for (int n = 0; n < kRecords; n += 10) SendSpooled(*posts, *cli, Records(n, n + 10));
  ASSERT_TRUE(Eventually([&] { return posts->counters().spoolBytes <= 8000; }, 10s))
      << posts->counters().spoolBytes;
  uint64_t dropped = posts->counters().spoolDropped;
  EXPECT_GE(dropped, static_cast<uint64_t>(kRecords - 80));
  EXPECT_EQ(static_cast<uint64_t>(Xlen(redis)), kRecords - dropped);
  EXPECT_EQ(posts->counters().spoolEntries, kRecords - dropped);
  collector.SetMode(FakeCollector::Mode::Normal);
  ASSERT_TRUE(Eventually([&] { return Xlen(redis) == 0 && posts->counters().queued == 0; }, 60s));
  EXPECT_EQ(posts->Drain(std::chrono::steady_clock::now() + 5s), 0u);
  std::string out = cap.Stop();
  std::map<std::string, int> taken = Accepted(collector);
  EXPECT_EQ(taken.size() + dropped, static_cast<size_t>(kRecords));
  int newestDropped = -1;
  for (int n = 0; n < kRecords; ++n)
    if (!taken.count(Body(n))) newestDropped = n;
  for (int n = newestDropped + 1; n < kRecords; ++n) EXPECT_EQ(taken.count(Body(n)), 1u) << n;
  uint64_t told = 0;
  for (const std::string& line : testsupport::Lines(out))
    if (line.rfind("spool full, records dropped: ", 0) == 0) told += std::stoull(line.substr(29));
  EXPECT_EQ(told, dropped) << out;
  EXPECT_EQ(posts->counters().dropped, 0u) << "nothing dropped from memory";
}

// A stop leaves what is unposted in the stream and counts it; the next
// start posts it first, oldest first, before records of its own run.
TEST_F(Spool, WhatAStopLeavesIsPostedFirstByTheNextStart) {
  {
    FakeCollector away;
    away.SetMode(FakeCollector::Mode::NeverAnswer);
    StdoutCapture cap;
    auto posts = Posts(2, 1 << 20, size_t{256} << 20, kKey, &away);
    SendSpooled(*posts, *cli, Records(0, 30));
    ASSERT_TRUE(away.WaitForPosts(2, 10s));
    EXPECT_EQ(posts->Drain(std::chrono::steady_clock::now() + 300ms), 30u);
    EXPECT_EQ(Xlen(redis), 30);
  }
  auto [totals, err] = core::ReadSpoolTotals(*cli, kKey);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(totals.entries, 30u);
  EXPECT_EQ(totals.bytes, 30u * 100);

  StdoutCapture cap;
  auto posts = Posts(1, 1 << 20);
  EXPECT_EQ(posts->counters().spoolEntries, 30u);
  SendSpooled(*posts, *cli, Records(30, 40));
  ASSERT_TRUE(collector.WaitForAccepted(40, 20s));
  EXPECT_TRUE(Eventually([&] { return Xlen(redis) == 0; }, 10s));
  cap.Stop();
  std::vector<std::string> expected;
  for (int n = 0; n < 40; ++n) expected.push_back(Body(n));
  EXPECT_EQ(TakenFirstTime(collector), expected);
}

// Two survivors race for a dead collector's stream: every entry moves to
// one of them and is posted once; the dead stream goes; a stream whose
// heartbeat is there stays.
TEST_F(Spool, TwoSurvivorsTakeOverADeadStreamEachEntryOnce) {
  constexpr int kRecords = 5000;
  std::vector<std::vector<std::string>> adds;
  for (int n = 0; n < kRecords; ++n) adds.push_back(core::SpoolAddCommand(core::names::SpoolStream("dead"), Record(n)));
  for (const auto& [reply, err] : cli->Pipeline(adds)) ASSERT_FALSE(err) << err.message();
  redis.Cli({"XADD", core::names::SpoolStream("alive"), "*", "tag", "t", "id", "i", "content", "{}"});
  redis.Cli({"SET", core::names::HeartbeatKey("alive"), "1"});

  StdoutCapture cap;
  auto a = Posts(4, 1 << 20, size_t{256} << 20, core::names::SpoolStream("a"));
  auto b = Posts(4, 1 << 20, size_t{256} << 20, core::names::SpoolStream("b"));
  auto [dead, deadErr] = core::DeadSpools(*cli, "a");
  ASSERT_FALSE(deadErr) << deadErr.message();
  EXPECT_EQ(dead, std::vector<std::string>{"dead"});
  uint64_t movedA = 0, movedB = 0;
  {
    std::jthread ta([&] { movedA = a->TakeOverSpool("dead").first; });
    std::jthread tb([&] { movedB = b->TakeOverSpool("dead").first; });
  }
  EXPECT_EQ(movedA + movedB, static_cast<uint64_t>(kRecords));
  EXPECT_EQ(redis.Cli({"EXISTS", core::names::SpoolStream("dead")}), "0");
  EXPECT_EQ(a->TakeOverSpool("alive").first, 0u);
  EXPECT_EQ(Xlen(redis, core::names::SpoolStream("alive")), 1);
  ASSERT_TRUE(Eventually([&] { return Accepted(collector).size() == kRecords; }, 60s));
  // The counts follow XDEL's reply, a moment after the streams are empty.
  EXPECT_TRUE(Eventually(
      [&] {
        return Xlen(redis, core::names::SpoolStream("a")) + Xlen(redis, core::names::SpoolStream("b")) == 0 &&
               a->counters().spoolEntries + b->counters().spoolEntries == 0;
      },
      10s))
      << a->counters().spoolEntries + b->counters().spoolEntries << " entries by the counts";
  cap.Stop();
  for (const auto& [body, times] : Accepted(collector)) EXPECT_EQ(times, 1) << body << " taken more than once";
}

// A sender's one call: the records its round leaves out have their entries
// deleted at once; of those the forwarder does not take, the entries go
// when the sender stores them again (a page), else they wait in the stream
// for the next start (a ticker). Those taken are posted and deleted.
TEST_F(Spool, ASendersRecordsNotHandedOnAreWithdrawnOrKept) {
  struct Case {
    size_t begun, taken;
    bool retried;
    long long left;  // entries the stream keeps
  };
  const Case cases[] = {{4, 4, true, 0}, {2, 2, true, 0}, {4, 1, true, 0}, {4, 1, false, 3}, {3, 0, false, 3}};
  StdoutCapture cap;
  auto posts = Posts(2, 1 << 20);
  int n = 0;
  size_t posted = 0;
  long long kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "begun " << c.begun << " taken " << c.taken << " retried " << c.retried);
    uint64_t deletedBefore = posts->counters().spoolDeleted;
    std::vector<std::shared_ptr<core::WriteLog>> records;
    for (int i = 0; i < 4; ++i) records.push_back(std::make_shared<core::WriteLog>(Record(n++)));
    size_t taken = core::SpoolAndSend(
        posts.get(), records,
        [&](core::SpoolAdds& adds) {
          platform::RedisWire wire;
          adds.Write(wire);
          adds.Read(cli->Pipeline(wire));
          return c.begun;
        },
        [&](std::vector<std::shared_ptr<core::WriteLog>> handed) {
          EXPECT_EQ(handed.size(), c.begun);
          std::vector<core::WriteLog> queued;
          for (size_t i = 0; i < c.taken; ++i) queued.push_back(*handed[i]);
          posts->Enqueue(std::move(queued));
          return c.taken;
        },
        c.retried);
    EXPECT_EQ(taken, c.taken);
    posted += c.taken;
    kept += c.left;
    ASSERT_TRUE(collector.WaitForAccepted(posted, 10s));
    EXPECT_TRUE(Eventually(
        [&] { return Xlen(redis) == kept && posts->counters().spoolDeleted - deletedBefore == 4 - uint64_t(c.left); },
        10s))
        << Xlen(redis) << " entries, " << posts->counters().spoolDeleted - deletedBefore << " deleted";
  }
  cap.Stop();
  EXPECT_EQ(Accepted(collector).size(), posted);
}

// Without Redis the records still go, counted unspooled.
TEST_F(Spool, RecordsWithoutRedisArePostedUnspooled) {
  StdoutCapture cap;
  auto posts = Posts(2, 1 << 20);
  redis.Kill();
  SendSpooled(*posts, *cli, Records(0, 20));
  ASSERT_TRUE(collector.WaitForAccepted(20, 20s));
  auto c = posts->counters();
  EXPECT_EQ(c.unspooled, 20u);
  EXPECT_EQ(c.spooled, 0u);
  EXPECT_EQ(posts->Drain(std::chrono::steady_clock::now() + 5s), 0u);
  cap.Stop();
}

}  // namespace
