#include <gtest/gtest.h>

#include <thread>

#include "core/core.h"
#include "core/write_log.h"
#include "platform/task.h"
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

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = testsupport::MakeCore("{}", "");
    std::shared_ptr<const core::Core> ctx = core_;
    platform::Go([ctx] { core::WriteLogProcess(ctx); });
  }
  FakeCollector collector_;
  std::shared_ptr<core::Core> core_;
};

TEST_F(Forwarder, PostsEachRecordUnderItsTag) {
  testsupport::ScopedEnv env({{"ZARVIK_FluentBitUrl", collector_.Address()}});
  StdoutCapture cap;
  core_->WriteLogChan->Send(Record(R"({"instId":"BTC-USDT"})", "brisol.log.ticker.BTC-USDT", "id1"));
  core_->WriteLogChan->Send(Record(R"({"a":1})", "brisol.log.candle.15m", "id2"));
  // A tag from outside cannot change the path it is posted to.
  core_->WriteLogChan->Send(Record(R"({"b":2})", "x/../y?z=1 #", "id3"));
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

TEST_F(Forwarder, ErrorStatusIsDeliveredOnce) {
  testsupport::ScopedEnv env({{"ZARVIK_FluentBitUrl", collector_.Address()}});
  collector_.SetMode(FakeCollector::Mode::ErrorStatus, 0ms, 503);
  StdoutCapture cap;
  core_->WriteLogChan->Send(Record("{}", "brisol.log.candle.1H", "e"));
  ASSERT_TRUE(WaitForText(cap, "requested, response:", 1, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(collector_.Posts().size(), 1u);
  EXPECT_NE(cap.Stop().find(" 503 HTTP/1.1 map["), std::string::npos);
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
    testsupport::ScopedEnv env({{"ZARVIK_FluentBitUrl", c.addr}});
    core_->WriteLogChan->Send(Record("{}", "brisol.log.candle.1D", "f"));
    ASSERT_TRUE(WaitForText(cap, "requested, response:", ++n, 15s));
    EXPECT_NE(cap.Text().find("requested, response: " + c.url + " {} <nil>\n"), std::string::npos) << cap.Text();
  }
  testsupport::ScopedEnv env({{"ZARVIK_FluentBitUrl", collector_.Address()}});
  core_->WriteLogChan->Send(Record("{}", "brisol.log.candle.2D", "g"));
  ASSERT_TRUE(collector_.WaitForPosts(1, 5s));
  ASSERT_TRUE(WaitForText(cap, "requested, response:", n + 1, 5s));
  EXPECT_TRUE(WaitForText(err, "\terror\t", 2, 5s));
  std::string logged = err.Stop();
  EXPECT_EQ(CountOf(logged, "\terror\t"), 2u) << logged;
  ASSERT_EQ(collector_.Posts().size(), 1u);
  EXPECT_EQ(collector_.Posts()[0].path, "/brisol.log.candle.2D");
}

TEST_F(Forwarder, SenderIsNotHeldByACollectorThatNeverAnswers) {
  testsupport::ScopedEnv env({{"ZARVIK_FluentBitUrl", collector_.Address()}});
  collector_.SetMode(FakeCollector::Mode::NeverAnswer);
  StdoutCapture err(2);
  StdoutCapture cap;
  core_->WriteLogChan->Send(Record("{}", "brisol.log.candle.5D", "h"));
  core_->WriteLogChan->Send(Record("{}", "brisol.log.candle.5D", "i"));
  ASSERT_TRUE(collector_.WaitForPosts(2, 5s));
  EXPECT_EQ(CountOf(cap.Text(), "requested, response:"), 0u) << "both senders were released before any post ended";
  // The post's own time limit ends it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForText(cap, "<nil>\n", 2, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  // Each post logs its error just after its line.
  EXPECT_TRUE(WaitForText(err, "\terror\t", 2, 5s));
  EXPECT_EQ(CountOf(err.Stop(), "\terror\t"), 2u);
}

}  // namespace
