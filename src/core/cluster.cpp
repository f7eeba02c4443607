#include "core/cluster.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include "core/redis_names.h"
#include "platform/redis_reply.h"
#include "platform/ticker.h"

namespace core {

using platform::Error;

namespace {

// Renews the key only while it holds our value, so a lease another instance
// took after ours ran out is never extended or deleted by us.
constexpr const char* kRenewIfOurs =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0";
constexpr const char* kDeleteIfOurs =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
// Replaces a value nobody renewed, unless it changed meanwhile.
constexpr const char* kReplaceIfSame =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) end "
    "return false";

// Process ids repeat after restarts and across containers, so the 64 random bits are what tells
// two processes apart.
std::string NewToken() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    std::random_device device;
    bits = (uint64_t{device()} << 32) ^ device();
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return std::to_string(::getpid()) + ":" + hex;
}

// Every job of a dead collector's processing list into this one's, where
// only this collector takes them up, as retries: the dead one may have
// stopped in the middle of their page, and a job that went back onto the
// queue would be stored by whoever takes it as a first store. Its newest
// job is on the left; moving from the right to the left keeps that order,
// its oldest next to this one's own jobs.
std::pair<size_t, Error> MoveInto(platform::RedisClient& redis, const std::string& list, const std::string& ours) {
  size_t moved = 0;
  for (;;) {
    auto [entry, err] = redis.LMove(list, ours, "RIGHT", "LEFT");
    if (err || !entry) return {moved, err};
    ++moved;
  }
}

// SET with NX answers Nil when the key exists, as does a script returning false, so only the OK
// status proves a write.
bool IsOk(const platform::RedisReply& r) { return r.type == platform::RedisReply::Type::Status && r.str == "OK"; }

}  // namespace

Presence::Presence(std::shared_ptr<platform::RedisClient> redis, std::string instance, ClusterTiming timing)
    : redis_(std::move(redis)), instance_(std::move(instance)), timing_(timing), token_(NewToken()) {}

std::pair<Presence::Claim, Error> Presence::ClaimName(std::stop_token stop, const std::function<void()>& waiting) {
  const std::string key = names::HeartbeatKey(instance_);
  const auto lifetime = timing_.heartbeatLifetime;
  const std::string px = std::to_string(lifetime.count());
  // A live holder renews every fifth of the lifetime; a few looks between
  // renewals see each one.
  const auto look = std::max(lifetime / 20, std::chrono::milliseconds(1));
  std::optional<std::string> seenValue;
  long long seenTtl = 0;
  std::chrono::steady_clock::time_point giveUpAt;
  for (;;) {
    auto [set, err] = redis_->Command({"SET", key, token_, "NX", "PX", px});
    if (err) return {Claim::Ours, err};
    if (IsOk(set)) return {Claim::Ours, Error()};
    auto replies = redis_->Pipeline({{"GET", key}, {"PTTL", key}});
    for (const auto& [reply, replyErr] : replies)
      if (replyErr) return {Claim::Ours, replyErr};
    const platform::RedisReply& value = replies[0].first;
    long long ttl = replies[1].first.integer;
    if (value.type == platform::RedisReply::Type::Nil || ttl == -2) continue;  // gone meanwhile
    if (value.str == token_) return {Claim::Ours, Error()};
    auto now = std::chrono::steady_clock::now();
    if (!seenValue) {
      if (waiting) waiting();
      giveUpAt = now + lifetime + look;
    } else if (value.str != *seenValue || ttl > seenTtl) {
      return {Claim::InUse, Error()};  // set again by its holder
    } else if (now >= giveUpAt) {
      // Still there after a lifetime and never renewed (a key without an
      // expiry): nobody holds it.
      auto [replaced, replaceErr] = redis_->Command({"EVAL", kReplaceIfSame, "1", key, value.str, token_, px});
      if (replaceErr) return {Claim::Ours, replaceErr};
      if (IsOk(replaced)) return {Claim::Ours, Error()};
      return {Claim::InUse, Error()};
    }
    seenValue = value.str;
    seenTtl = ttl;
    if (!platform::SleepFor(stop, look)) return {Claim::Stopped, Error()};
  }
}

Error Presence::Beat() {
  std::string px = std::to_string(timing_.heartbeatLifetime.count());
  return redis_->Command({"SET", names::HeartbeatKey(instance_), token_, "PX", px}).second;
}

Error Presence::End() {
  return redis_->Command({"EVAL", kDeleteIfOurs, "1", names::HeartbeatKey(instance_), token_}).second;
}

std::pair<std::vector<std::pair<std::string, size_t>>, Error> Presence::TakeOverDead() {
  std::vector<std::pair<std::string, size_t>> taken;
  // A page at a time, so a failure part way leaves what was taken so far
  // taken and told.
  std::string cursor = "0";
  do {
    auto [reply, err] =
        redis_->Command({"SCAN", cursor, "MATCH", std::string(names::kProcessingMatch), "COUNT", "100"});
    if (err) return {taken, err};
    auto [page, pageErr] = platform::ReadScanPage(reply);
    if (pageErr) return {taken, pageErr};
    cursor = std::move(page.cursor);
    for (const std::string& list : page.keys) {
      std::string instance = list.substr(names::kProcessingPrefix.size());
      if (instance == instance_) continue;
      auto [alive, aliveErr] = redis_->Command({"EXISTS", names::HeartbeatKey(instance)});
      if (aliveErr) return {taken, aliveErr};
      if (alive.integer != 0) continue;
      auto [moved, moveErr] = MoveInto(*redis_, list, names::ProcessingList(instance_));
      if (moved > 0) taken.emplace_back(instance, moved);
      if (moveErr) return {taken, moveErr};
    }
  } while (cursor != "0");
  return {taken, Error()};
}

// The value is the instance name rather than a token per process, so exclusion rests on unique
// names. A restart under the same name can renew its old lease.
SchedulerLease::SchedulerLease(std::shared_ptr<platform::RedisClient> redis, std::string instance,
                               ClusterTiming timing)
    : redis_(std::move(redis)), instance_(std::move(instance)), timing_(timing) {}

std::pair<bool, Error> SchedulerLease::Hold() {
  std::string px = std::to_string(timing_.leaseLifetime.count());
  auto [renewed, err] = redis_->Command({"EVAL", kRenewIfOurs, "1", std::string(names::kLeaseKey), instance_, px});
  if (err) return {false, err};
  if (renewed.integer == 1) return {true, Error()};
  auto [set, setErr] = redis_->Command({"SET", std::string(names::kLeaseKey), instance_, "NX", "PX", px});
  if (setErr) return {false, setErr};
  return {set.type == platform::RedisReply::Type::Status && set.str == "OK", Error()};
}

Error SchedulerLease::Release() { return redis_->Command({"EVAL", kDeleteIfOurs, "1", std::string(names::kLeaseKey), instance_}).second; }

}  // namespace core
