#pragma once
// Test helpers: capture this process's standard output, run the daemon as a
// child process, and set environment variables for one test.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);  // 2 captures standard error
  ~StdoutCapture();
  std::string Text() const;  // everything written so far
  std::string Stop();        // restores stdout, returns the text

 private:
  int fd_ = 1;
  int saved_ = -1;
  std::string path_;
  bool stopped_ = false;
};

// Sets (or with nullopt unsets) variables; restores them when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class Daemon {
 public:
  // Starts the collector in dir with exactly env (plus PATH), output to files.
  // binary: another build of the daemon, for comparing two of them; args:
  // its command-line arguments.
  Daemon(const std::string& dir, const std::map<std::string, std::string>& env,
         const std::string& binary = COLLECTOR_BINARY, const std::vector<std::string>& args = {});
  // Stops it as an operator would (SIGTERM, SIGKILL only if it hangs) and
  // fails the test on any sanitizer report in its output.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls the output until pred holds or the time runs out.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const;
  bool Running() const;
  // False once it has exited (and been reaped).
  bool Signal(int sig) const;
  // Its exit status, or 128 + the signal that ended it; nullopt if it still
  // runs after timeout. Once exited, every call returns the same.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) const;
  int pid() const { return pid_; }
  // The lines from the first sanitizer report on, or empty.
  std::string SanitizerReport() const;

 private:
  bool Reap(bool block) const;  // true once exited; keeps the status

  int pid_ = -1;
  std::string out_, err_;
  mutable std::optional<int> exit_;  // set when reaped; the pid may be reused after
};

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Polls pred every `every` until it holds or timeout passes; true once it
// held. Tests wait with it for what they expect instead of sleeping.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

size_t CountOf(const std::string& text, const std::string& needle);
std::vector<std::string> Lines(const std::string& text);

}  // namespace testsupport
