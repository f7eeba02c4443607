/*
 * Turns the text files under /proc/PID into numbers, and samples them over time. ProcSampler's
 * thread calls Sample, which reads without the lock and then updates the latest figures, the peaks
 * and the count under mu_. Stop ends the thread and hands back the peaks.
 */
#include "support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace testsupport {

double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; fields are counted after its ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips ") ", so in "42 (a b) S 1 ..." the first token read is S, field 3 of the line; hence i
  // starts at 3. Fields 14 and 15 are user and system time in clock ticks.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

std::optional<ProcStats> ReadProcStats(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcStats s;
  {
    std::ifstream status(dir + "/status");
    if (!status) return std::nullopt;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
      if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));  // "  1234 kB"
    }
  }
  DIR* fds = ::opendir((dir + "/fd").c_str());
  if (!fds) return std::nullopt;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] != '.') ++s.fds;
  }
  ::closedir(fds);
  // Reading our own fd/ holds one descriptor open for the reading.
  if (pid == ::getpid()) --s.fds;
  return s;
}

ProcSampler::ProcSampler(int pid, std::chrono::milliseconds every)
    : pid_(pid), every_(every), thread_([this] {
        std::unique_lock<std::mutex> lk(mu_);
        while (!stopping_) {
          // Sample locks mu_ itself, and the mutex is not recursive, so it must be released here.
          lk.unlock();
          Sample();
          lk.lock();
          cv_.wait_for(lk, every_, [this] { return stopping_; });
        }
      }) {}

ProcSampler::~ProcSampler() { Stop(); }

void ProcSampler::Sample() {
  const auto s = ReadProcStats(pid_);
  // A process that is gone leaves the earlier figures and the count as they were.
  if (!s) return;
  std::lock_guard<std::mutex> lk(mu_);
  last_ = *s;
  peak_.threads = std::max(peak_.threads, s->threads);
  peak_.fds = std::max(peak_.fds, s->fds);
  peak_.rssKiB = std::max(peak_.rssKiB, s->rssKiB);
  ++samples_;
}

ProcStats ProcSampler::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // True for the first Stop only, so the destructor's call after an explicit Stop neither joins
  // nor samples again. The closing sample runs after the join, on the caller's thread.
  if (thread_.joinable()) {
    thread_.join();
    Sample();
  }
  return Peak();
}

ProcStats ProcSampler::Peak() const {
  std::lock_guard<std::mutex> lk(mu_);
  return peak_;
}

ProcStats ProcSampler::Last() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_;
}

size_t ProcSampler::Samples() const {
  std::lock_guard<std::mutex> lk(mu_);
  return samples_;
}

}  // namespace testsupport
