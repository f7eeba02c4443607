// The Redis client's pool and its commands: the connect with its AUTH and
// SELECT, the lease of a connection and the failure rules that drop it.
#include "platform/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "platform/redis_wire.h"

namespace platform {

using redis_detail::CountErrors;
using redis_detail::Send;
using redis_detail::SendAll;
using redis_detail::ToTimeval;
using redis_detail::WireOf;

void RedisClient::ContextDeleter::operator()(redisContext* c) const {
  if (c) redisFree(c);
}

RedisClient::RedisClient(std::string address, std::string password, int64_t db, RedisOptions options)
    : address_(address.empty() ? "127.0.0.1:6379" : std::move(address)),
      password_(std::move(password)),
      db_(db),
      options_(options) {
  // host:port, [v6]:port, or a host alone with the standard port.
  std::string a = address_;
  size_t colon = a.rfind(':');
  size_t bracket = a.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host_ = a.substr(0, colon);
    port_ = std::atoi(a.c_str() + colon + 1);
  } else {
    host_ = a;
  }
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
  if (host_.empty()) host_ = "127.0.0.1";
}

RedisClient::~RedisClient() = default;

std::pair<RedisClient::Conn, Error> RedisClient::Connect(bool blocking) {
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto since = std::chrono::steady_clock::now() - lastConnectFailure_;
    if (since < options_.reconnectBackoff) wait = options_.reconnectBackoff - since;
  }
  if (wait > wait.zero()) std::this_thread::sleep_for(wait);

  auto fail = [&](Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    lastConnectFailure_ = std::chrono::steady_clock::now();
    return std::pair<Conn, Error>{nullptr, std::move(err)};
  };

  auto [server, serverErr] = Server();
  if (serverErr) return fail(serverErr);
  const auto& [host, port] = server;
  std::string shown = SentinelMode() ? host + ":" + std::to_string(port) : address_;
  Conn c(redisConnectWithTimeout(host.c_str(), port, ToTimeval(options_.connectTimeout)));
  if (!c) return fail(Error(ErrorKind::Other, "dial tcp " + shown + ": out of memory"));
  if (c->err) {
    ForgetMaster();
    return fail(Error(ErrorKind::Connection, "dial tcp " + shown + ": " + c->errstr));
  }
  // The handshake has the command limit even on a blocking connection: a
  // server that never answers must not hold it where no cancel reaches.
  redisSetTimeout(c.get(), ToTimeval(options_.commandTimeout));
  redisEnableKeepAlive(c.get());
  bool broken = false;
  if (!password_.empty()) {
    auto [reply, err] = Send(c.get(), {"AUTH", password_}, broken);
    if (err) return fail(err);
  }
  if (db_ > 0) {
    auto [reply, err] = Send(c.get(), {"SELECT", std::to_string(db_)}, broken);
    if (err) return fail(err);
  }
  if (blocking) redisSetTimeout(c.get(), timeval{0, 0});
  return {std::move(c), Error()};
}

