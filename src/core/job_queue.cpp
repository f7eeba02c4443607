#include "core/job_queue.h"

#include <cstdio>

#include "platform/service.h"

namespace core {

using platform::Error;

JobQueue::JobQueue(std::shared_ptr<platform::RedisClient> redis, const std::string& instance)
    : redis_(std::move(redis)), processing_(names::ProcessingList(instance)) {}

namespace {

// BLMOVE's timeout in seconds; whole seconds in their integer form.
std::string TimeoutText(std::chrono::milliseconds wait) {
  long long ms = wait.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
  return buf;
}

// How long jobs that arrived wait at most while a take waits.
constexpr std::chrono::milliseconds kArrivalSlice{1000};

}  // namespace

std::pair<std::optional<std::string>, Error> JobQueue::Take(std::chrono::milliseconds wait) {
  // Under a watchdog the consumer must go round within its interval, an
  // empty queue or not.
  if (auto round = platform::WatchdogRound(); round && (wait.count() <= 0 || wait > *round)) wait = *round;
  // Jobs that arrive meanwhile end the wait within a slice: no push onto
  // the queue would wake it for them.
  const bool endless = wait.count() <= 0;
  for (;;) {
    auto slice = endless ? kArrivalSlice : std::min(wait, kArrivalSlice);
    // Producers push on the left; the oldest job is on the right.
    auto [reply, err] = redis_->BlockingCommand(
        {"BLMOVE", std::string(names::kJobList), processing_, "RIGHT", "LEFT", TimeoutText(slice)});
    if (err) return {std::nullopt, err};
    if (reply.type != platform::RedisReply::Type::Nil) return {std::move(reply.str), Error()};
    if (!endless) wait -= slice;
    if (arrived_.load() || (!endless && wait.count() <= 0)) return {std::nullopt, Error()};
  }
}

Error JobQueue::Done(const std::string& entry) { return redis_->LRem(processing_, 1, entry).second; }

std::pair<std::vector<std::string>, Error> JobQueue::PutBack() {
  // The newest taken job is on the left of the processing list; moving from
  // there to the right end of the queue leaves the oldest rightmost.
  std::vector<std::string> moved;
  for (;;) {
    auto [entry, err] = redis_->LMove(processing_, std::string(names::kJobList), "LEFT", "RIGHT");
    if (err) return {moved, err};
    if (!entry) {
      putBackDone_.store(true);
      return {moved, Error()};
    }
    moved.push_back(std::move(*entry));
  }
}

std::pair<std::vector<std::string>, Error> JobQueue::Listed() {
  auto [reply, err] = redis_->Command({"LRANGE", processing_, "0", "-1"});
  std::vector<std::string> entries;
  for (auto& e : reply.elements) entries.push_back(std::move(e.str));
  return {entries, err};
}

std::pair<long long, Error> JobQueue::Length() {
  auto [reply, err] = redis_->Command({"LLEN", processing_});
  return {reply.integer, err};
}

void JobQueue::Cancel() { redis_->CancelBlocking(); }

}  // namespace core
