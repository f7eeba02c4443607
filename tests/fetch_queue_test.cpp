// The consumer against a real Redis and the exchange double. Most cases
// share one running consumer, started once for the file. The job's JSON
// forms are read and written in rest_queue_json_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/fetch_workers.h"
#include "app/scan_loop.h"
#include "app/exchange.h"
#include "app/ticker_poll.h"
#include "core/config.h"
#include "core/core.h"
#include "core/job_queue.h"
#include "core/rest_queue.h"
#include "support/capture.h"
#include "support/forwarded.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::StdoutCapture;

namespace {

constexpr const char* kCandlesPath = "/api/v5/market/candles";
const std::string kRow = R"(["1700000100000","37000","37100","36900","37050","12.5","462500","462500","1"])";

// One consumer for the whole file, stopped when all tests have run.
struct Consumer {
  testsupport::RedisServer redis;
  testsupport::FakeExchange exchange;
  testsupport::TempDir dir;
  std::shared_ptr<core::Core> ctx = std::make_shared<core::Core>();
  std::shared_ptr<testsupport::Forwarded> forwarded;
  std::unique_ptr<core::JobQueue> queue;
  std::unique_ptr<app::FetchWorkers> workers;
  std::jthread loop;

  // start false leaves Redis to be arranged first; Start() then.
  explicit Consumer(bool start = true) {
    exchange.SetHandler(kCandlesPath, [](const testsupport::ExchangeRequest& req) -> testsupport::ExchangeAnswer {
      if (req.target.find("instId=BAD-USDT") != std::string::npos) return {200, "<html>busy</html>", {}};
      return {200, R"({"code":"0","msg":"","data":[)" + kRow + "]}", {}};
    });
    dir.Write("basicConfig.json", R"({"":{"connect":{"restBaseUrl":")" + exchange.BaseUrl() + R"("}}})");
    ::setenv("TZ", "UTC", 1);  // before any thread starts
    ::tzset();
    if (start) Start();
  }
  void Start() {
    core::Settings settings;
    settings.configPaths = {dir.path() + "/none.json", dir.path() + "/basicConfig.json"};
    settings.redisUrl = redis.address();
    {
      StdoutCapture quiet;
      ctx->Init(settings);
    }
    forwarded = testsupport::Forwarded::Start(ctx->writeLogChan());
    queue = std::make_unique<core::JobQueue>(ctx->redis(), "test");
    workers = std::make_unique<app::FetchWorkers>(ctx, app::MakeExchange(*ctx), *queue, 8, 1000);
    loop = std::jthread([this](std::stop_token stop) { app::LoopSaveCandle(*queue, *workers, stop); });
  }
  // Waits (bounded) until no job is left under way.
  void WaitIdle() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (redis.Cli({"LLEN", queue->processingList()}) != "0" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  }
  ~Consumer() {
    if (!queue) return;
    loop.request_stop();
    queue->Cancel();
    loop.join();
    workers->Stop(std::chrono::steady_clock::now());
  }
  void Push(const std::string& entry) { redis.Cli({"LPUSH", "restQueue", entry}); }
};

std::unique_ptr<Consumer>& ConsumerSlot() {
  static std::unique_ptr<Consumer> slot;
  return slot;
}
Consumer& TheConsumer() {
  if (!ConsumerSlot()) ConsumerSlot() = std::make_unique<Consumer>();
  return *ConsumerSlot();
}
class StopConsumerServers : public ::testing::Environment {
  void TearDown() override { ConsumerSlot().reset(); }
};
::testing::Environment* const kStopConsumerServers = ::testing::AddGlobalTestEnvironment(new StopConsumerServers);

// Polls the captured output (bounded) until it holds needle count times.
std::string WaitForText(const StdoutCapture& cap, const std::string& needle, size_t count = 1) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string out = cap.Text();
  while (CountOf(out, needle) < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    out = cap.Text();
  }
  return out;
}

