#include "core/post_dispatcher.h"

#include <exception>
#include <system_error>

#include "platform/task.h"
#include "platform/text.h"

namespace core {

PostDispatcher::PostDispatcher(PostDispatcherOptions options) : options_(std::move(options)) {
  size_t n = options_.workers == 0 ? 1 : options_.workers;
  for (size_t i = 0; i < n; ++i) {
    try {
      workers_.emplace_back([this](std::stop_token) {
        platform::NameThisThread("post");
        Work(abort_.get_token());
      });
    } catch (const std::system_error& e) {
      platform::Println("post worker start failed:", e.what());
    }
  }
}

PostDispatcher::~PostDispatcher() {
  abort_.request_stop();
  workers_.clear();  // joins
}

void PostDispatcher::Enqueue(WriteLog record) {
  std::vector<WriteLog> one;
  one.push_back(std::move(record));
  Enqueue(std::move(one));
}

void PostDispatcher::Enqueue(std::vector<WriteLog> records) {
  if (records.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (WriteLog& record : records) {
    Entry e;
    e.bytes = (record.Content ? record.Content->size() : 0) + record.Tag.size() + record.Id.size();
    e.record = std::move(record);
    e.seq = nextSeq_++;
    PushLocked(std::move(e), false);
  }
  ++wakes_;
  if (records.size() == 1) wake_.notify_one();
  else wake_.notify_all();
}

void PostDispatcher::PushLocked(Entry entry, bool retry) {
  bytes_ += entry.bytes;
  if (retry) {
    due_.emplace(entry.due, entry.seq);
    uint64_t seq = entry.seq;
    retry_.emplace(seq, std::move(entry));
  } else {
    fresh_.push_back(std::move(entry));
  }
  while (bytes_ > options_.maxBytes && QueuedLocked() > 0) DropOldestLocked();
  ReportDropsLocked(Clock::now());
}

void PostDispatcher::DropOldestLocked() {
  if (!retry_.empty()) {
    auto it = retry_.begin();
    auto [lo, hi] = due_.equal_range(it->second.due);
    for (auto d = lo; d != hi; ++d) {
      if (d->second == it->first) {
        due_.erase(d);
        break;
      }
    }
    bytes_ -= it->second.bytes;
    retry_.erase(it);
  } else {
    bytes_ -= fresh_.front().bytes;
    fresh_.pop_front();
  }
  ++counts_.dropped;
  ++unreportedDrops_;
}

void PostDispatcher::ReportDropsLocked(Clock::time_point now) {
  if (unreportedDrops_ == 0 || now - lastDropLine_ < std::chrono::seconds(1)) return;
  platform::Println("post queue full, records dropped:", unreportedDrops_);
  unreportedDrops_ = 0;
  lastDropLine_ = now;
}

bool PostDispatcher::TakeLocked(Entry& out) {
  auto now = Clock::now();
  if (!due_.empty() && due_.begin()->first <= now) {
    auto it = retry_.find(due_.begin()->second);
    due_.erase(due_.begin());
    out = std::move(it->second);
    retry_.erase(it);
  } else if (!fresh_.empty()) {
    out = std::move(fresh_.front());
    fresh_.pop_front();
  } else {
    return false;
  }
  bytes_ -= out.bytes;
  return true;
}

void PostDispatcher::Work(std::stop_token stop) {
  for (;;) {
    Entry e;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (stop.stop_requested()) return;
        if (TakeLocked(e)) break;
        if (draining_ && QueuedLocked() == 0 && busy_ == 0) {
          wake_.notify_all();
          return;
        }
        if (!due_.empty()) {
          // Until the first retry is due, or anything else happens. A copy:
          // the entry may be gone by the time the wait reads it again.
          Clock::time_point next = due_.begin()->first;
          uint64_t seen = wakes_;
          wake_.wait_until(lock, stop, next, [&] { return wakes_ != seen; });
        } else {
          wake_.wait(lock, stop, [&] { return !fresh_.empty() || !due_.empty() || (draining_ && busy_ == 0); });
        }
      }
      ++busy_;
    }
    PostResult result = PostResult::Delivered;  // a record that throws is not tried again
    try {
      result = PostRecord(options_.collectorAddress, e.record, stop);
    } catch (const std::exception& ex) {
      platform::Println("task failed:", ex.what());
    }
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    if (result == PostResult::Delivered) {
      ++counts_.delivered;
    } else if (stop.stop_requested()) {
      PushLocked(std::move(e), false);  // left unposted; counted by Drain
    } else {
      ++counts_.retried;
      e.due = Clock::now() + e.backoff.Next();
      PushLocked(std::move(e), true);
    }
    // A retry may now be the earliest due; a drain waits for the last post.
    if (result != PostResult::Delivered || draining_) {
      ++wakes_;
      wake_.notify_all();
    }
  }
}

size_t PostDispatcher::Drain(Clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    draining_ = true;
    // Records waiting for a retry get their try now rather than after the
    // deadline.
    auto now = Clock::now();
    due_.clear();
    for (auto& [seq, entry] : retry_) {
      entry.due = now;
      due_.emplace(now, seq);
    }
    ++wakes_;
    wake_.notify_all();
    std::stop_token none;
    wake_.wait_until(lock, none, deadline, [&] { return QueuedLocked() == 0 && busy_ == 0; });
  }
  abort_.request_stop();
  wake_.notify_all();
  workers_.clear();  // joins
  std::lock_guard<std::mutex> lock(mu_);
  if (unreportedDrops_ > 0) {
    lastDropLine_ = {};
    ReportDropsLocked(Clock::now());
  }
  return QueuedLocked();
}

PostDispatcher::Counters PostDispatcher::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  Counters c = counts_;
  c.queued = QueuedLocked();
  c.bytes = bytes_;
  return c;
}

}  // namespace core
