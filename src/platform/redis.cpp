// The Redis client in one file: the pool, the connect with its AUTH, SELECT
// and Sentinel lookup, and the pipelined send share the connection's state
// and its failure rules, which read best together.
#include "platform/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <span>
#include <thread>

namespace platform {

namespace {

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

RedisReply Convert(const redisReply* r) {
  RedisReply out;
  if (r == nullptr) return out;
  switch (r->type) {
    case REDIS_REPLY_STATUS: out.type = RedisReply::Type::Status; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_STRING: out.type = RedisReply::Type::String; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_ERROR: out.type = RedisReply::Type::Error; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_INTEGER: out.type = RedisReply::Type::Integer; out.integer = r->integer; break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default: out.type = RedisReply::Type::Nil; break;
  }
  return out;
}

// An error reply about the server's state rather than the command: it may
// pass (memory freed, a failover done, a password put right), so it is worth
// another try.
Error ReplyError(const std::string& text) {
  static constexpr std::string_view kPassing[] = {"OOM",         "READONLY", "LOADING",  "BUSY",     "MASTERDOWN",
                                                  "MISCONF",     "NOREPLICAS", "TRYAGAIN", "CLUSTERDOWN",
                                                  "NOAUTH",      "WRONGPASS"};
  std::string_view word = std::string_view(text).substr(0, text.find(' '));
  for (std::string_view p : kPassing)
    if (word == p) return Error(ErrorKind::Unavailable, text);
  return Error(ErrorKind::ServerReply, text);
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Sends commands back to back and reads their replies in order: one round
// trip. After a failure of the connection every later command gets that error.
RedisWire WireOf(const std::vector<std::vector<std::string>>& commands) {
  size_t bytes = 0;
  for (const auto& argv : commands) {
    bytes += 16;
    for (const auto& a : argv) bytes += a.size() + 24;
  }
  RedisWire wire;
  wire.Reserve(bytes);
  for (const auto& argv : commands) {
    wire.Begin(argv.size());
    for (const auto& a : argv) wire.Arg(a);
  }
  return wire;
}

std::vector<std::pair<RedisReply, Error>> SendAll(redisContext* c, const RedisWire& round, bool& broken) {
  const size_t count = round.commands();
  std::vector<std::pair<RedisReply, Error>> out;
  out.reserve(count);
  // The whole round handed to hiredis in one piece.
  if (count > 0 && redisAppendFormattedCommand(c, round.text().data(), round.text().size()) != REDIS_OK) broken = true;
  Error lost;
  bool answered = false;
  for (size_t i = 0; i < count; ++i) {
    if (broken) {
      out.emplace_back(RedisReply{}, lost ? lost : Error(ErrorKind::Other, "redis: out of memory"));
      continue;
    }
    void* raw = nullptr;
    int rc = redisGetReply(c, &raw);
    int savedErrno = errno;  // a read past the socket's time limit leaves EAGAIN
    ReplyPtr r(static_cast<redisReply*>(raw));
    if (rc != REDIS_OK || !r) {
      broken = true;
      if (c->err == REDIS_ERR_IO && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
        lost = Error(ErrorKind::Timeout, "i/o timeout");
      else
        lost = Error(c->err == REDIS_ERR_PROTOCOL ? ErrorKind::Protocol : ErrorKind::Connection,
                     c->errstr[0] ? c->errstr : "connection lost");
      out.emplace_back(RedisReply{}, lost);
      continue;
    }
    answered = true;
    RedisReply reply = Convert(r.get());
    Error err = reply.type == RedisReply::Type::Error ? ReplyError(reply.str) : Error();
    out.emplace_back(std::move(reply), std::move(err));
  }
  if (answered) {
    TheRedisStats().lastAnswerNanos.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                          std::memory_order_relaxed);
  }
  return out;
}

// Failed commands, for the metrics; a cancelled one is no failure.
void CountErrors(std::span<const std::pair<RedisReply, Error>> replies) {
  uint64_t failed = 0;
  for (const auto& [reply, err] : replies) {
    if (err && err.kind() != ErrorKind::Cancelled) ++failed;
  }
  if (failed > 0) TheRedisStats().commandErrors.fetch_add(failed, std::memory_order_relaxed);
}

// Sends one command on a connection; broken says whether the connection
// is still usable (server error replies leave it intact).
std::pair<RedisReply, Error> Send(redisContext* c, const std::vector<std::string>& argv, bool& broken) {
  return std::move(SendAll(c, WireOf({argv}), broken).front());
}

}  // namespace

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

std::pair<std::pair<std::string, int>, Error> RedisClient::Server() {
  if (!SentinelMode()) return {{host_, port_}, Error()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (master_) return {*master_, Error()};
  }
  for (const std::string& sentinel : options_.sentinels) {
    size_t colon = sentinel.rfind(':');
    std::string host = colon == std::string::npos ? sentinel : sentinel.substr(0, colon);
    int port = colon == std::string::npos ? 26379 : std::atoi(sentinel.c_str() + colon + 1);
    Conn s(redisConnectWithTimeout(host.c_str(), port, ToTimeval(options_.connectTimeout)));
    if (!s || s->err) continue;
    redisSetTimeout(s.get(), ToTimeval(options_.connectTimeout));
    bool broken = false;
    auto [reply, err] = Send(s.get(), {"SENTINEL", "get-master-addr-by-name", options_.masterName}, broken);
    if (err || reply.type != RedisReply::Type::Array || reply.elements.size() != 2) continue;
    std::pair<std::string, int> named{reply.elements[0].str, std::atoi(reply.elements[1].str.c_str())};
    if (named.first.empty() || named.second <= 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    master_ = named;
    return {named, Error()};
  }
  return {{}, Error(ErrorKind::Connection, "redis: no sentinel names a master " + options_.masterName)};
}

// A master turned replica by a failover answers writes so.
bool RedisClient::Demoted(const Error& err) const {
  return SentinelMode() && err && err.message().rfind("READONLY", 0) == 0;
}

void RedisClient::ForgetMaster() {
  if (!SentinelMode()) return;
  std::vector<Conn> closing;
  std::lock_guard<std::mutex> lock(mu_);
  master_.reset();
  live_ -= idle_.size() + idleBlocking_.size();
  for (auto& c : idle_) closing.push_back(std::move(c));
  for (auto& c : idleBlocking_) closing.push_back(std::move(c));
  idle_.clear();
  idleBlocking_.clear();
  returned_.notify_all();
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

RedisStats& TheRedisStats() {
  static RedisStats stats;
  return stats;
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

void RedisWire::Counted(char lead, size_t n) {
  char digits[24];
  digits[0] = lead;
  auto [end, ec] = std::to_chars(digits + 1, digits + sizeof digits - 2, n);
  *end++ = '\r';
  *end++ = '\n';
  text_.append(digits, end);
}

void RedisWire::Begin(size_t args) {
  Counted('*', args);
  ++commands_;
}

void RedisWire::Arg(std::string_view a) {
  Counted('$', a.size());
  text_.append(a);
  text_.append("\r\n", 2);
}

void RedisWire::Arg(int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  Arg(std::string_view(digits, static_cast<size_t>(end - digits)));
}

std::string RedisScore(double score) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", score);
  return buf;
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
