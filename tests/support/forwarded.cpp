/*
 * A background thread moves records from the channel into records_ under mu_ and signals cv_ after
 * each, which wakes WaitForId to look for its Id.
 */
#include "support/forwarded.h"

#include <algorithm>


namespace testsupport {

std::shared_ptr<Forwarded> Forwarded::Start(std::shared_ptr<core::WriteLogChannel> ch) {
  auto f = std::make_shared<Forwarded>();
  // A raw pointer, because a shared_ptr held by its own thread would keep the object alive
  // forever.
  Forwarded* self = f.get();
  f->reader_ = std::jthread([self, ch](std::stop_token stop) {
    while (auto r = ch->Receive(stop)) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->records_.push_back(**r);
      self->cv_.notify_all();
    }
  });
  return f;
}

Forwarded::~Forwarded() = default;

std::vector<core::WriteLog> Forwarded::WaitForId(const std::string& id, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  auto has = [&] {
    for (size_t i = from; i < records_.size(); ++i)
      if (records_[i].Id == id) return true;
    return false;
  };
  cv_.wait_for(lock, std::chrono::seconds(10), has);
  // Also reached after the ten-second timeout, so the Id may be missing. With from 5 and 3
  // records, min gives an empty result.
  return {records_.begin() + static_cast<std::ptrdiff_t>(std::min(from, records_.size())), records_.end()};
}

}  // namespace testsupport
