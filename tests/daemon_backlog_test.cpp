// The real daemon working off a backlog under the exchange's rate limit:
// every candle is stored and posted, the exchange never sees more than its
// limit, and threads stay bounded.
#include <gtest/gtest.h>
#include <httplib.h>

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

namespace {

// Fetch slots are not threads: with 256 requests held by the exchange at
// once, the daemon keeps its fixed set of threads, and every held job is
// stored once the answers come.
TEST(DaemonBacklog, TwoHundredFiftySixFetchesUnderWayTakeNoThreadEach) {
  constexpr int kSlots = 256, kJobs = 300;
  BacklogRig rig;
  rig.exchange.SetMode(testsupport::ExchangeMode::Hang);
  rig.Push(0, kJobs);
  const int port = testsupport::FreePort();
  rig.StartDaemon({{"COLLECTOR_FETCH_INFLIGHT", std::to_string(kSlots)},
                   {"COLLECTOR_CANDLE_RATE", "1000"},
                   {"COLLECTOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  // The double holds only as many requests as its workers; the rest wait
  // on their connections, under way all the same.
  auto underWay = [&] {
    httplib::Client scraper("127.0.0.1", port);
    auto res = scraper.Get("/metrics");
    if (!res || res->status != 200) return -1.0;
    const std::string sample = "collector_fetches_in_flight ";
    size_t at = res->body.find("\n" + sample);
    return at == std::string::npos ? -1.0 : std::stod(res->body.substr(at + 1 + sample.size()));
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return underWay() >= kSlots; }, 60s)) << underWay() << " under way";
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.exchange.Stats().inFlight > 0; }));
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.sampler().Samples() >= 3; }));
  [[maybe_unused]] const int heldThreads = rig.sampler().Last().threads;  // unjudged under the emulator
  rig.exchange.SetMode(testsupport::ExchangeMode::Normal);
  ASSERT_TRUE(rig.WaitStored(kJobs, 120s)) << rig.StoredJobs() << " stored";
  auto peak = rig.sampler().Stop();
  Report("256 fetches held at once", peak, rig.exchange.Stats(), rig.exchange.MaxArrivalsWithin(2s));
  EXPECT_LE(rig.exchange.Stats().peakInFlight, kSlots) << "no more than the slots";
#ifndef COLLECTOR_EMULATED  // the emulator's own threads would count too
  EXPECT_LE(heldThreads, 48);
  EXPECT_LE(peak.threads, 48);
#endif
  EXPECT_TRUE(rig.collector.WaitForAccepted(kJobs * BacklogRig::kRows, 60s));
}

}  // namespace
