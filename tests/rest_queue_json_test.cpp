// The job's JSON forms: the entry format of the job list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "core/rest_queue.h"

using namespace std::chrono_literals;

TEST(RestQueueJson, WrittenFormHasEveryMemberInFieldOrder) {
  core::RestQueue job;
  job.InstId = "BTC-USDT";
  job.Bar = "15m";
  job.After = 1699997400000;
  EXPECT_EQ(core::RestQueueJson(job),
            R"({"InstId":"BTC-USDT","Bar":"15m","After":1699997400000,"Before":0,"Limit":"","Duration":0,"WithWs":false})");
  job.InstId = "a<b>&\"";
  job.Limit = "100";
  job.Duration = 1500ms;
  job.WithWs = true;
  EXPECT_EQ(core::RestQueueJson(job),
            R"({"InstId":"a\u003cb\u003e\u0026\"","Bar":"15m","After":1699997400000,"Before":0,"Limit":"100",)"
            R"("Duration":1500000000,"WithWs":true})");
}

TEST(RestQueueJson, ReadFormIsTolerantAndReportsNothing) {
  struct Case {
    std::string entry;
    std::string instId, bar;
    int64_t after, before;
    std::string limit;
    int64_t duration;
    bool withWs;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {R"({"InstId":"BTC-USDT","Bar":"15m","After":1,"Before":2,"Limit":"100","Duration":3,"WithWs":true})",
       "BTC-USDT", "15m", 1, 2, "100", 3, true},
      // Letter case aside; the last of several matches wins.
      {R"({"instid":"A","BAR":"1H","after":5,"INSTID":"B"})", "B", "1H", 5, 0, "", 0, false},
      {R"({"InstId":"A","instId":5})", "", "", 0, 0, "", 0, false},
      // Wrong kinds and nulls stay zero, the rest is used.
      {R"({"InstId":5,"Bar":null,"After":"123","Before":1.5,"Limit":100,"Duration":1e3,"WithWs":"true","x":1})", "",
       "", 0, 0, "", 0, false},
      {R"({"InstId":"C","After":9223372036854775808,"Before":-9223372036854775808})", "C", "", 0, kMin, "", 0, false},
      // Not JSON at all: every field zero.
      {"not json", "", "", 0, 0, "", 0, false},
      {"", "", "", 0, 0, "", 0, false},
      {R"({"InstId":"A"} trailing)", "", "", 0, 0, "", 0, false},
      {R"({"InstId":"A"}{"Bar":"1m"})", "", "", 0, 0, "", 0, false},
      {R"(["InstId","A"])", "", "", 0, 0, "", 0, false},
      {" {\"InstId\":\"a}b\\\"}\"} \r\n", "a}b\"}", "", 0, 0, "", 0, false},
  };
  for (const Case& tc : cases) {
    core::RestQueue job = core::DecodeRestQueue(tc.entry);
    EXPECT_EQ(job.InstId, tc.instId) << tc.entry;
    EXPECT_EQ(job.Bar, tc.bar) << tc.entry;
    EXPECT_EQ(job.After, tc.after) << tc.entry;
    EXPECT_EQ(job.Before, tc.before) << tc.entry;
    EXPECT_EQ(job.Limit, tc.limit) << tc.entry;
    EXPECT_EQ(job.Duration.count(), tc.duration) << tc.entry;
    EXPECT_EQ(job.WithWs, tc.withWs) << tc.entry;
  }
}
