#pragma once
// A TCP front for a test double: lets it take connections it never reads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

// Listens on 127.0.0.1 at a free port and relays each connection byte for
// byte to 127.0.0.1:backendPort, one backend connection per client
// connection. While swallowing, new connections are accepted and left
// unread and unanswered instead: what a black-holed peer looks like. While
// refusing, each new connection is reset at once: a peer that is down.
class TcpRelay {
 public:
  explicit TcpRelay(int backendPort);
  // Prompt: closes every connection, relayed or held.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return port_; }
  // On: closes the relayed connections (a kept-alive one would otherwise
  // get past the hole) before it returns, then holds every new one. Off:
  // closes the held connections unread; new ones are relayed again.
  void SetSwallow(bool on);
  // On: closes the relayed connections before it returns, then resets
  // every new one. Off: new ones are relayed again.
  void SetRefuse(bool on);
  // Connections held now (their peers may have given up on some), and in all.
  size_t Held() const;
  size_t Swallowed() const;
  bool WaitForHeld(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Link {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Pump(int client, unsigned epoch, std::atomic<bool>& done);
  bool Current(unsigned epoch) const;
  bool SendAll(int fd, const char* data, size_t size, unsigned epoch) const;

  const int backendPort_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> epoch_{0};  // bumped to cut the relayed connections

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool swallow_ = false;
  bool refuse_ = false;
  std::vector<int> held_;
  size_t swallowed_ = 0;
  size_t relaying_ = 0;  // connections being relayed
  std::list<Link> links_;  // only the accept thread adds and reaps
};

}  // namespace testsupport
