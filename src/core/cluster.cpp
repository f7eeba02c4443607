#include "core/cluster.h"

#include "core/job_queue.h"

namespace core {

using platform::Error;

namespace {

constexpr const char* kProcessingPrefix = "restQueue|processing|";

// Renews the key only while it holds our value, so a lease another instance
// took after ours ran out is never extended or deleted by us.
constexpr const char* kRenewIfOurs =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0";
constexpr const char* kDeleteIfOurs =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

}  // namespace

Presence::Presence(std::shared_ptr<platform::RedisClient> redis, std::string instance, ClusterTiming timing)
    : redis_(std::move(redis)), instance_(std::move(instance)), timing_(timing) {}

Error Presence::Beat() {
  return redis_
      ->Command({"SET", kHeartbeatPrefix + instance_, "1", "PX", std::to_string(timing_.heartbeatLifetime.count())})
      .second;
}

Error Presence::End() { return redis_->Command({"DEL", kHeartbeatPrefix + instance_}).second; }

std::pair<std::vector<std::pair<std::string, size_t>>, Error> Presence::TakeOverDead() {
  std::vector<std::pair<std::string, size_t>> taken;
  std::string cursor = "0";
  do {
    auto [reply, err] = redis_->Command({"SCAN", cursor, "MATCH", std::string(kProcessingPrefix) + "*", "COUNT", "100"});
    if (err) return {taken, err};
    if (reply.elements.size() != 2) return {taken, Error(platform::ErrorKind::Protocol, "redis: unexpected SCAN reply")};
    cursor = reply.elements[0].str;
    for (const auto& key : reply.elements[1].elements) {
      std::string instance = key.str.substr(std::string_view(kProcessingPrefix).size());
      if (instance == instance_) continue;
      auto [alive, aliveErr] = redis_->Command({"EXISTS", kHeartbeatPrefix + instance});
      if (aliveErr) return {taken, aliveErr};
      if (alive.integer != 0) continue;
      size_t moved = 0;
      for (;;) {
        // Its newest job is on the left; moving from there to the right end
        // of the queue leaves its oldest rightmost, taken first.
        auto [entry, moveErr] = redis_->LMove(key.str, JobQueue::kQueue, "LEFT", "RIGHT");
        if (moveErr) {
          if (moved > 0) taken.emplace_back(instance, moved);
          return {taken, moveErr};
        }
        if (!entry) break;
        ++moved;
      }
      if (moved > 0) taken.emplace_back(instance, moved);
    }
  } while (cursor != "0");
  return {taken, Error()};
}

SchedulerLease::SchedulerLease(std::shared_ptr<platform::RedisClient> redis, std::string instance,
                               ClusterTiming timing)
    : redis_(std::move(redis)), instance_(std::move(instance)), timing_(timing) {}

std::pair<bool, Error> SchedulerLease::Hold() {
  std::string px = std::to_string(timing_.leaseLifetime.count());
  auto [renewed, err] = redis_->Command({"EVAL", kRenewIfOurs, "1", kKey, instance_, px});
  if (err) return {false, err};
  if (renewed.integer == 1) return {true, Error()};
  auto [set, setErr] = redis_->Command({"SET", kKey, instance_, "NX", "PX", px});
  if (setErr) return {false, setErr};
  return {set.type == platform::RedisReply::Type::Status && set.str == "OK", Error()};
}

Error SchedulerLease::Release() { return redis_->Command({"EVAL", kDeleteIfOurs, "1", kKey, instance_}).second; }

}  // namespace core
