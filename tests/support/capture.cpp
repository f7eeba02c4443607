/*
 * Points a descriptor of this process at a temporary file, and runs the daemon as a child whose
 * output goes to files, so that tests can read either back as text. The child's state is its pid
 * and its exit status, which Reap alone collects; Running, Signal and WaitExit all go through it.
 * Redirection, environment changes, temporary directories and the child are undone or ended by
 * destructors, so their scope sets how long they last.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace testsupport {

namespace {
// A file that cannot be opened reads as empty, so a daemon's output can be asked for before the
// child has created it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
#ifdef COLLECTOR_EMULATOR
bool IsElf(const std::string& path) {
  char magic[4] = {};
  std::ifstream(path, std::ios::binary).read(magic, sizeof magic);
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
  // escape.
  return std::string(magic, sizeof magic) == "\x7f" "ELF";
}
#endif
std::string MakeTemp(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

StdoutCapture::StdoutCapture(int fd) : fd_(fd) {
  char tmpl[] = "/tmp/stdout-XXXXXX";
  int tmp = ::mkstemp(tmpl);
  path_ = tmpl;
  platform::FlushLines();  // earlier lines stay where they were going
  std::fflush(stdout);
  std::fflush(stderr);
  // The duplicate keeps the original target open, since dup2 closes what fd_ referred to.
  saved_ = ::dup(fd_);
  ::dup2(tmp, fd_);
  ::close(tmp);
}

StdoutCapture::~StdoutCapture() {
  Stop();
  ::unlink(path_.c_str());
}

std::string StdoutCapture::Text() const {
  if (!stopped_) platform::FlushLines();
  return ReadAll(path_);
}

std::string StdoutCapture::Stop() {
  // Flushing comes before the switch back, or buffered text would reach the original target
  // instead of the file. The flag makes this happen once, as saved_ is closed afterwards and its
  // number may be reused.
  if (!stopped_) {
    platform::FlushLines();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    stopped_ = true;
  }
  return ReadAll(path_);
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars) {
  for (auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // A nullopt records that the variable was absent, so the destructor unsets it instead of
    // leaving it empty.
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
  }
}

Daemon::Daemon(const std::string& dir, const std::map<std::string, std::string>& env, const std::string& binary,
               const std::vector<std::string>& args) {
  out_ = dir + "/daemon.stdout";
  err_ = dir + "/daemon.stderr";
  std::vector<std::string> envs;
  if (const char* path = std::getenv("PATH")) envs.push_back(std::string("PATH=") + path);
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Sanitizer builds: the daemon reports the same way the tests do.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    // A value given in env wins over the one inherited from the test process.
    if (value && !env.count(name)) envs.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv;
#ifdef COLLECTOR_EMULATOR
  // A cross build's daemon runs under the emulator, whether or not the
  // machine has a binfmt_misc handler for it; a script standing in for the
  // daemon runs as it is.
  if (IsElf(binary)) {
    static const char* const kEmulator[] = {COLLECTOR_EMULATOR};
    for (const char* word : kEmulator) argv.push_back(const_cast<char*>(word));
  }
#endif
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // If fork fails, pid_ is -1, and Running and Signal return false.
  pid_ = ::fork();
  if (pid_ == 0) {
    // The files are opened before chdir, so a relative dir still resolves. O_TRUNC drops the
    // output of an earlier daemon in the same directory.
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and the buffered output copied
    // from the test process; WaitExit then reports 127.
    _exit(127);
  }
}

Daemon::~Daemon() {
  // A pid of -1 must not reach kill, which would take it to mean every process it may signal.
  if (pid_ > 0 && !exit_) {
    // The orderly stop, so that leak checks and exit-time reports run.
    ::kill(pid_, SIGTERM);
    if (!WaitExit(std::chrono::seconds(30))) {
      ADD_FAILURE() << "daemon did not stop within 30 s of SIGTERM";
      ::kill(pid_, SIGKILL);
      // Waiting here leaves no zombie and lets the child finish before its output is searched.
      Reap(true);
    }
  }
  if (std::string report = SanitizerReport(); !report.empty()) {
    ADD_FAILURE() << "sanitizer report from the daemon:\n" << report;
  }
}

std::string Daemon::SanitizerReport() const {
  static const char* const kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                       "WARNING: ThreadSanitizer", "runtime error:",
                                       "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"};
  for (const std::string& text : {Stderr(), Stdout()}) {
    size_t first = std::string::npos;
    // npos is the largest size_t, so a mark that is absent never lowers the minimum.
    for (const char* mark : kMarks) first = std::min(first, text.find(mark));
    if (first == std::string::npos) continue;
    // Backs up to the start of the line, because the source position stands before the mark. In
    // "ok\nx.cpp:3: runtime error:" the mark is at 12, the newline at 2, and the report begins at
    // 3.
    size_t begin = text.rfind('\n', first);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, 8000);
  }
  return {};
}

bool Daemon::Reap(bool block) const {
  // waitpid yields a child's status only once, so later calls answer from exit_.
  if (exit_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  // An exit code of 3 is kept as 3, and an end by SIGKILL, signal 9, as 137.
  exit_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

bool Daemon::Signal(int sig) const {
  // A reaped pid may already name another process.
  if (Reap(false) || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the clock, so a zero timeout still notices one that has already
  // exited.
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_;
}

std::string Daemon::Stdout() const { return ReadAll(out_); }
std::string Daemon::Stderr() const { return ReadAll(err_); }

bool Daemon::Running() const { return pid_ > 0 && !Reap(false); }

// Each poll hands pred the whole standard output from its start, so text written before the call
// counts too.
bool Daemon::WaitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(Stdout())) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TempDir::TempDir() : path_(MakeTemp("collector-test")) {}
TempDir::~TempDir() {
  std::error_code ec;
  // With an error code passed in, a failed removal is ignored instead of thrown from the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}
void TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(path_ + "/" + name).parent_path());
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // pred runs at least once, and once more after the last sleep, before a time-out is reported.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Matches do not overlap: "aa" is found twice in "aaaa", at 0 and 2. The needle must not be empty,
// or the search would never advance.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
