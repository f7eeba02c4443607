/*
 * Relays loopback connections to a backend port, with one accept thread and one more thread per
 * relayed connection. The accept thread decides under mu_ whether a new connection is reset, held
 * or relayed, so a switch of mode falls wholly before or after that decision. Each relay thread
 * keeps the epoch it was started with and ends once epoch_ has moved on or stopping_ is set.
 * Turning a mode on bumps the epoch and waits on cv_ until relaying_ is zero.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {
namespace {

// Every wait polls this often for the stop and for cut connections; the
// cost is at most this much latency at shutdown.
constexpr int kPollMs = 50;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Non-blocking, and passing on each chunk at once as the two ends sent it.
void PrepareForRelay(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool Transient(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

}  // namespace

TcpRelay::TcpRelay(int backendPort) : backendPort_(backendPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("tcp relay: socket failed");
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port; getsockname then reads the choice back into addr.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("tcp relay: bind failed");
  }
  port_ = ntohs(addr.sin_port);
  // Started in the body, not in the initialiser list: the loop uses mu_, held_ and links_, which
  // are declared after acceptor_ and would not exist yet.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  // Joined first: after this nothing adds to links_ or held_, so both can be walked without mu_.
  acceptor_.join();
  for (auto& link : links_) link.thread.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
}

void TcpRelay::SetSwallow(bool on) {
  std::vector<int> release;
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Only the step from off to on cuts connections; a repeated call finds no relay started since
    // the first.
    if (on && !swallow_) ++epoch_;
    if (!on) release.swap(held_);
    swallow_ = on;
    // No new relays start while swallowing; the old ones see the new epoch
    // within a poll.
    if (on) cv_.wait(lk, [this] { return relaying_ == 0; });
  }
  for (int fd : release) ::close(fd);
}

// Connections already held stay held; only SetSwallow(false) or the destructor closes them.
void TcpRelay::SetRefuse(bool on) {
  std::unique_lock<std::mutex> lk(mu_);
  if (on && !refuse_) ++epoch_;
  refuse_ = on;
  if (on) cv_.wait(lk, [this] { return relaying_ == 0; });
}

size_t TcpRelay::Held() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_.size();
}

size_t TcpRelay::Swallowed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return swallowed_;
}

bool TcpRelay::WaitForHeld(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return held_.size() >= count; });
}

void TcpRelay::AcceptLoop() {
  while (!stopping_) {
    for (auto it = links_.begin(); it != links_.end();) {
      if (it->done) {
        it->thread.join();
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    // Tested before swallow_, so refusing wins when both are on.
    if (refuse_) {
      // A reset rather than an orderly close: the client sees the peer gone,
      // not an empty answer.
      const linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
      continue;
    }
    if (swallow_) {
      held_.push_back(client);
      ++swallowed_;
      cv_.notify_all();
      continue;
    }
    // Counted here under mu_ rather than in Pump, so a switch that takes the lock next already
    // waits for this relay, even if its thread has not run yet.
    ++relaying_;
    // A list keeps each Link at its address while others are added and erased, which the reference
    // held by the thread depends on.
    Link& link = links_.emplace_back();
    link.thread = std::thread([this, client, epoch = epoch_.load(), &link] {
      Pump(client, epoch, link.done);
    });
  }
}

bool TcpRelay::Current(unsigned epoch) const { return !stopping_ && epoch_ == epoch; }

// Sends all of data or returns false. When the socket's buffer is full it waits one poll at a time
// and checks the epoch again, so a peer that stops reading cannot hold up a cut.
bool TcpRelay::SendAll(int fd, const char* data, size_t size, unsigned epoch) const {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (!Transient(n) || !Current(epoch)) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kPollMs);
  }
  return true;
}

void TcpRelay::Pump(int client, unsigned epoch, std::atomic<bool>& done) {
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(backendPort_);
  if (backend >= 0 &&
      ::connect(backend, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    PrepareForRelay(client);
    PrepareForRelay(backend);
    bool clientOpen = true;
    char buf[64 * 1024];
    while (Current(epoch)) {
      // poll skips a negative descriptor and sets its revents to 0. A client that has finished
      // sending would otherwise stay readable at end of stream and make this loop spin.
      pollfd fds[2] = {{clientOpen ? client : -1, POLLIN, 0}, {backend, POLLIN, 0}};
      if (::poll(fds, 2, kPollMs) <= 0 || !Current(epoch)) continue;
      // Not just POLLIN: a hang-up or an error also leads to recv, which tells which of them it
      // is.
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n > 0) {
          if (!SendAll(backend, buf, static_cast<size_t>(n), epoch)) break;
        } else if (n == 0) {
          // The client is done sending; the server may still answer.
          clientOpen = false;
          ::shutdown(backend, SHUT_WR);
        } else if (!Transient(n)) {
          break;
        }
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        if (n > 0) {
          if (!SendAll(client, buf, static_cast<size_t>(n), epoch)) break;
        } else if (n == 0 || !Transient(n)) {
          break;  // the server closed: so does the client's end
        }
      }
    }
  }
  // Both sockets are closed before relaying_ drops, so the connections are gone when a waiting
  // switch returns. A client whose backend could not be reached is closed here too.
  if (backend >= 0) ::close(backend);
  ::close(client);
  {
    std::lock_guard<std::mutex> lk(mu_);
    --relaying_;
  }
  cv_.notify_all();
  // Set last, so that the accept loop's join has almost nothing left to wait for.
  done = true;
}

}  // namespace testsupport
