#pragma once
// Several collectors on one Redis: each keeps a heartbeat key while it runs,
// takes back the jobs of those whose heartbeat is gone, and at most one at a
// time holds the scheduler lease.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/redis_names.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace core {

struct ClusterTiming {
  std::chrono::milliseconds heartbeatLifetime{10000};
  std::chrono::milliseconds leaseLifetime{15000};
};

class Presence {
 public:
  Presence(std::shared_ptr<platform::RedisClient> redis, std::string instance, ClusterTiming timing = {});

  // The heartbeat's value: "<pid>:<16 hex digits>", random per process, so
  // another process under the same name can be told from this one.
  const std::string& token() const { return token_; }

  enum class Claim { Ours, InUse, Stopped };
  // At start, before any job is taken: sets the heartbeat unless another
  // process's is there. That one is watched for up to its lifetime
  // (waiting() is called once when the watch begins): renewed, a live
  // collector has the name (InUse); run out or gone, the name is taken.
  // A Redis that does not answer cannot tell: Ours, with its error.
  [[nodiscard]] std::pair<Claim, platform::Error> ClaimName(std::stop_token stop,
                                                           const std::function<void()>& waiting = {});
  // Sets or renews this instance's heartbeat.
  platform::Error Beat();
  // Ends it at once, for an orderly stop, while it still holds our token.
  platform::Error End();
  // Moves the jobs in the processing list of every other instance without
  // a heartbeat into this instance's processing list, in the order they
  // were taken, for its consumer to take up again (JobQueue::Arrived).
  // Returns the instances and how many jobs each gave up.
  [[nodiscard]] std::pair<std::vector<std::pair<std::string, size_t>>, platform::Error> TakeOverDead();

 private:
  std::shared_ptr<platform::RedisClient> redis_;
  std::string instance_;
  ClusterTiming timing_;
  std::string token_;
};

class SchedulerLease {
 public:
  SchedulerLease(std::shared_ptr<platform::RedisClient> redis, std::string instance, ClusterTiming timing = {});

  // Takes the lease when nobody holds it, or renews it when this instance
  // does. True while this instance holds it.
  [[nodiscard]] std::pair<bool, platform::Error> Hold();
  // Gives it up if this instance holds it.
  platform::Error Release();
  std::chrono::milliseconds lifetime() const { return timing_.leaseLifetime; }

 private:
  std::shared_ptr<platform::RedisClient> redis_;
  std::string instance_;
  ClusterTiming timing_;
};

}  // namespace core
