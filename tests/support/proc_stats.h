#pragma once
// What a process holds, read from /proc: for checking that the daemon does
// not grow threads, descriptors or memory under faults.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace testsupport {

struct ProcStats {
  int threads = 0;  // "Threads:" in status
  int fds = 0;      // entries of fd/
  long rssKiB = 0;  // "VmRSS:" in status; 0 for a zombie
};

// nullopt once the process is gone (reaped) or not ours to read.
std::optional<ProcStats> ReadProcStats(int pid);

// CPU time the process has used, user and system together; -1 once gone.
double CpuSeconds(int pid);

// Samples a process in a background thread and keeps the peak of each
// figure (taken separately) until stopped.
class ProcSampler {
 public:
  explicit ProcSampler(int pid,
                       std::chrono::milliseconds every = std::chrono::milliseconds(100));
  ~ProcSampler();
  ProcSampler(const ProcSampler&) = delete;
  ProcSampler& operator=(const ProcSampler&) = delete;

  ProcStats Stop();  // ends sampling (after one last sample); returns the peaks
  ProcStats Peak() const;
  ProcStats Last() const;  // the latest sample
  size_t Samples() const;

 private:
  void Sample();

  const int pid_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  ProcStats peak_, last_;
  size_t samples_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
