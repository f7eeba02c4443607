#pragma once
// Unbuffered rendezvous channel: a send returns only once a receiver has
// taken what it offered, so a hand-off never queues up behind a slow
// consumer. A sender may offer a batch at once (one hand-off, one wake-up);
// a receiver takes one value or all that is on offer. Both ends can wait
// with a stop token and give up when a stop is asked.
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace platform {

template <class T>
class Channel {
 public:
  // False when the stop came first; the value was then not taken.
  bool Send(T value, std::stop_token stop = {}) {
    std::vector<T> one;
    one.push_back(std::move(value));
    return SendAll(std::move(one), stop) == 1;
  }

  // Offers the values in order and waits until all are taken or the stop
  // comes. Returns how many were taken: always the first ones; the rest are
  // dropped.
  size_t SendAll(std::vector<T> values, std::stop_token stop = {}) {
    if (values.empty()) return 0;
    std::unique_lock<std::mutex> lock(mu_);
    // One batch on offer at a time; later senders queue here.
    if (!senderTurn_.wait(lock, stop, [&] { return !offering_; })) return 0;
    offering_ = true;
    offer_ = std::move(values);
    next_ = 0;
    receiverWake_.notify_one();
    takenWake_.wait(lock, stop, [&] { return next_ == offer_.size(); });
    size_t taken = next_;  // a stop takes back what is left
    offer_.clear();
    next_ = 0;
    offering_ = false;
    senderTurn_.notify_one();
    return taken;
  }

  // Absent when the stop came first.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!receiverWake_.wait(lock, stop, [&] { return Offered(); })) return std::nullopt;
    T value = std::move(offer_[next_++]);
    if (next_ == offer_.size()) takenWake_.notify_one();
    else receiverWake_.notify_one();  // the rest of the batch for another receiver
    return value;
  }

  // Everything on offer now, in order; empty when the stop came first.
  std::vector<T> ReceiveAll(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!receiverWake_.wait(lock, stop, [&] { return Offered(); })) return {};
    std::vector<T> out(std::make_move_iterator(offer_.begin() + static_cast<std::ptrdiff_t>(next_)),
                       std::make_move_iterator(offer_.end()));
    next_ = offer_.size();
    takenWake_.notify_one();
    return out;
  }

 private:
  bool Offered() const { return offering_ && next_ < offer_.size(); }

  std::mutex mu_;
  std::condition_variable_any senderTurn_, receiverWake_, takenWake_;
  bool offering_ = false;
  std::vector<T> offer_;
  size_t next_ = 0;  // the first value of offer_ not yet taken
};

}  // namespace platform
