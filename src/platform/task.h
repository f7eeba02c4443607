#pragma once
// Owned tasks. A TaskGroup starts each task on a thread of its own and owns
// it: the group asks every task to stop and joins them all when it goes
// away, and no thread is ever detached.
//
// Policy: at most `limit` tasks run at once. Start() waits for a free slot
// when all are taken, or returns false once the group is stopping. There is no queue: a task either runs or the caller
// waits. Meant for rare short work (a poll a minute, a few calls of a
// fan-out); per-item work goes to the fixed workers of its own executor.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace platform {

// Names the calling thread (at most 15 bytes are kept), so that top -H and
// profilers show each thread's role.
void NameThisThread(const char* name);

// Starts fn on a thread named `name`, with the thread's own stop token. A
// thread that cannot start is printed as `failed` and the reason, and the
// caller goes on without it.
std::optional<std::jthread> StartThread(const char* name, const char* failed,
                                        std::function<void(std::stop_token)> fn);

class TaskGroup {
 public:
  explicit TaskGroup(size_t limit = 64);
  ~TaskGroup();  // RequestStop() and Join()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on its own thread with the group's stop token. A failure to
  // start a thread is printed and the caller goes on (false).
  bool Start(std::function<void(std::stop_token)> fn);

  void RequestStop() { stop_.request_stop(); }
  std::stop_token token() const { return stop_.get_token(); }
  // Waits for every task started so far.
  void Join();

 private:
  struct Slot {
    std::jthread thread;
    bool done = false;
  };
  void ReapLocked(std::list<Slot>& finished);

  const size_t limit_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  std::list<Slot> running_;
  size_t live_ = 0;
};

}  // namespace platform
