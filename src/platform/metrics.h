#pragma once
// Counters, gauges and a histogram that any thread may bump without a lock,
// and their Prometheus text form.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Durations in seconds, in fixed buckets from 5 ms to 30 s.
class LatencyHistogram {
 public:
  static constexpr std::array<double, 12> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                  0.5,   1,    2.5,   5,    10,  30};
  void Observe(std::chrono::nanoseconds d);
  // Appends the _bucket, _sum and _count lines of `name`.
  void AppendText(std::string& out, std::string_view name) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // the last one: above every bound
  std::atomic<uint64_t> sumNanos_{0};
};

// "# HELP" and "# TYPE" lines of a metric family.
void AppendMetricHead(std::string& out, std::string_view name, std::string_view type, std::string_view help);
// One sample line; `labels` is written as it stands ("" for none, else
// `outcome="ok"`).
void AppendSample(std::string& out, std::string_view name, std::string_view labels, double value);
// A label value in its exposition form: backslash, double quote and line
// feed escaped.
std::string LabelValue(std::string_view v);

// This process as the operating system counts it, read at the time of the
// call; a figure that cannot be read is left empty. statFile: where the
// boot time is read (tests hide it as a service unit does).
struct ProcessStats {
  std::optional<double> residentBytes;
  std::optional<double> cpuSeconds;        // user and system
  std::optional<double> openFds;
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};
ProcessStats ReadProcessStats(const char* statFile = "/proc/stat");

}  // namespace platform
