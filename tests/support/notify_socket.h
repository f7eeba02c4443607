#pragma once
// The notify socket a service manager hands a daemon (NOTIFY_SOCKET), for
// tests that check what the daemon tells it.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tick{0, 100 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // Messages until one equals `want` or the time runs out; all of them.
  std::vector<std::string> ReadUntil(const std::string& want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Receive() && seen_.back() == want) break;
    }
    return seen_;
  }

  // Whether a message equal to want arrives within timeout.
  bool Arrives(const std::string& want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Receive() && seen_.back() == want) return true;
    }
    return false;
  }

  // When each message that arrives during d came.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> ReadFor(std::chrono::milliseconds d) {
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> got;
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Receive()) got.emplace_back(seen_.back(), std::chrono::steady_clock::now());
    }
    return got;
  }

 private:
  bool Receive() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    seen_.emplace_back(buf, static_cast<size_t>(n));
    return true;
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> seen_;
};


// How many of the messages equal m.
inline size_t Count(const std::vector<std::string>& messages, const std::string& m) {
  size_t n = 0;
  for (const auto& s : messages) n += s == m;
  return n;
}

}  // namespace testsupport
