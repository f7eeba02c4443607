#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <set>
#include <thread>

#include "core/core.h"
#include "core/post_dispatcher.h"
#include "core/write_log.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::FakeCollector;
using testsupport::StdoutCapture;

namespace {

std::shared_ptr<core::WriteLog> Record(const std::string& content, const std::string& tag, const std::string& id) {
  return std::make_shared<core::WriteLog>(core::WriteLog{std::make_shared<const std::string>(content), tag, id});
}

bool WaitForText(const StdoutCapture& cap, const std::string& needle, size_t count, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (CountOf(cap.Text(), needle) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The real forwarder loop and post dispatcher on a context of their own.
class Forwarder : public ::testing::Test {
 protected:
  void Start(const std::string& collectorAddress) {
    Stop();
    posts_ = std::make_shared<core::PostDispatcher>(core::PostDispatcherOptions{collectorAddress, 8, 1 << 20});
    core_ = testsupport::MakeCore("{}", "", "", "", posts_);
    loop_ = std::jthread([ctx = std::shared_ptr<const core::Core>(core_)](std::stop_token stop) {
      core::WriteLogProcess(ctx, stop);
    });
  }
  void Stop() {
    if (!core_) return;
    loop_.request_stop();
    loop_.join();
    core_.reset();
    posts_.reset();  // the last owner: cuts posts under way short
  }
  void TearDown() override { Stop(); }
  FakeCollector collector_;
  std::shared_ptr<core::PostDispatcher> posts_;
  std::shared_ptr<core::Core> core_;
  std::jthread loop_;
};

TEST_F(Forwarder, PostsEachRecordUnderItsTag) {
  Start(collector_.Address());
  StdoutCapture cap;
  core_->writeLogChan()->Send(Record(R"({"instId":"BTC-USDT"})", "brisol.log.ticker.BTC-USDT", "id1"));
  core_->writeLogChan()->Send(Record(R"({"a":1})", "brisol.log.candle.15m", "id2"));
  // A tag from outside cannot change the path it is posted to.
  core_->writeLogChan()->Send(Record(R"({"b":2})", "x/../y?z=1 #", "id3"));
  ASSERT_TRUE(collector_.WaitForPosts(3, 5s));
  ASSERT_TRUE(WaitForText(cap, "requested, response:", 3, 5s));
  std::string out = cap.Stop();

  std::map<std::string, testsupport::CollectorPost> byPath;
  for (auto& p : collector_.Posts()) byPath[p.path] = p;
  ASSERT_EQ(byPath.size(), 3u);
  EXPECT_EQ(byPath["/brisol.log.ticker.BTC-USDT"].body, R"({"instId":"BTC-USDT"})");
  EXPECT_EQ(byPath["/brisol.log.ticker.BTC-USDT"].contentType, "application/json");
  EXPECT_EQ(byPath["/brisol.log.candle.15m"].body, R"({"a":1})");
  EXPECT_EQ(byPath["/x%2F..%2Fy%3Fz%3D1%20%23"].body, R"({"b":2})");

  EXPECT_NE(out.find("start writelog: brisol.log.ticker.BTC-USDT id1\n"), std::string::npos) << out;
  std::string url = "http://" + collector_.Address() + "/brisol.log.candle.15m";
  EXPECT_NE(out.find("requested, response: " + url + R"( {"a":1} &{201 Created 201 HTTP/1.1 map[)"), std::string::npos)
      << out;
}

// A refusal of the record itself is delivered once; a server in trouble
// (5xx) gets the record again after a back-off.
TEST_F(Forwarder, ClientErrorIsDeliveredOnceServerErrorIsRetried) {
  Start(collector_.Address());
  collector_.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 400);
  StdoutCapture cap;
  core_->writeLogChan()->Send(Record("{}", "brisol.log.candle.1H", "e"));
  ASSERT_TRUE(WaitForText(cap, "requested, response:", 1, 5s));
  // Delivered, and nothing left waiting for a retry.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (posts_->counters().delivered == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  auto counted = posts_->counters();
  EXPECT_EQ(counted.delivered, 1u);
  EXPECT_EQ(counted.retried, 0u);
  EXPECT_EQ(counted.queued, 0u);
  EXPECT_EQ(collector_.Posts().size(), 1u);
  EXPECT_NE(cap.Stop().find(" 400 HTTP/1.1 map["), std::string::npos);

  collector_.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  StdoutCapture again;
  auto start = std::chrono::steady_clock::now();
  core_->writeLogChan()->Send(Record(R"({"r":1})", "brisol.log.candle.1H", "r"));
  ASSERT_TRUE(collector_.WaitForPosts(2, 5s));
  collector_.SetMode(FakeCollector::Mode::Normal);
  ASSERT_TRUE(collector_.WaitForPosts(3, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "the retry waits for its back-off";
  ASSERT_TRUE(WaitForText(again, " 201 HTTP/1.1 map[", 1, 5s));
  std::string out = again.Stop();
  EXPECT_GE(CountOf(out, " 503 HTTP/1.1 map["), 1u) << out;
  EXPECT_EQ(collector_.Posts().back().body, R"({"r":1})");
}

TEST_F(Forwarder, FailedPostPrintsNilAndLogsTheErrorThenGoesOn) {
  StdoutCapture err(2);
  StdoutCapture cap;
  // No address, and an address given with its scheme (which then stands twice).
  struct Case { std::optional<std::string> addr; std::string url; } cases[] = {
      {std::nullopt, "http:///brisol.log.candle.1D"},
      {"http://" + collector_.Address(), "http://http://" + collector_.Address() + "/brisol.log.candle.1D"},
  };
  size_t n = 0;
  for (auto& c : cases) {
    Start(c.addr.value_or(""));
    core_->writeLogChan()->Send(Record("{}", "brisol.log.candle.1D", "f"));
    ASSERT_TRUE(WaitForText(cap, "requested, response:", ++n, 15s));
    EXPECT_NE(cap.Text().find("requested, response: " + c.url + " {} <nil>\n"), std::string::npos) << cap.Text();
    EXPECT_TRUE(WaitForText(err, "\terror\t", n, 5s));
    Stop();
    n = CountOf(cap.Text(), "requested, response:");  // a retry may have come meanwhile
  }
  Start(collector_.Address());
  core_->writeLogChan()->Send(Record("{}", "brisol.log.candle.2D", "g"));
  ASSERT_TRUE(collector_.WaitForPosts(1, 5s));
  ASSERT_TRUE(WaitForText(cap, "requested, response:", n + 1, 5s));
  std::string logged = err.Stop();
  EXPECT_GE(CountOf(logged, "\terror\t"), 2u) << logged;
  ASSERT_EQ(collector_.Posts().size(), 1u);
  EXPECT_EQ(collector_.Posts()[0].path, "/brisol.log.candle.2D");
}

TEST_F(Forwarder, SenderIsNotHeldByACollectorThatNeverAnswers) {
  Start(collector_.Address());
  collector_.SetMode(FakeCollector::Mode::NeverAnswer);
  StdoutCapture err(2);
  StdoutCapture cap;
  core_->writeLogChan()->Send(Record("{}", "brisol.log.candle.5D", "h"));
  core_->writeLogChan()->Send(Record("{}", "brisol.log.candle.5D", "i"));
  ASSERT_TRUE(collector_.WaitForPosts(2, 5s));
  EXPECT_EQ(CountOf(cap.Text(), "requested, response:"), 0u) << "both senders were released before any post ended";
  // The post's own time limit ends it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForText(cap, "<nil>\n", 2, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  // Each post logs its error just after its line.
  EXPECT_TRUE(WaitForText(err, "\terror\t", 2, 5s));
  EXPECT_GE(CountOf(err.Stop(), "\terror\t"), 2u);
}

// The queue holds what fits its bytes: the oldest records go first, a line
// counts them, and what is left is posted once the collector answers.
TEST(PostDispatcher, DropsTheOldestWhenFullAndPostsTheRest) {
  FakeCollector collector;
  collector.SetMode(FakeCollector::Mode::NeverAnswer);
  StdoutCapture cap;
  StdoutCapture err(2);
  // Each record is 40 bytes with its tag and id: five fit in 200.
  core::PostDispatcher posts({collector.Address(), 1, 200});
  auto record = [](int i) {
    std::string body = R"({"n":)" + std::to_string(100 + i) + "}";  // 9 bytes
    return core::WriteLog{std::make_shared<const std::string>(body), "brisol.log.candle.15m", "id-" + std::to_string(100 + i)};
  };
  posts.Enqueue(record(0));
  ASSERT_TRUE(collector.WaitForPosts(1, 5s));  // the one worker is held by it
  for (int i = 1; i <= 20; ++i) posts.Enqueue(record(i));
  auto c = posts.counters();
  EXPECT_EQ(c.dropped, 15u);
  EXPECT_EQ(c.queued, 5u);
  EXPECT_LE(c.bytes, 200u);

  // The held post ends when the mode changes (answered or not, it may
  // come again); the five newest follow.
  collector.SetMode(FakeCollector::Mode::Normal);
  ASSERT_TRUE(collector.WaitForPosts(6, 10s));
  EXPECT_EQ(posts.Drain(std::chrono::steady_clock::now() + 5s), 0u);
  std::set<std::string> bodies;
  for (const auto& p : collector.Posts()) bodies.insert(p.body);
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(bodies.count(*record(i).Content), i > 15 ? 1u : 0u) << "record " << i;
  err.Stop();
  std::string out = cap.Stop();
  EXPECT_EQ(out.rfind("post queue full, records dropped: 1\n", 0), 0u) << out;
  // One line a second at most; what is left is told when the queue drains.
  uint64_t told = 0;
  for (const std::string& line : testsupport::Lines(out))
    if (line.rfind("post queue full, records dropped: ", 0) == 0) told += std::stoull(line.substr(34));
  EXPECT_EQ(CountOf(out, "post queue full"), 2u) << out;
  EXPECT_EQ(told, posts.counters().dropped) << out;
}

// A sender waits for room while the collector takes posts, so nothing is
// dropped for a collector that is merely slower; one that takes nothing
// holds up no sender.
TEST(PostDispatcher, ASenderWaitsForRoomOnlyWhileTheCollectorTakesPosts) {
  FakeCollector collector;
  collector.SetMode(FakeCollector::Mode::Slow, 100ms);
  StdoutCapture cap;
  core::PostDispatcher posts({collector.Address(), 1, 400});  // 40-byte records; holds above 200 bytes
  auto record = [](int i) {
    std::string body = R"({"n":)" + std::to_string(100 + i) + "}";
    return core::WriteLog{std::make_shared<const std::string>(body), "brisol.log.candle.15m", "id-" + std::to_string(100 + i)};
  };
  posts.Enqueue(record(0));
  for (int i = 0; i < 500 && posts.counters().delivered == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(posts.counters().delivered, 1u);
  for (int i = 1; i <= 10; ++i) posts.Enqueue(record(i));
  EXPECT_GT(posts.counters().bytes, 200u);
  EXPECT_TRUE(posts.WaitForRoom({}));
  EXPECT_LE(posts.counters().bytes, 200u);
  EXPECT_EQ(posts.counters().dropped, 0u);

  collector.SetMode(FakeCollector::Mode::NeverAnswer);
  for (int i = 11; i <= 20; ++i) posts.Enqueue(record(i));
  auto waited = std::async(std::launch::async, [&] { return posts.WaitForRoom({}); });
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "a collector that takes nothing holds up no sender";
  EXPECT_TRUE(waited.get());
  EXPECT_GT(posts.counters().bytes, 200u) << "it returned without room";
  cap.Stop();
}

// Drain waits for what it can post and reports what it could not.
TEST(PostDispatcher, DrainCutsShortAtItsDeadline) {
  FakeCollector collector;
  collector.SetMode(FakeCollector::Mode::NeverAnswer);
  StdoutCapture cap;
  core::PostDispatcher posts({collector.Address(), 2, 1 << 20});
  for (int i = 0; i < 5; ++i)
    posts.Enqueue({std::make_shared<const std::string>("{}"), "brisol.log.candle.1D", std::to_string(i)});
  ASSERT_TRUE(collector.WaitForPosts(2, 5s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(posts.Drain(start + 500ms), 5u) << "two cut short, three never taken";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(CountOf(cap.Stop(), "requested, response:"), 0u) << "a post cut short by the stop is no failed post";
}

// A record waiting for its retry holds up neither the records that come
// after it nor a drain: the drain gives it its try at once.
TEST(PostDispatcher, AWaitingRetryHoldsUpNothing) {
  FakeCollector collector;
  collector.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  StdoutCapture cap;
  core::PostDispatcher posts({collector.Address(), 1, 1 << 20});  // one worker: nothing else could post B
  auto record = [](const char* body) {
    return core::WriteLog{std::make_shared<const std::string>(body), "brisol.log.candle.15m", body};
  };
  posts.Enqueue(record(R"({"a":1})"));
  ASSERT_TRUE(collector.WaitForPosts(1, 5s));
  for (int i = 0; i < 500 && posts.counters().retried == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(posts.counters().retried, 1u);
  std::this_thread::sleep_for(100ms);  // the worker now waits for the retry's time
  collector.SetMode(FakeCollector::Mode::Normal);
  posts.Enqueue(record(R"({"b":2})"));
  ASSERT_TRUE(collector.WaitForAccepted(1, 5s));
  EXPECT_EQ(collector.Posts().back().body, R"({"b":2})") << "the fresh record went ahead of the retry";

  posts.Enqueue(record(R"({"c":3})"));
  EXPECT_EQ(posts.Drain(std::chrono::steady_clock::now() + 5s), 0u);
  cap.Stop();
  std::vector<std::string> accepted = collector.DistinctRecords();
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(accepted, (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":3})"}));
}

}  // namespace

namespace {

core::WriteLog Rec(const std::string& body, const std::string& tag, const std::string& id) {
  return core::WriteLog{std::make_shared<const std::string>(body), tag, id};
}

core::PostDispatcherOptions Batched(const std::string& address, size_t batch, std::chrono::milliseconds linger,
                                    size_t workers = 1) {
  return {.collectorAddress = address, .workers = workers, .maxBytes = size_t{64} << 20, .batch = batch, .linger = linger};
}

// Records of one tag that wait next to each other share a post, as one
// array; another tag, or the batch's size, ends the batch; a lone record
// goes as it would unbatched. One line per post names its records.
TEST(PostBatch, RecordsOfOneTagShareAPostAsAnArray) {
  FakeCollector collector;
  StdoutCapture cap;
  core::PostDispatcher posts(Batched(collector.Address(), 3, 60s));
  std::vector<core::WriteLog> page;
  for (int i = 1; i <= 7; ++i) page.push_back(Rec(R"({"a":)" + std::to_string(i) + "}", "brisol.log.candle.1m", "a" + std::to_string(i)));
  page.push_back(Rec(R"({"b":1})", "brisol.log.ticker.BTC-USDT", "b1"));
  page.push_back(Rec(R"({"a":8})", "brisol.log.candle.1m", "a8"));
  posts.Enqueue(std::move(page));
  // The full batches go without waiting for the linger.
  ASSERT_TRUE(collector.WaitForAccepted(2, 10s));
  EXPECT_EQ(posts.Drain(std::chrono::steady_clock::now() + 5s), 0u);
  std::string out = cap.Stop();

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : collector.Posts()) got.emplace_back(p.path, p.body);
  std::vector<std::pair<std::string, std::string>> want = {
      {"/brisol.log.candle.1m", R"([{"a":1},{"a":2},{"a":3}])"},
      {"/brisol.log.candle.1m", R"([{"a":4},{"a":5},{"a":6}])"},
      {"/brisol.log.candle.1m", R"({"a":7})"},
      {"/brisol.log.ticker.BTC-USDT", R"({"b":1})"},
      {"/brisol.log.candle.1m", R"({"a":8})"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(collector.DistinctRecords().size(), 9u);
  auto c = posts.counters();
  EXPECT_EQ(c.delivered, 9u);
  EXPECT_EQ(c.failed, 0u);

  std::string url = "http://" + collector.Address() + "/brisol.log.candle.1m";
  EXPECT_NE(out.find("requested, response: " + url + " 3 records [a1 a2 a3] &{201 Created 201 HTTP/1.1 map["),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("requested, response: " + url + " 3 records [a4 a5 a6] &{201 "), std::string::npos) << out;
  EXPECT_NE(out.find("requested, response: " + url + R"( {"a":7} &{201 )"), std::string::npos) << out;
  EXPECT_EQ(CountOf(out, "requested, response:"), 5u) << out;
}

// A body holds at most 1 MiB; a record larger than that still goes, alone.
TEST(PostBatch, ABodyStaysWithinItsBound) {
  FakeCollector collector;
  StdoutCapture cap;
  core::PostDispatcher posts(Batched(collector.Address(), 100, 60s));
  const size_t kBody = size_t{1} << 20;
  auto sized = [](size_t bytes, int i) {
    std::string body = R"({"n":)" + std::to_string(i) + R"(,"p":")";
    body.append(bytes - body.size() - 2, 'x');
    return body + "\"}";
  };
  std::vector<core::WriteLog> page;
  for (int i = 0; i < 7; ++i) page.push_back(Rec(sized(300 << 10, i), "brisol.log.candle.1m", std::to_string(i)));
  page.push_back(Rec(sized(kBody + 10, 7), "brisol.log.candle.1m", "7"));
  for (int i = 8; i < 10; ++i) page.push_back(Rec(sized(kBody / 2 - 1, i), "brisol.log.candle.1m", std::to_string(i)));
  posts.Enqueue(std::move(page));
  EXPECT_EQ(posts.Drain(std::chrono::steady_clock::now() + 20s), 0u);
  cap.Stop();
  std::vector<size_t> counts;
  for (const auto& p : collector.Posts()) {
    EXPECT_EQ(p.status, 201);
    if (p.body.size() > kBody) {
      EXPECT_EQ(p.body.front(), '{') << "only a lone record is larger";
    }
    counts.push_back(p.body.front() == '[' ? static_cast<size_t>(std::count(p.body.begin(), p.body.end(), '{')) : 1);
  }
  // 3 × 300 KiB fit, a fourth would not; the two halves and their array
  // brackets and comma are three bytes over.
  EXPECT_EQ(counts, (std::vector<size_t>{3, 3, 1, 1, 1, 1}));
  EXPECT_EQ(collector.DistinctRecords().size(), 10u);
}

// A 4xx answers every record of the batch; a 5xx gets the same batch again
// after its back-off. Counts are of records.
TEST(PostBatch, AnAnswerCoversTheBatchAFailureRetriesIt) {
  FakeCollector collector;
  collector.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 400);
  StdoutCapture cap;
  core::PostDispatcher posts(Batched(collector.Address(), 3, 60s));
  std::vector<core::WriteLog> page;
  for (const char* id : {"x1", "x2", "x3"}) page.push_back(Rec(R"({"id":")" + std::string(id) + "\"}", "brisol.log.candle.1H", id));
  posts.Enqueue(page);
  ASSERT_TRUE(collector.WaitForPosts(1, 5s));
  ASSERT_TRUE(testsupport::Eventually([&] { return posts.counters().delivered >= 3; }, 5s));
  auto c = posts.counters();
  EXPECT_EQ(c.delivered, 3u);
  EXPECT_EQ(c.retried, 0u);

  collector.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  posts.Enqueue(page);
  ASSERT_TRUE(collector.WaitForPosts(2, 5s));
  ASSERT_TRUE(testsupport::Eventually([&] { return posts.counters().retried >= 3; }, 5s));
  collector.SetMode(FakeCollector::Mode::Normal);
  ASSERT_TRUE(collector.WaitForAccepted(1, 10s));
  EXPECT_EQ(posts.Drain(std::chrono::steady_clock::now() + 5s), 0u);
  c = posts.counters();
  EXPECT_GE(c.retried, 3u);
  EXPECT_EQ(c.retried % 3, 0u) << "the batch failed as one";
  EXPECT_EQ(c.failed, c.retried);
  EXPECT_EQ(c.delivered, 6u);
  std::string out = cap.Stop();
  auto sent = collector.Posts();
  ASSERT_GE(sent.size(), 3u);
  for (const auto& p : sent) EXPECT_EQ(p.body, R"([{"id":"x1"},{"id":"x2"},{"id":"x3"}])");
  EXPECT_GE(CountOf(out, " 3 records [x1 x2 x3] &{503 "), 1u) << out;
}

// A batch that may still grow waits for its linger, but a drain posts it
// at once; records of a stop cut short stay unposted, counted as records.
TEST(PostBatch, ADrainEndsTheLingerAndCountsRecords) {
  FakeCollector collector;
  StdoutCapture cap;
  {
    core::PostDispatcher posts(Batched(collector.Address(), 100, 60s));
    posts.Enqueue(Rec(R"({"l":1})", "brisol.log.candle.1m", "l1"));
    posts.Enqueue(Rec(R"({"l":2})", "brisol.log.candle.1m", "l2"));
    std::this_thread::sleep_for(200ms);  // time is the point: the batch's 60 s linger holds it
    EXPECT_EQ(collector.Stats().received, 0u) << "the batch waits for its linger";
    EXPECT_EQ(posts.Drain(std::chrono::steady_clock::now() + 5s), 0u);
    ASSERT_EQ(collector.Posts().size(), 1u);
    EXPECT_EQ(collector.Posts()[0].body, R"([{"l":1},{"l":2}])");
  }
  collector.SetMode(FakeCollector::Mode::NeverAnswer);
  core::PostDispatcher posts(Batched(collector.Address(), 4, 0ms));
  std::vector<core::WriteLog> page;
  for (int i = 0; i < 10; ++i) page.push_back(Rec("{}", "brisol.log.candle.1m", std::to_string(i)));
  posts.Enqueue(std::move(page));
  ASSERT_TRUE(collector.WaitForPosts(2, 5s));
  EXPECT_EQ(posts.Drain(std::chrono::steady_clock::now() + 300ms), 10u) << "two batches cut short, one never taken";
  EXPECT_EQ(CountOf(cap.Stop(), "requested, response:"), 1u);
}

}  // namespace
