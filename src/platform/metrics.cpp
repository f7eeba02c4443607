#include "platform/metrics.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <system_error>

namespace platform {

void LatencyHistogram::Observe(std::chrono::nanoseconds d) {
  double seconds = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, d.count())), std::memory_order_relaxed);
}

namespace {

std::string NumberText(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same number.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

}  // namespace

void LatencyHistogram::AppendText(std::string& out, std::string_view name) const {
  std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= kBounds.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    std::string le = i < kBounds.size() ? NumberText(kBounds[i]) : "+Inf";
    AppendSample(out, bucket, "le=\"" + le + "\"", static_cast<double>(cumulative));
  }
  AppendSample(out, std::string(name) + "_sum", "", static_cast<double>(sumNanos_.load()) / 1e9);
  // The count is the +Inf bucket, read once, so the two always agree.
  AppendSample(out, std::string(name) + "_count", "", static_cast<double>(cumulative));
}

void AppendMetricHead(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendSample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(NumberText(value)).append("\n");
}

}  // namespace platform
