/*
 * Spawns a program with a chosen environment and its two output streams sent to files, then
 * follows it until it ends. Reap is the one place that waits for the child, and it keeps the exit
 * status in exit_; Running, Stop and the destructor all go through it, so they can be called in
 * any order and repeatedly. The output is looked at through the files, by a first piece or by
 * size.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

DaemonProcess::DaemonProcess(const std::string& binary, const std::string& dir,
                             const std::map<std::string, std::string>& env)
    : out_(dir + "/daemon.stdout"), err_(dir + "/daemon.stderr") {
  std::vector<std::string> envs;
  if (const char* path = std::getenv("PATH")) envs.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Settings to try by hand (COLLECTOR_FETCH_INFLIGHT=16 road_bench ...),
  // unless the bench sets them itself.
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    // The name is the part before '='. A variable the caller already set is skipped, since the
    // child would otherwise get two entries of the same name.
    if (var.rfind("COLLECTOR_", 0) == 0 && !env.count(var.substr(0, var.find('=')))) envs.push_back(var);
  }
  // The pointers are taken only once envs is complete, because a later push_back could move the
  // strings and leave them dangling. The list must end in a null pointer.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = binary;
  char* argv[] = {program.data(), nullptr};
  // posix_spawn returns once the child runs the daemon: a fork of this
  // process (hundreds of MiB of prepared pages) would otherwise show as
  // the daemon's memory until its exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added. Both files are opened before the change of
  // directory, so a relative dir is resolved from the bench's own directory.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
  pid_ = pid;
}

DaemonProcess::~DaemonProcess() {
  // Stop's result is tested for presence, not value: an exit status of 0 still counts as stopped.
  if (!Stop(std::chrono::seconds(30)) && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

// Returns true once the child has been collected. A child can be waited for once only, and its pid
// may be reused afterwards, hence the early return on exit_.
bool DaemonProcess::Reap(bool block) {
  if (exit_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  // Follows the shell's convention: a child killed by signal 9 gives 137, one that exits with 3
  // gives 3.
  exit_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

bool DaemonProcess::Running() { return pid_ > 0 && !Reap(false); }

// Sends SIGTERM and looks every 10 ms. After nullopt the child is still running and Stop may be
// called again.
std::optional<int> DaemonProcess::Stop(std::chrono::milliseconds timeout) {
  if (Reap(false)) return exit_;
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_;
}

namespace {

// Returns what there is: a shorter file gives a shorter text and a file that can't be opened gives
// an empty one.
std::string Head(const std::string& file, size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::string text(bytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(bytes));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

std::string DaemonProcess::StderrHead(size_t bytes) const { return Head(err_, bytes); }
std::string DaemonProcess::StdoutHead(size_t bytes) const { return Head(out_, bytes); }

long long DaemonProcess::StdoutBytes() const {
  struct stat st {};
  return ::stat(out_.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace bench
