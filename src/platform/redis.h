#pragma once
// Thread-safe Redis client: a pool of hiredis connections, one borrowed per
// command. A connection that has seen an error is dropped; the next command
// connects anew, so the client recovers by itself when the server returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct redisContext;

namespace platform {

struct RedisReply {
  enum class Type { Nil, Status, String, Integer, Array, Error };
  Type type = Type::Nil;
  std::string str;  // status, string or error text
  long long integer = 0;
  std::vector<RedisReply> elements;
};

struct RedisOptions {
  // Connecting to a dead or unroutable address gives up after this long.
  std::chrono::milliseconds connectTimeout{3000};
  // A command that gets no answer in this time fails. A blocking command
  // has it only while connecting; its own timeout bounds the wait.
  std::chrono::milliseconds commandTimeout{10000};
  // After a failed connect, the next attempt waits this long so a loop over
  // a dead server does not spin.
  std::chrono::milliseconds reconnectBackoff{200};
  // Live connections (idle and in use) at most; a command that finds them
  // all in use waits for one to come back. Bounds the descriptors a burst
  // of callers, or a restart of the server, can take. Every healthy one is
  // kept for reuse, so a busy client never opens one per command.
  size_t maxConnections = 64;
  // How long a command waits for a free connection before it fails with a
  // timeout; long enough to ride out a burst, short enough to be noticed.
  std::chrono::milliseconds poolWait{5000};
  // With sentinels (host:port each) and a master name, the server is the
  // master they name, asked again after a failed connect or a READONLY
  // answer, so a failover needs no restart. The address is then unused.
  std::vector<std::string> sentinels;
  std::string masterName;
};

// A score as ZADD takes it: every bit of the double kept.
std::string RedisScore(double score);

// Commands of one round written straight into Redis's length-prefixed wire
// form, one buffer for the round: every argument is its own element,
// binary safe, with no vector of strings per command.
class RedisWire {
 public:
  // A command of `args` arguments; exactly that many Arg calls follow.
  void Begin(size_t args);
  void Arg(std::string_view a);
  void Arg(int64_t n);
  size_t commands() const { return commands_; }
  const std::string& text() const { return text_; }
  void Reserve(size_t bytes) { text_.reserve(bytes); }

 private:
  void Counted(char lead, size_t n);
  std::string text_;
  size_t commands_ = 0;
};

class RedisClient {
 public:
  // An empty address is 127.0.0.1:6379; a missing port is 6379.
  RedisClient(std::string address, std::string password, int64_t db, RedisOptions options = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const std::string& address() const { return address_; }

  // Every argument goes as its own argv element. A server error reply comes
  // back as an Error too (kind ServerReply; Unavailable for one about the
  // server's state, such as OOM or READONLY); a lost connection as
  // Connection, a command past its time limit as Timeout.
  [[nodiscard]] std::pair<RedisReply, Error> Command(const std::vector<std::string>& argv);
  // Several commands in one round trip on one connection; a reply (or
  // error) for each, in order.
  [[nodiscard]] std::vector<std::pair<RedisReply, Error>> Pipeline(
      const std::vector<std::vector<std::string>>& commands);
  [[nodiscard]] std::vector<std::pair<RedisReply, Error>> Pipeline(const RedisWire& round);
  // The same without a command time limit, for BLMOVE and its like.
  [[nodiscard]] std::pair<RedisReply, Error> BlockingCommand(const std::vector<std::string>& argv);

  // Typed helpers for the commands the system sends.
  [[nodiscard]] std::pair<std::string, Error> Ping();
  [[nodiscard]] std::pair<std::vector<std::string>, Error> ZRange(const std::string& key, int64_t start, int64_t stop);
  Error LPush(const std::string& key, const std::string& value);
  Error Publish(const std::string& channel, const std::string& message);
  // LMOVE; absent (nil) when the source is empty.
  [[nodiscard]] std::pair<std::optional<std::string>, Error> LMove(const std::string& source,
                                                                   const std::string& destination, const char* from,
                                                                   const char* to);
  [[nodiscard]] std::pair<long long, Error> LRem(const std::string& key, long long count, const std::string& value);

  // Ends every blocking command under way and fails every later one at
  // once (kind Cancelled): the way out of a wait without a time limit.
  void CancelBlocking();

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using Conn = std::unique_ptr<redisContext, ContextDeleter>;
  class Lease;

  [[nodiscard]] std::pair<Conn, Error> Connect(bool blocking);
  // The server to connect to: the configured one, or the master the
  // sentinels name now.
  [[nodiscard]] std::pair<std::pair<std::string, int>, Error> Server();
  // After a READONLY answer or a failed connect: ask the sentinels again,
  // and close the idle connections to the old master.
  void ForgetMaster();
  bool Demoted(const Error& err) const;
  bool SentinelMode() const { return !options_.sentinels.empty() && !options_.masterName.empty(); }
  [[nodiscard]] std::pair<RedisReply, Error> Run(const std::vector<std::string>& argv, bool blocking);
  [[nodiscard]] std::vector<std::pair<RedisReply, Error>> PipelineOnce(const RedisWire& round);

  std::string address_, host_, password_;
  int port_ = 6379;
  int64_t db_;
  RedisOptions options_;

  std::mutex mu_;  // guards the pools, live_ and lastConnectFailure_ only; I/O runs outside it
  std::condition_variable returned_;  // a connection came back or was closed
  std::vector<Conn> idle_;
  std::vector<Conn> idleBlocking_;
  size_t live_ = 0;  // connections open or being opened, idle ones included
  std::set<int> blockingInUse_;  // sockets of blocking commands under way
  bool blockingCancelled_ = false;
  std::chrono::steady_clock::time_point lastConnectFailure_{};
  std::optional<std::pair<std::string, int>> master_;  // as the sentinels last named it
};

// Over every client of the process, for the metrics endpoint and health.
struct RedisStats {
  std::atomic<uint64_t> commandErrors{0};      // failed commands, cancelled ones apart
  std::atomic<int64_t> lastAnswerNanos{0};     // steady clock of the last reply; 0: none yet
};
RedisStats& TheRedisStats();

}  // namespace platform
