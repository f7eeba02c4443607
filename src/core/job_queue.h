#pragma once
// "restQueue" as a reliable queue: a job moves atomically from the queue to
// this instance's processing list when it is taken, and leaves that list
// only once it is done, so a job under way survives a crash or a restart.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/redis_names.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace core {

class JobQueue {
 public:
  JobQueue(std::shared_ptr<platform::RedisClient> redis, const std::string& instance);

  // names::ProcessingList(instance).
  const std::string& processingList() const { return processing_; }

  // Waits up to `wait` (0: without limit) for the oldest job and moves it
  // to the processing list; none when the wait ran out, or soon after jobs
  // Arrived. Under a watchdog the wait is no longer than its round. Fails
  // at once after Cancel().
  [[nodiscard]] std::pair<std::optional<std::string>, platform::Error> Take(std::chrono::milliseconds wait = {});
  // The job is stored or given up for good.
  platform::Error Done(const std::string& entry);
  // Moves every job of the processing list back onto the taking end of the
  // queue, oldest taken first next time; the entries moved.
  [[nodiscard]] std::pair<std::vector<std::string>, platform::Error> PutBack();
  // Whether a PutBack has emptied the processing list once: jobs moved in
  // before it would go onto the queue with the rest.
  bool PutBackDone() const { return putBackDone_.load(); }
  // Another thread moved jobs into the processing list (taken over from a
  // collector that died); the consumer takes them up, as retries.
  void Arrived() { arrived_.store(true); }
  // Whether jobs arrived since the last call.
  bool TakeArrived() { return arrived_.exchange(false); }
  // Every entry of the processing list, newest taken first.
  [[nodiscard]] std::pair<std::vector<std::string>, platform::Error> Listed();
  // How many jobs the processing list holds.
  [[nodiscard]] std::pair<long long, platform::Error> Length();
  // Ends a Take under way.
  void Cancel();

 private:
  std::shared_ptr<platform::RedisClient> redis_;
  std::string processing_;
  std::atomic<bool> putBackDone_{false};
  std::atomic<bool> arrived_{false};
};

}  // namespace core
