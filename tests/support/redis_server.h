#pragma once
// A private redis-server on a free port, without persistence, for one test.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/redis.h"

namespace testsupport {

struct RedisServerOptions {
  std::string password = {};  // requirepass, and what client() authenticates with
  // Every write is in an append-only file synced at once, so a killed
  // server comes back with all it acknowledged.
  bool persistent = false;
  // More redis-server arguments, e.g. {"--replicaof", "127.0.0.1", "6380"}.
  std::vector<std::string> extraArgs = {};
};

// One key as stored: its type, its content as texts and its lifetime.
struct StoredKey {
  std::string type;  // as TYPE answers: string, list, set, zset, hash, stream
  // string: the value; list: the elements; set: the members, sorted; zset:
  // member, score pairs by rank; hash: field, value pairs sorted by field;
  // stream: id, field, value, ... by id.
  std::vector<std::string> content;
  long long ttl = -1;  // seconds, as TTL answers
  bool operator==(const StoredKey&) const = default;
};

class RedisServer {
 public:
  explicit RedisServer(const std::string& password = "");
  RedisServer(const std::string& password, bool persistent);
  explicit RedisServer(RedisServerOptions options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A direct client for arranging and checking data (database db).
  platform::RedisClient& client(int db = 0);
  std::string Cli(const std::vector<std::string>& argv, int db = 0);  // reply as text
  // Every key of db matching pattern (SCAN's glob), read whole.
  std::map<std::string, StoredKey> Keys(const std::string& pattern = "*", int db = 0);
  // Kills the server (SIGKILL) and later starts it again on the same port.
  void Kill();
  void Restart();

 private:
  bool Launch();  // on port_; false when it did not come up
  int port_ = 0;
  int pid_ = -1;
  RedisServerOptions options_;
  std::string dir_;
  std::map<int, std::unique_ptr<platform::RedisClient>> clients_;
};

// A port nothing listens on.
int FreePort();

}  // namespace testsupport

namespace testsupport {

// A real SUBSCRIBE connection that records every message on one channel.
class Subscriber {
 public:
  // password: AUTH first, for a server that asks for one.
  Subscriber(const std::string& address, const std::string& channel, const std::string& password = "");
  ~Subscriber();
  std::vector<std::string> Messages() const;
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) const;
  // Every message so far, all those published before this call among them:
  // a mark of its own published now comes after them. Fails the test if the
  // mark does not come back.
  std::vector<std::string> MessagesSoFar(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
