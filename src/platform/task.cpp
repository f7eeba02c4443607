/*
 * Runs each task on a thread of its own, tracked by a list slot that mu_ guards along with the
 * live count. Start reaps finished slots, waits for room and stores the new thread; the task's
 * last step marks its slot done and wakes the waiters. Threads are joined outside the lock,
 * because a task needs mu_ to finish.
 */
#include "platform/task.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "platform/text.h"

namespace platform {

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::optional<std::jthread> StartThread(const char* name, const char* failed,
                                        std::function<void(std::stop_token)> fn) {
  try {
    return std::jthread([name, fn = std::move(fn)](std::stop_token stop) {
      NameThisThread(name);
      fn(std::move(stop));
    });
  } catch (const std::system_error& e) {
    Println(failed, e.what());
    return std::nullopt;
  }
}

// A limit of 0 becomes 1, or Start would wait for room that never comes.
TaskGroup::TaskGroup(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

TaskGroup::~TaskGroup() {
  RequestStop();
  Join();
}

void TaskGroup::ReapLocked(std::list<Slot>& finished) {
  for (auto it = running_.begin(); it != running_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), running_, it);
    it = next;
  }
}

bool TaskGroup::Start(std::function<void(std::stop_token)> fn) {
  std::list<Slot> finished;  // joined outside the lock, when it goes out of scope
  std::unique_lock<std::mutex> lock(mu_);
  ReapLocked(finished);
  if (live_ >= limit_) {
    std::stop_token stop = stop_.get_token();
    if (!freed_.wait(lock, stop, [&] { return live_ < limit_; })) return false;
    ReapLocked(finished);
  }
  if (stop_.stop_requested()) return false;
  running_.emplace_back();
  auto slot = std::prev(running_.end());
  std::optional<std::jthread> thread = StartThread("task", "task start failed:", [this, slot, fn = std::move(fn)](std::stop_token) {
    try {
      fn(stop_.get_token());
    } catch (const std::exception& e) {
      Println("task failed:", e.what());
    }
    std::lock_guard<std::mutex> done(mu_);
    slot->done = true;
    --live_;
    freed_.notify_all();
  });
  if (!thread) {
    running_.erase(slot);
    return false;
  }
  // Still under mu_, so even a task that returns at once cannot mark its slot done or lower live_
  // before the thread is stored and counted.
  slot->thread = std::move(*thread);
  ++live_;
  return true;
}

void TaskGroup::Join() {
  for (;;) {
    std::list<Slot> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (running_.empty()) return;
      // A swap keeps list iterators valid, so a running task still reaches its own slot.
      all.swap(running_);
    }
    all.clear();  // joins each; tasks may start others meanwhile, hence the loop
  }
}

}  // namespace platform