// Whether the lines appear in this order (others may stand between them).
::testing::AssertionResult InOrder(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = out.find(line + "\n", at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << line << "\n" << out;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(FetchQueue, AScanLoopJobIsFetchedStoredAndForwarded) {
  Consumer& c = TheConsumer();
  const std::string key = "candle15m|BTC-USDT|ts:1700000100000";
  StdoutCapture cap;
  c.Push(R"({"InstId":"BTC-USDT","Bar":"15m","After":1699997400000,"Before":0,"Limit":"","Duration":0,"WithWs":false})");
  std::string out = WaitForText(cap, "sortedSet added to redis:");
  cap.Stop();  // from here on failures must reach the real output

  EXPECT_TRUE(InOrder(out, {"before:  BTC-USDT", "after:  BTC-USDT", "restQueue: BTC-USDT 15m ",
                            "restLink:  /api/v5/market/candles?instId=BTC-USDT&bar=15m&after=1699997400000",
                            "cr.v5PublicInvoke result count: 1",
                            "setToKey: " + key + " ts:  price:  37000 from: rest",
                            "sortedSet added to redis: 1 " + key}));
  auto requests = c.exchange.RequestsTo(kCandlesPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v5/market/candles?instId=BTC-USDT&bar=15m&after=1699997400000");
  EXPECT_EQ(requests[0].rejectReason, "");

  EXPECT_EQ(c.redis.Cli({"GET", key}), kRow);
  EXPECT_EQ(c.redis.Cli({"TTL", key}), "23220");
  EXPECT_EQ(c.redis.Cli({"GET", key + "|refer"}), "1");
  EXPECT_EQ(c.redis.Cli({"TTL", key + "|refer"}), "23220");
  EXPECT_EQ(c.redis.Cli({"ZSCORE", "candle15m|BTC-USDT|sortedSet", key}), "1700000100000");

  auto records = c.forwarded->WaitForId("8735f3a34879412b32f2e36");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Tag, "brisol.log.candle.15m");
  EXPECT_EQ(*records[0].Content,
            R"({"_id":"8735f3a34879412b32f2e36","InstId":"BTC-USDT","Period":"15m","Data":null,"From":"rest",)"
            R"("Timestamp":"2023-11-14T22:15:00Z","Open":37000,"High":37100,"Low":36900,"Close":37050})");
}

TEST(FetchQueue, EntriesBecomeRequestPathsThatTheyCannotRewrite) {
  Consumer& c = TheConsumer();
  const std::string base = "/api/v5/market/candles?instId=";
  struct Case {
    std::string entry;
    std::string target;  // "" when the job is dropped
  };
  const Case cases[] = {
      {R"({"InstId":"BTC-USDT","Bar":"15m","After":1699997400000,"Before":1699990000000,"Limit":"100"})",
       base + "BTC-USDT&bar=15m&limit=100&after=1699997400000&before=1699990000000"},
      {R"({"InstId":"ETH-USDT","Bar":"1H","After":-5,"Before":0,"Limit":""})", base + "ETH-USDT&bar=1H"},
      {R"({"InstId":"BTC|position","Bar":"1D"})", base + "BTC-USDT&bar=1D"},
      {R"({"InstId":"LTC|position|x","Bar":"1D"})", base + "LTC-USDT&bar=1D"},
      {R"({"InstId":"ETH-USDT|spot","Bar":"1D"})", base + "ETH-USDT%7Cspot&bar=1D"},
      {R"({"InstId":"USDT","Bar":"1D"})", ""},
      {R"({"InstId":"USDT|position","Bar":"1D"})", ""},
      {"not json", base + "&bar="},
      {R"({"instid":"SOL-USDT","bar":"5m"})", base + "SOL-USDT&bar=5m"},
      {R"({"InstId":"X-USDT&limit=5","Bar":"1m"})", base + "X-USDT%26limit%3D5&bar=1m"},
      {R"({"InstId":"../../public/time?","Bar":"1m"})", base + "..%2F..%2Fpublic%2Ftime%3F&bar=1m"},
      {R"({"InstId":"Y-USDT","Bar":"1m&after=1","Limit":"5#"})", base + "Y-USDT&bar=1m%26after%3D1&limit=5%23"},
  };
  StdoutCapture cap;
  size_t before = c.exchange.RequestsTo(kCandlesPath).size();
  std::multiset<std::string> want;
  for (const Case& tc : cases) {
    c.Push(tc.entry);
    if (!tc.target.empty()) want.insert(tc.target);
  }
  std::string out = WaitForText(cap, "cr.v5PublicInvoke result count:", want.size());
  // The stores' lines come after the counts: they stay out of the next
  // test's capture (a slow machine or an emulator may still be storing).
  c.WaitIdle();
  cap.Stop();
  ASSERT_TRUE(c.exchange.WaitForRequests(kCandlesPath, before + want.size(), 10s));

  auto requests = c.exchange.RequestsTo(kCandlesPath);
  std::multiset<std::string> got;
  for (size_t i = before; i < requests.size(); ++i) {
    got.insert(requests[i].target);
    EXPECT_EQ(requests[i].path, kCandlesPath);
  }
  EXPECT_EQ(got, want);

  EXPECT_TRUE(InOrder(out, {"before:  BTC|position", "after:  BTC-USDT"}));
  EXPECT_TRUE(InOrder(out, {"before:  ETH-USDT|spot", "after:  ETH-USDT|spot"}));
  EXPECT_TRUE(InOrder(out, {"before:  USDT", "before:  USDT|position", "before:  "}));
  EXPECT_EQ(out.find("after:  USDT"), std::string::npos) << out;
  EXPECT_NE(out.find("restQueue: BTC-USDT 15m 100\n"), std::string::npos) << out;
}

TEST(FetchQueue, AFailedFetchStoresNothing) {
  Consumer& c = TheConsumer();
  {
    // An answer that does not decode.
    StdoutCapture cap;
    c.Push(R"({"InstId":"BAD-USDT","Bar":"1m"})");
    WaitForText(cap, "cr.v5PublicInvoke err:");
    c.WaitIdle();  // the job is given up: nothing of it comes later
    std::string out = cap.Stop();
    EXPECT_NE(out.find("restLink:  /api/v5/market/candles?instId=BAD-USDT&bar=1m\ncr.v5PublicInvoke err: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("result count"), std::string::npos) << out;
    EXPECT_EQ(c.redis.Cli({"KEYS", "*BAD-USDT*"}), "");
  }
  {
    // An exchange that cannot be reached.
    okex::ClientSettings unreachable;
    unreachable.baseUrl = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
    okex::Client offline(unreachable);
    core::CandleStore store(c.ctx->redis(), c.ctx->writeLogChan());
    core::RestQueue job;
    job.InstId = "BTC-USDT";
    job.Bar = "1m";
    // A connection failure may pass: the job waits to try again, until stopped.
    StdoutCapture cap;
    std::stop_source stop;
    bool done = true;
    std::thread save([&] { done = app::Save(job, offline, store, {nullptr, stop.get_token(), {}}); });
    WaitForText(cap, "fetch retry in:");
    stop.request_stop();
    save.join();
    EXPECT_FALSE(done) << "a job cut short by a stop is not done";
    auto lines = testsupport::Lines(cap.Stop());
    // Besides the job's own lines, the exchange's silence is told once.
    std::erase_if(lines, [](const std::string& l) { return l.rfind("exchange unreachable: 127.0.0.1: ", 0) == 0; });
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "restLink:  /api/v5/market/candles?instId=BTC-USDT&bar=1m");
    EXPECT_EQ(lines[1].rfind("cr.v5PublicInvoke err: ", 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), std::string("cr.v5PublicInvoke err: ").size());
    EXPECT_EQ(lines[2], "fetch retry in: 1s BTC-USDT 1m");
  }
}

// A job is in exactly one of the two lists until it is done; put back, the
// jobs under way are taken again first, oldest first.
TEST(JobQueue, TakeMovesDoneRemovesPutBackRestoresTheOrder) {
  testsupport::RedisServer redis;
  auto cli = std::make_shared<platform::RedisClient>(redis.address(), "", 0);
  core::JobQueue queue(cli, "box-1");
  EXPECT_EQ(queue.processingList(), "restQueue|processing|box-1");
  for (const char* job : {"j1", "j2", "j3", "j4"}) redis.Cli({"LPUSH", "restQueue", job});
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(queue.Take().first.value_or("(none)"));
  EXPECT_EQ(taken, (std::vector<std::string>{"j1", "j2", "j3"}));
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue"}), "1");
  EXPECT_FALSE(queue.Done("j2"));
  EXPECT_EQ(redis.Cli({"LLEN", queue.processingList()}), "2");

  auto [moved, err] = queue.PutBack();
  EXPECT_FALSE(err);
  EXPECT_EQ(moved, (std::vector<std::string>{"j3", "j1"})) << "newest taken first, so the oldest ends rightmost";
  EXPECT_EQ(redis.Cli({"LLEN", queue.processingList()}), "0");
  std::vector<std::string> again;
  for (int i = 0; i < 3; ++i) again.push_back(queue.Take().first.value_or("(none)"));
  EXPECT_EQ(again, (std::vector<std::string>{"j1", "j3", "j4"}));
}

// A job left under way by a run that was killed in the middle of its page:
// some rows got their marker but not their index member. Put back and
// taken again, it is stored as a retry, and every row ends in the index.
TEST(JobQueue, AJobLeftUnderWayIsStoredAgainAsARetry) {
  Consumer c(false);
  c.exchange.SetHandler(kCandlesPath, [](const testsupport::ExchangeRequest&) -> testsupport::ExchangeAnswer {
    return {200, testsupport::FakeExchange::CandlesBodyFor("KIL-USDT", "1m", 3), {}};
  });
  auto [doc, perr] = platform::json::Document::Parse(testsupport::FakeExchange::CandlesBodyFor("KIL-USDT", "1m", 3));
  ASSERT_FALSE(perr);
  std::vector<std::string> keys;
  for (const auto& row : doc->Root()["data"].Items()) keys.push_back("candle1m|KIL-USDT|ts:" + row.Items()[0].RawText());
  for (const std::string& key : keys) c.redis.Cli({"SET", key + "|refer", "1"});
  c.redis.Cli({"ZADD", "candle1m|KIL-USDT|sortedSet", "1", keys[0]});  // only the first got that far
  c.redis.Cli({"LPUSH", "restQueue|processing|test", R"({"InstId":"KIL-USDT","Bar":"1m"})"});

  StdoutCapture cap;
  c.Start();
  std::string out = WaitForText(cap, "sortedSet added to redis:", 3);
  c.WaitIdle();
  cap.Stop();

  EXPECT_NE(out.find("restQueue jobs put back: 1\n"), std::string::npos) << out;
  EXPECT_EQ(c.redis.Cli({"ZCARD", "candle1m|KIL-USDT|sortedSet"}), "3") << out;
  EXPECT_EQ(CountOf(out, "refName exist:  "), 3u) << "every row was marked before";
  EXPECT_EQ(CountOf(out, "sortedSet added to redis: 1 "), 2u) << out;
  EXPECT_EQ(CountOf(out, "sortedSet added to redis: 0 "), 1u) << out;
  EXPECT_EQ(c.redis.Cli({"LLEN", c.queue->processingList()}), "0");
  EXPECT_EQ(c.redis.Cli({"LLEN", "restQueue"}), "0");
}

// A take whose job was moved but whose reply was lost (the connection
// broke): once Redis answers again the job is taken up from the processing
// list instead of waiting there for the next start.
TEST(JobQueue, AJobMovedByATakeThatFailedIsTakenUp) {
  StdoutCapture cap;
  Consumer c;
  // The consumer waits in its take.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c.redis.Cli({"CLIENT", "LIST"}).find("cmd=blmove") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);

  c.redis.Cli({"LPUSH", c.queue->processingList(), R"({"InstId":"LOST-USDT","Bar":"1m"})"});
  c.redis.Cli({"CLIENT", "KILL", "TYPE", "normal"});  // the take fails
  std::string out = WaitForText(cap, "sortedSet added to redis:");
  c.WaitIdle();
  cap.Stop();

  size_t failed = out.find("brpop err: ");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_TRUE(InOrder(out.substr(failed), {"restQueue jobs taken up again: 1", "before:  LOST-USDT"}));
  EXPECT_EQ(c.redis.Cli({"ZCARD", "candle1m|LOST-USDT|sortedSet"}), "1") << out;
  EXPECT_EQ(c.redis.Cli({"LLEN", c.queue->processingList()}), "0");
}

// Answers that may pass are tried again; answers the exchange meant, or
// that cannot be read, end the job as they always did.
TEST(FetchQueue, WhichAnswersAreTriedAgain) {
  struct Case {
    std::string inst;
    int status;
    std::string body;
    bool retried;
  } cases[] = {
      {"S503-USDT", 503, R"({"code":"50001","msg":"busy","data":[]})", true},
      {"S502-USDT", 502, "<html>bad gateway</html>", true},
      {"S429-USDT", 429, R"({"msg":"Too Many Requests","code":"50011"})", true},
      {"C50011-USDT", 200, R"({"code":"50011","msg":"Too Many Requests","data":[]})", true},
      {"C51000-USDT", 400, R"({"code":"51000","msg":"Parameter bar error","data":[]})", false},
      {"HTML-USDT", 200, "<html>busy</html>", false},
  };
  Consumer c(false);
  std::mutex mu;
  std::map<std::string, int> seen;
  c.exchange.SetHandler(kCandlesPath, [&](const testsupport::ExchangeRequest& req) -> testsupport::ExchangeAnswer {
    std::lock_guard<std::mutex> lock(mu);
    for (const Case& tc : cases)
      if (req.target.find("instId=" + tc.inst) != std::string::npos && seen[tc.inst]++ == 0) return {tc.status, tc.body, {}};
    return {200, R"({"code":"0","msg":"","data":[)" + kRow + "]}", {}};
  });
  StdoutCapture cap;
  c.Start();
  for (const Case& tc : cases) c.Push(R"({"InstId":")" + tc.inst + R"(","Bar":"1m"})");
  size_t retried = 0;
  for (const Case& tc : cases) retried += tc.retried;
  std::string out = WaitForText(cap, "sortedSet added to redis:", retried);
  c.WaitIdle();
  cap.Stop();
  for (const Case& tc : cases) {
    std::string key = "candle1m|" + tc.inst + "|ts:1700000100000";
    EXPECT_EQ(c.redis.Cli({"EXISTS", key}), tc.retried ? "1" : "0") << tc.inst << "\n" << out;
    EXPECT_EQ(CountOf(out, "fetch retry in: 1s " + tc.inst + " 1m\n"), tc.retried ? 1u : 0u) << tc.inst;
  }
  EXPECT_EQ(CountOf(out, "cr.v5PublicInvoke rate limited: "), 2u) << out;
  EXPECT_EQ(CountOf(out, "cr.v5PublicInvoke err: HTTP 50"), 2u) << out;
  EXPECT_EQ(c.redis.Cli({"LLEN", "restQueue|processing|test"}), "0");
}

// An error reply comes back at once, with no reconnect to pace it: the
// consumer waits before it asks again instead of spinning.
TEST(FetchQueue, AnErrorReplyIsNotAskedAgainAtOnce) {
  Consumer c(false);
  c.redis.Cli({"SET", "restQueue", "not a list"});
  StdoutCapture cap;
  c.Start();
  WaitForText(cap, "brpop err: WRONGTYPE");
  auto first = std::chrono::steady_clock::now();
  std::string out = WaitForText(cap, "brpop err: WRONGTYPE", 2);
  auto second = std::chrono::steady_clock::now();
  cap.Stop();
  ASSERT_EQ(CountOf(out, "brpop err: WRONGTYPE"), 2u) << out;
  EXPECT_GE(second - first, 900ms);
}
