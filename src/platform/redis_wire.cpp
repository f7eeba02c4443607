// The wire form of a round, its send on one connection and the conversion
// of hiredis's replies.
#include "platform/redis_wire.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

namespace platform {

namespace {

// Turns commands into one buffer of protocol text, sends it and pairs each command with a reply
// and an error. WireOf fills a RedisWire through Begin and Arg; SendAll hands its text to hiredis,
// reads as many replies as the wire counted, copies each through Convert and classes error replies
// through ReplyError. Send is the same path for a single command. Statistics go to one
// process-wide object, updated with relaxed atomics.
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
  // Compared as whole first words, so "BUSY ..." is Unavailable while "BUSYGROUP ..." stays a
  // ServerReply.
  static constexpr std::string_view kPassing[] = {"OOM",         "READONLY", "LOADING",  "BUSY",     "MASTERDOWN",
                                                  "MISCONF",     "NOREPLICAS", "TRYAGAIN", "CLUSTERDOWN",
                                                  "NOAUTH",      "WRONGPASS"};
  std::string_view word = std::string_view(text).substr(0, text.find(' '));
  for (std::string_view p : kPassing)
    if (word == p) return Error(ErrorKind::Unavailable, text);
  return Error(ErrorKind::ServerReply, text);
}

// Frees nested elements too, which is fine because Convert has copied every string out by then.
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace

namespace redis_detail {

RedisWire WireOf(const std::vector<std::vector<std::string>>& commands) {
  size_t bytes = 0;
  for (const auto& argv : commands) {
    // A rough size, to spare regrowth: GET k reserves 16 + 27 + 25 = 68 bytes and writes 20.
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

// The result has one entry per command, in order, even after a failure: if the second of three
// reads fails, entries two and three both carry that error. An error reply from the server fills
// both halves of its pair and leaves broken alone.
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
      // lost is still empty here only if broken was set before the first read.
      out.emplace_back(RedisReply{}, lost ? lost : Error(ErrorKind::Other, "redis: out of memory"));
      continue;
    }
    void* raw = nullptr;
    int rc = redisGetReply(c, &raw);
    // Saved at once, since later calls may overwrite errno.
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
    // An error reply counts as well: the server did answer.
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

void CountErrors(std::span<const std::pair<RedisReply, Error>> replies) {
  uint64_t failed = 0;
  for (const auto& [reply, err] : replies) {
    if (err && err.kind() != ErrorKind::Cancelled) ++failed;
  }
  if (failed > 0) TheRedisStats().commandErrors.fetch_add(failed, std::memory_order_relaxed);
}

std::pair<RedisReply, Error> Send(redisContext* c, const std::vector<std::string>& argv, bool& broken) {
  // One command in means exactly one entry out, so front() exists.
  return std::move(SendAll(c, WireOf({argv}), broken).front());
}

}  // namespace redis_detail

// Writes a header such as "$5\r\n". The lead, at most 20 digits of a 64-bit size and the two
// line-end bytes take 23 of the 24 bytes; the limit passed to to_chars keeps room for the line
// end.
void RedisWire::Counted(char lead, size_t n) {
  char digits[24];
  digits[0] = lead;
  auto [end, ec] = std::to_chars(digits + 1, digits + sizeof digits - 2, n);
  *end++ = '\r';
  *end++ = '\n';
  text_.append(digits, end);
}

// Exactly args calls of Arg must follow, or the server misreads where the next command starts.
// commands_ tells SendAll how many replies to wait for.
void RedisWire::Begin(size_t args) {
  Counted('*', args);
  ++commands_;
}

// The length prefix counts bytes, so the value may hold blanks, line ends or zero bytes.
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

// 17 significant digits read back to the same double; 0.1 becomes 0.10000000000000001.
std::string RedisScore(double score) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", score);
  return buf;
}

// Built on first use, which the language makes thread-safe.
RedisStats& TheRedisStats() {
  static RedisStats stats;
  return stats;
}

}  // namespace platform