// A slot among the live connections, held from the wait for a connection
// until it is back in the pool or closed; the destructor frees the slot of a
// connection that did not go back.
class RedisClient::Lease {
 public:
  Lease(RedisClient& cli, bool blocking) : cli_(cli), pool_(blocking ? cli.idleBlocking_ : cli.idle_) {}
  ~Lease() {
    if (!holding_) return;
    Conn closing = std::move(conn);  // closed after the lock is released
    {
      std::lock_guard<std::mutex> lock(cli_.mu_);
      --cli_.live_;
    }
    cli_.returned_.notify_one();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes an idle connection, or a slot to open one in; false when none
  // came free within the pool wait.
  bool Acquire() {
    std::unique_lock<std::mutex> lock(cli_.mu_);
    bool ok = cli_.returned_.wait_for(lock, cli_.options_.poolWait, [&] {
      return !pool_.empty() || cli_.live_ < cli_.options_.maxConnections;
    });
    if (!ok) return false;
    holding_ = true;
    if (!pool_.empty()) {
      conn = std::move(pool_.back());
      pool_.pop_back();
    } else {
      ++cli_.live_;
    }
    return true;
  }

  // Gives a healthy connection back for reuse, or drops every idle one
  // after a failure (a restart leaves them all dead).
  void Release(bool broken) {
    std::vector<Conn> stale, staleBlocking;  // closed outside the lock
    {
      std::lock_guard<std::mutex> lock(cli_.mu_);
      if (broken) {
        cli_.live_ -= cli_.idle_.size() + cli_.idleBlocking_.size();
        stale.swap(cli_.idle_);
        staleBlocking.swap(cli_.idleBlocking_);
      } else {
        pool_.push_back(std::move(conn));
        holding_ = false;
      }
    }
    cli_.returned_.notify_all();
  }

  Conn conn;

 private:
  RedisClient& cli_;
  std::vector<Conn>& pool_;
  bool holding_ = false;
};

std::pair<RedisReply, Error> RedisClient::Run(const std::vector<std::string>& argv, bool blocking) {
  // Blocking connections have no read limit, so they are kept apart.
  Lease lease(*this, blocking);
  if (!lease.Acquire()) return {RedisReply{}, Error(ErrorKind::Timeout, "redis: connection pool timeout")};
  if (!lease.conn) {
    auto [conn, err] = Connect(blocking);
    if (err) return {RedisReply{}, err};
    lease.conn = std::move(conn);
  }
  int fd = lease.conn->fd;
  if (blocking) {
    std::lock_guard<std::mutex> lock(mu_);
    if (blockingCancelled_) return {RedisReply{}, Error(ErrorKind::Cancelled, "redis: blocking command cancelled")};
    blockingInUse_.insert(fd);
  }
  bool broken = false;
  auto result = Send(lease.conn.get(), argv, broken);
  bool demoted = Demoted(result.second);
  broken = broken || demoted;
  if (blocking) {
    std::lock_guard<std::mutex> lock(mu_);
    blockingInUse_.erase(fd);
    if (blockingCancelled_ && broken) result.second = Error(ErrorKind::Cancelled, "redis: blocking command cancelled");
  }
  lease.Release(broken);
  if (demoted) ForgetMaster();
  return result;
}

void RedisClient::CancelBlocking() {
  std::lock_guard<std::mutex> lock(mu_);
  blockingCancelled_ = true;
  // The socket stays open (its owner closes it); shutdown only wakes the read.
  for (int fd : blockingInUse_) ::shutdown(fd, SHUT_RDWR);
}

std::pair<RedisReply, Error> RedisClient::Command(const std::vector<std::string>& argv) {
  auto result = Run(argv, false);
  CountErrors({&result, 1});
  return result;
}

std::vector<std::pair<RedisReply, Error>> RedisClient::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  return Pipeline(WireOf(commands));
}

std::vector<std::pair<RedisReply, Error>> RedisClient::Pipeline(const RedisWire& round) {
  auto replies = PipelineOnce(round);
  CountErrors(replies);
  return replies;
}

std::vector<std::pair<RedisReply, Error>> RedisClient::PipelineOnce(const RedisWire& round) {
  if (round.commands() == 0) return {};
  auto failAll = [&](const Error& err) {
    return std::vector<std::pair<RedisReply, Error>>(round.commands(), {RedisReply{}, err});
  };
  Lease lease(*this, false);
  if (!lease.Acquire()) return failAll(Error(ErrorKind::Timeout, "redis: connection pool timeout"));
  if (!lease.conn) {
    auto [conn, err] = Connect(false);
    if (err) return failAll(err);
    lease.conn = std::move(conn);
  }
  bool broken = false;
  auto replies = SendAll(lease.conn.get(), round, broken);
  bool demoted = false;
  for (const auto& [reply, err] : replies) demoted = demoted || Demoted(err);
  lease.Release(broken || demoted);
  if (demoted) ForgetMaster();
  return replies;
}
std::pair<RedisReply, Error> RedisClient::BlockingCommand(const std::vector<std::string>& argv) {
  auto result = Run(argv, true);
  CountErrors({&result, 1});
  return result;
}

std::pair<std::string, Error> RedisClient::Ping() {
  auto [r, err] = Command({"PING"});
  return {r.str, err};
}

std::pair<std::vector<std::string>, Error> RedisClient::ZRange(const std::string& key, int64_t start, int64_t stop) {
  auto [r, err] = Command({"ZRANGE", key, std::to_string(start), std::to_string(stop)});
  std::vector<std::string> out;
  if (err) return {out, err};
  for (const auto& e : r.elements) out.push_back(e.str);
  return {out, Error()};
}

Error RedisClient::LPush(const std::string& key, const std::string& value) {
  return Command({"LPUSH", key, value}).second;
}

std::pair<std::optional<std::string>, Error> RedisClient::LMove(const std::string& source,
                                                                const std::string& destination, const char* from,
                                                                const char* to) {
  auto [r, err] = Command({"LMOVE", source, destination, from, to});
  if (err) return {std::nullopt, err};
  if (r.type == RedisReply::Type::Nil) return {std::nullopt, Error()};
  return {r.str, Error()};
}

std::pair<long long, Error> RedisClient::LRem(const std::string& key, long long count, const std::string& value) {
  auto [r, err] = Command({"LREM", key, std::to_string(count), value});
  return {r.integer, err};
}

Error RedisClient::Publish(const std::string& channel, const std::string& message) {
  return Command({"PUBLISH", channel, message}).second;
}

}  // namespace platform
