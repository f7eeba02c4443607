#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

int PortOf(const sockaddr_in& a) { return ntohs(a.sin_port); }

// The server's end of the connection localPort <- remotePort. The client's
// end may live in this process too, with the ports the other way round.
int AcceptedSocket(int localPort, int remotePort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == ::dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        local.sin_family != AF_INET || PortOf(local) != localPort) {
      continue;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        PortOf(peer) != remotePort) {
      continue;
    }
    found = fd;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Serve(std::unique_ptr<httplib::Server> server,
                           httplib::Server::Handler handler, const char* name) {
  server_ = std::move(server);
  if (!server_->is_valid()) throw std::runtime_error(std::string(name) + ": server setup failed");
  // httplib writes without MSG_NOSIGNAL; an answer to a dropped connection
  // must fail, not end the test run.
  std::signal(SIGPIPE, SIG_IGN);
  // Idle keep-alive connections hold a worker until this timeout; keep it
  // short so a client's open connection does not hold up shutdown.
  server_->set_keep_alive_timeout(1);
  // httplib writes the head and the body of an answer apart; with Nagle and
  // delayed acks each answer on a kept-alive connection would take ~40 ms
  // and the doubles would set the pace instead of the client under test.
  server_->set_tcp_nodelay(true);
  // Delayed and held answers occupy a worker each; the default pool is small.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error(std::string(name) + ": bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();  // the server's workers join only after held handlers return
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::Pause(std::chrono::milliseconds delay) const {
  if (delay <= std::chrono::milliseconds::zero()) return;
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, delay, [this] { return stopping_; });
}

bool LoopbackServer::DropConnection(const httplib::Request& req) const {
  // httplib does not hand its socket to handlers; the address pair finds it.
  // The handler runs on the connection's worker, so the socket stays open
  // (and its number ours) until the handler returns.
  const int fd = AcceptedSocket(port_, req.remote_port);
  if (fd < 0) return false;
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

}  // namespace testsupport
