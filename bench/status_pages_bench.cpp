// What one ask of a page costs the daemon beside its one GET: the audit
// document read and rendered as /status, and as the metrics' families, for
// the followed 40 series and for a whole spot market's 7,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app/audit_view.h"
#include "app/readiness.h"
#include "app/status_page.h"
#include "support/audit_fixture.h"

namespace {

constexpr int64_t kCheckedAt = 1'767'000'000'000;

// Pairs x the ten bars, as the working day's fixture has them, pairs named
// apart.
std::string Document(int64_t pairs) {
  std::vector<testsupport::FixtureSeries> series;
  const auto day = testsupport::WorkingDaySeries(kCheckedAt);
  for (int64_t p = 0; p < pairs; ++p) {
    for (size_t b = 0; b < testsupport::FixtureBars().size(); ++b) {
      testsupport::FixtureSeries s = day[static_cast<size_t>(p % 4) * testsupport::FixtureBars().size() + b];
      s.instId = "P" + std::to_string(p) + "-USDT";
      series.push_back(s);
    }
  }
  return testsupport::AuditJson("bench", kCheckedAt, 60, true, series);
}

void BM_StatusPage(benchmark::State& state) {
  const std::string doc = Document(state.range(0) / 10);
  size_t bytes = 0;
  for (auto _ : state) {
    app::PageInputs in;
    in.self = {"bench", true, false, std::chrono::seconds(60), true};
    in.audit.text = doc;
    in.doc = app::ParseAudit(doc);
    in.now = in.startedAt = std::chrono::steady_clock::now();
    in.wallNowMs = kCheckedAt;
    std::string page = app::StatusPage(in, app::NotReady(in), {});
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["document_bytes"] = static_cast<double>(doc.size());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusPage)->Arg(40)->Arg(7000)->Unit(benchmark::kMillisecond);

void BM_AuditMetrics(benchmark::State& state) {
  const std::string doc = Document(state.range(0) / 10);
  for (auto _ : state) {
    std::optional<app::AuditDocument> parsed = app::ParseAudit(doc);
    std::string out;
    app::AppendAuditFamilies(out, parsed ? &*parsed : nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AuditMetrics)->Arg(40)->Arg(7000)->Unit(benchmark::kMillisecond);

}  // namespace
