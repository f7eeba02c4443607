// The real daemon working off a backlog under the exchange's rate limit:
// every candle is stored and posted, the exchange never sees more than its
// limit, and threads stay bounded.
#include <gtest/gtest.h>

#include <iostream>

#include "support/backlog_rig.h"

using namespace std::chrono_literals;
using testsupport::BacklogRig;
using testsupport::CountOf;

namespace {

void Report(const std::string& name, const testsupport::ProcStats& peak, const testsupport::ExchangeStats& ex,
            size_t window) {
  std::cout << "[figures] " << name << ": peak threads " << peak.threads << ", fds " << peak.fds << ", rss "
            << peak.rssKiB / 1024 << " MiB; exchange: " << ex.total << " requests, " << ex.rateLimited
            << " answered 50011, most in any 2 s " << window << ", peak in flight " << ex.peakInFlight << "\n";
}

TEST(DaemonBacklog, TwoThousandJobsStayUnderTheExchangeLimit) {
  constexpr int kJobs = 2000;
  BacklogRig rig;
  rig.exchange.SetRateLimit({.maxRequests = 40});  // OKX: 40 per 2 s per IP
  rig.Push(0, kJobs);
  rig.StartDaemon();  // the default pace
  ASSERT_TRUE(rig.WaitStored(kJobs, 300s)) << rig.StoredJobs() << " stored";
  ASSERT_TRUE(rig.collector.WaitForAccepted(kJobs * BacklogRig::kRows, 60s));
  auto peak = rig.sampler().Stop();
  auto ex = rig.exchange.Stats();
  size_t window = rig.exchange.MaxArrivalsWithin(2s);
  Report("2000 jobs, limit 40/2s", peak, ex, window);

  EXPECT_LE(window, 40u) << "the pace keeps under the limit";
  EXPECT_EQ(rig.PostedCandles(), size_t{kJobs} * BacklogRig::kRows);
  EXPECT_EQ(rig.Llen("restQueue"), 0);
  EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), 0);
#ifndef COLLECTOR_EMULATED  // the emulator's own threads would count too
  EXPECT_LT(peak.threads, 120) << "threads do not grow with the backlog";
#endif
  EXPECT_LT(peak.fds, 200);
}

// Paced above the limit (a second collector on the same address, say), the
// exchange refuses some requests with 50011; those are retried, never taken
// as empty pages, whichever HTTP status carries them.
TEST(DaemonBacklog, RateLimitAnswersAreRetried) {
  for (bool http200 : {false, true}) {
    SCOPED_TRACE(http200 ? "50011 with HTTP 200" : "50011 with HTTP 429");
    constexpr int kJobs = 150;
    BacklogRig rig;
    rig.exchange.SetRateLimit({.maxRequests = 40, .http200 = http200});
    rig.Push(0, kJobs);
    rig.StartDaemon({{"COLLECTOR_CANDLE_RATE", "60"}});
    ASSERT_TRUE(rig.WaitStored(kJobs, 120s)) << rig.StoredJobs() << " stored";
    ASSERT_TRUE(rig.collector.WaitForAccepted(kJobs * BacklogRig::kRows, 60s));
    auto ex = rig.exchange.Stats();
    Report(http200 ? "150 jobs at 60/s, 50011 in 200" : "150 jobs at 60/s, 429", rig.sampler().Stop(), ex,
           rig.exchange.MaxArrivalsWithin(2s));
    EXPECT_GT(ex.rateLimited, 0u);
    EXPECT_EQ(ex.served, size_t{kJobs}) << "one served answer per job";
    std::string out = rig.daemon().Stdout();
    EXPECT_EQ(CountOf(out, "cr.v5PublicInvoke rate limited: "), ex.rateLimited);
    EXPECT_EQ(CountOf(out, "cr.v5PublicInvoke result count: 0"), 0u);
    EXPECT_EQ(CountOf(out, "cr.v5PublicInvoke result count: 3"), size_t{kJobs});
    EXPECT_EQ(rig.PostedCandles(), size_t{kJobs} * BacklogRig::kRows);
    EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), 0);
  }
}

}  // namespace
