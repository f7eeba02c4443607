// The record queue's side of spooled records: their own bound, the window
// while the collector takes nothing, and the records read back.
#include "core/post_spool.h"
#include "core/record_queue.h"

namespace core {

size_t RecordQueue::SpoolCapLocked() const {
  size_t cap = std::min(options_.maxBytes, spoolBytes_ / 2);
  return quiet_ ? std::min(cap, kQuietWindow) : cap;
}

bool RecordQueue::FitsSpooledLocked(size_t bytes) const {
  size_t held = bytes_ + underWayBytes_;
  // One record larger than the whole bound still goes, alone.
  return held == 0 || held + bytes <= SpoolCapLocked();
}

bool RecordQueue::RoomForReadBack() const {
  std::lock_guard<std::mutex> lock(mu_);
  return RoomForReadBackLocked();
}

bool RecordQueue::RoomForReadBackLocked() const {
  size_t cap = SpoolCapLocked(), held = bytes_ + underWayBytes_;
  // Room for a good part of a batch, not for every single record.
  size_t worth = std::max<size_t>(1, std::min<size_t>(cap / 8, size_t{256} << 10));
  return held == 0 || (held < cap && cap - held >= worth);
}

void RecordQueue::LeaveLocked(const StreamId& id) {
  if (spool_) spool_->Left(id, RoomForReadBackLocked());
}

size_t RecordQueue::PushReadBack(std::vector<QueueEntry> entries) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t pushed = 0;
  for (QueueEntry& e : entries) {
    if (!FitsSpooledLocked(e.bytes)) break;
    e.seq = nextSeq_++;
    PushLocked(std::move(e), false);
    ++pushed;
  }
  std::vector<QueueTaker*> wake = WakeLocked(pushed);
  lock.unlock();
  Wake(wake);
  return pushed;
}

void RecordQueue::CollectorQuietLocked() {
  if (quiet_ || !spool_) return;
  quiet_ = true;
  // Spooled records beyond the window go back to the stream, newest first,
  // so the oldest stay for their retries.
  // (Fresh records are all newer than those waiting for a retry.)
  size_t held = bytes_ + underWayBytes_, window = SpoolCapLocked();
  if (held <= window) return;
  std::deque<QueueEntry> kept;
  for (auto it = fresh_.rbegin(); it != fresh_.rend(); ++it) {
    if (held > window && it->spooled) {
      held -= it->bytes;
      bytes_ -= it->bytes;
      LeaveLocked(it->sid);
    } else {
      kept.push_front(std::move(*it));
    }
  }
  fresh_.swap(kept);
  for (auto it = retry_.end(); held > window && it != retry_.begin();) {
    --it;
    if (!it->second.spooled) continue;
    held -= it->second.bytes;
    StreamId sid = it->second.sid;
    it = EraseRetryLocked(it);
    LeaveLocked(sid);
  }
}

}  // namespace core
