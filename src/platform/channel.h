#pragma once
// Unbuffered rendezvous channel: Send returns only once a receiver has taken
// the value, so a hand-off never queues up behind a slow consumer. Both ends
// can wait with a stop token and give up when a stop is asked.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

template <class T>
class Channel {
 public:
  // False when the stop came first; the value was then not taken.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    // One value in the slot at a time; later senders queue here.
    if (!senderTurn_.wait(lock, stop, [&] { return !slot_.has_value(); })) return false;
    slot_.emplace(std::move(value));
    uint64_t ticket = ++sent_;
    receiverWake_.notify_one();
    if (takenWake_.wait(lock, stop, [&] { return taken_ >= ticket; })) return true;
    // Stopped while waiting: take the value back unless it was taken just now.
    if (taken_ >= ticket) return true;
    slot_.reset();
    --sent_;
    senderTurn_.notify_one();
    return false;
  }

  // Absent when the stop came first.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!receiverWake_.wait(lock, stop, [&] { return slot_.has_value(); })) return std::nullopt;
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    takenWake_.notify_all();
    senderTurn_.notify_one();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any senderTurn_, receiverWake_, takenWake_;
  std::optional<T> slot_;
  uint64_t sent_ = 0, taken_ = 0;
};

}  // namespace platform
