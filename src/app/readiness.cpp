#include "app/readiness.h"

#include <vector>

#include "core/metrics.h"
#include "okex/reachability.h"
#include "platform/text.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// Series named in the line at most; a wide fault is counted, not listed.
constexpr size_t kSeriesNamed = 5;

std::string Seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}
std::string Seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// On the collector that runs the schedule. The key lives three intervals,
// so none in it means no round in that long, once this collector has been
// up that long itself.
std::string AuditLate(const PageInputs& in) {
  const std::chrono::milliseconds limit = in.self.auditInterval * kRoundsToFault;
  if (in.doc) {
    std::chrono::milliseconds age(SaturatedDifference(in.wallNowMs, in.doc->checkedAtMs));
    return age > limit ? "no audit round for " + Seconds(age) : "";
  }
  return in.now - in.startedAt >= limit ? "no audit round in the last " + Seconds(limit) : "";
}

std::string Stuck(const AuditDocument& doc) {
  std::string named;
  size_t count = 0;
  for (const AuditSeries& s : doc.series) {
    if (s.stuck <= 0) continue;
    if (++count > kSeriesNamed) continue;
    named += (named.empty() ? "" : ", ") + platform::Escaped(s.instId) + " " + platform::Escaped(s.bar) + " (" +
             std::to_string(s.stuck) + ")";
  }
  if (count == 0) return "";
  if (count > kSeriesNamed) named += ", and " + std::to_string(count - kSeriesNamed) + " more series";
  return "bars missing or forming through three rounds: " + named;
}

}  // namespace

std::string NotReady(const PageInputs& in) {
  std::vector<std::string> reasons;
  const bool redisAnswered = in.audit.RedisAnswered();
  if (!redisAnswered) reasons.push_back("redis not answering");
  if (int64_t since = okex::UnansweredSinceNanos(); since != 0) {
    auto away = in.now - Clock::time_point(std::chrono::nanoseconds(since));
    if (away >= kExchangeSilence) reasons.push_back("exchange not answering for " + Seconds(away));
  }
  if (core::TheMetrics().watchListEmpty.Value() != 0) reasons.push_back("watch list empty");
  if (in.self.scheduling && redisAnswered) {
    if (std::string late = AuditLate(in); !late.empty()) reasons.push_back(late);
  }
  if (in.doc && in.doc->repair) {
    if (std::string stuck = Stuck(*in.doc); !stuck.empty()) reasons.push_back(stuck);
  }
  std::string line;
  for (const std::string& r : reasons) line += (line.empty() ? "" : "; ") + r;
  return line;
}

}  // namespace app
