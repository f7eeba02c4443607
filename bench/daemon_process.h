#pragma once
// The daemon as a child process for the benchmarks. Its output goes to
// files in its directory; the road writes hundreds of megabytes there, so
// nothing reads them whole.
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace bench {

class DaemonProcess {
 public:
  // Starts binary in dir with exactly env (plus PATH).
  DaemonProcess(const std::string& binary, const std::string& dir, const std::map<std::string, std::string>& env);
  // SIGTERM, then SIGKILL if it has not stopped after 30 s.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  int pid() const { return pid_; }
  bool Running();
  // The orderly stop; its exit status, or nullopt if it outlived timeout.
  std::optional<int> Stop(std::chrono::milliseconds timeout);
  // The first bytes of its standard error, and the size of its output.
  std::string StderrHead(size_t bytes = 2000) const;
  std::string StdoutHead(size_t bytes) const;
  long long StdoutBytes() const;

 private:
  bool Reap(bool block);
  int pid_ = -1;
  std::optional<int> exit_;
  std::string out_, err_;
};

}  // namespace bench
