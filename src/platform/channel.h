#pragma once
// Unbuffered rendezvous channel: Send returns only once a receiver has taken
// the value, so a hand-off never queues up behind a slow consumer.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

template <class T>
class Channel {
 public:
  void Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    // One value in the slot at a time; later senders queue here.
    senderTurn_.wait(lock, [&] { return !slot_.has_value(); });
    slot_.emplace(std::move(value));
    uint64_t ticket = ++sent_;
    receiverWake_.notify_one();
    takenWake_.wait(lock, [&] { return taken_ >= ticket; });
  }

  T Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    receiverWake_.wait(lock, [&] { return slot_.has_value(); });
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    takenWake_.notify_all();
    senderTurn_.notify_one();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable senderTurn_, receiverWake_, takenWake_;
  std::optional<T> slot_;
  uint64_t sent_ = 0, taken_ = 0;
};

}  // namespace platform
