#pragma once
// A private redis-server on a free port, without persistence, for one test.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/redis.h"

namespace testsupport {

class RedisServer {
 public:
  explicit RedisServer(const std::string& password = "");
  // persistent: every write is in an append-only file synced at once, so a
  // killed server comes back with all it acknowledged.
  RedisServer(const std::string& password, bool persistent);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A direct client for arranging and checking data (database db).
  platform::RedisClient& client(int db = 0);
  std::string Cli(const std::vector<std::string>& argv, int db = 0);  // reply as text
  // Kills the server (SIGKILL) and later starts it again on the same port.
  void Kill();
  void Restart();

 private:
  bool Launch();  // on port_; false when it did not come up
  int port_ = 0;
  int pid_ = -1;
  bool persistent_ = false;
  std::string dir_, password_;
  std::map<int, std::unique_ptr<platform::RedisClient>> clients_;
};

// A port nothing listens on.
int FreePort();

}  // namespace testsupport

namespace testsupport {

// A real SUBSCRIBE connection that records every message on one channel.
class Subscriber {
 public:
  Subscriber(const std::string& address, const std::string& channel);
  ~Subscriber();
  std::vector<std::string> Messages() const;
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
