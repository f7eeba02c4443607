#pragma once
// A small HTTP/1.1 server on raw sockets for the benchmark doubles: one
// thread per connection, keep-alive, no allocation per request beyond the
// handler's own. The road's clients hold a handful of long-lived
// connections, so a thread each costs nothing and a request never waits
// for another connection's work.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

struct HttpRequestView {
  std::string_view method;
  std::string_view target;  // path plus "?query" as on the wire
  std::string_view contentType;
  std::string_view body;
};

class HttpServer {
 public:
  // Writes the whole response (status line, headers, body) into out, which
  // comes in empty. Runs on the connection's thread, so it must be
  // thread-safe.
  using Handler = std::function<void(const HttpRequestView&, std::string& out)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();  // closes every connection and joins every thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Connections accepted since the start.
  size_t accepted() const { return accepted_.load(); }

  // A response with a body; for handlers.
  static void Respond(std::string& out, int status, std::string_view reason, std::string_view contentType,
                      std::string_view body);

 private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::mutex mu_;
  std::set<int> open_;  // connection sockets, shut down at the stop
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace bench
