#include "platform/metrics.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace platform {

// A duration goes to the first bucket whose bound is not below it, so bounds are inclusive: 7 ms
// lands in slot 1 (0.01), 31 s passes all twelve bounds and lands in slot 12.
void LatencyHistogram::Observe(std::chrono::nanoseconds d) {
  double seconds = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration counts as zero here; cast to unsigned it would add a huge number to the
  // sum.
  sumNanos_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, d.count())), std::memory_order_relaxed);
}

namespace {

std::string NumberText(double v) {
  // to_chars would write "inf", while the exposition format spells it with a sign and a capital.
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
    // Each line includes all smaller buckets: with one observation of 7 ms and one of 31 s, le
    // 0.005 shows 0, le 0.01 to 30 show 1, and +Inf shows 2.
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

// Labels are not escaped here, so values must have passed through LabelValue; a bare quote would
// end the value early.
void AppendSample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(NumberText(value)).append("\n");
}

std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    // A raw line feed would end the sample line, so it becomes a backslash and the letter n.
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

namespace {

std::optional<std::string> ReadWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<double> Number(const std::string& word) {
  double v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // A number followed by anything else is refused, not read in part.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

// The boot time from /proc/stat's "btime" line. Where that file is hidden
// (a service unit's ProcSubset=pid leaves only the process directories),
// the same from the clocks: the wall clock less the time since boot.
std::optional<double> BootTimeSeconds(const char* statFile) {
  if (auto text = ReadWhole(statFile)) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("btime ", 0) == 0) return Number(line.substr(6));
    }
  }
  timespec real{}, boot{};
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  return static_cast<double>(real.tv_sec - boot.tv_sec) + static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  // The directory's own descriptor is in the listing but is not the process's.
  const std::string own = std::to_string(dirfd(dir));
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && name != own) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

ProcessStats ReadProcessStats(const char* statFile) {
  ProcessStats stats;
  stats.openFds = OpenFds();
  auto stat = ReadWhole("/proc/self/stat");
  // The command name in parentheses may hold blanks and parentheses itself:
  // the fields proper start after the last ')', with the state (field 3).
  size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return stats;
  std::istringstream in(stat->substr(close + 1));
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  auto field = [&words](size_t n) -> std::optional<double> {  // numbered from 1, as proc(5) does
    return n - 3 < words.size() ? Number(words[n - 3]) : std::nullopt;
  };
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  auto utime = field(14), stime = field(15), start = field(22), rss = field(24);
  if (ticks > 0 && utime && stime) stats.cpuSeconds = (*utime + *stime) / static_cast<double>(ticks);
  if (page > 0 && rss) stats.residentBytes = *rss * static_cast<double>(page);
  auto boot = BootTimeSeconds(statFile);
  if (ticks > 0 && start && boot) stats.startTimeSeconds = *boot + *start / static_cast<double>(ticks);
  return stats;
}

}  // namespace platform
