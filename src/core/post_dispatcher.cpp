#include "core/post_dispatcher.h"

#include <malloc.h>

#include <algorithm>
#include <exception>

#include "platform/task.h"
#include "platform/text.h"

namespace core {

namespace {

// The allocator keeps what a drained backlog freed; past this much queued,
// an empty queue hands it back to the system, at most once per interval.
constexpr size_t kTrimAfterBytes = size_t{4} << 20;
constexpr auto kTrimEvery = std::chrono::seconds(5);

}  // namespace

PostDispatcher::PostDispatcher(PostDispatcherOptions options) : options_(std::move(options)) {
  size_t slots = std::max<size_t>(options_.workers, 1);
  size_t threads = std::clamp<size_t>(options_.threads, 1, slots);
  for (size_t i = 0; i < threads; ++i) {
    auto poster = std::make_unique<Poster>();
    poster->slots = slots / threads + (i < slots % threads ? 1 : 0);
    posters_.push_back(std::move(poster));
  }
  wakeOnAbort_.emplace(abort_.get_token(), WakePosters{&posters_});
  for (auto& poster : posters_) {
    auto thread = platform::StartThread("post", "post worker start failed:",
                                        [this, p = poster.get()](std::stop_token) { Run(*p, abort_.get_token()); });
    if (thread) poster->thread = std::move(*thread);
  }
}

PostDispatcher::~PostDispatcher() {
  StopSpool();
  abort_.request_stop();
  for (auto& poster : posters_) {
    if (poster->thread.joinable()) poster->thread.join();
  }
}

void PostDispatcher::Enqueue(WriteLog record) {
  std::vector<WriteLog> one;
  one.push_back(std::move(record));
  Enqueue(std::move(one));
}

void PostDispatcher::Enqueue(std::vector<WriteLog> records) {
  if (records.empty()) return;
  if (options_.collectorAddress.empty()) {
    FailUnaddressed(records);
    return;
  }
  auto now = Clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  size_t queued = 0;
  for (WriteLog& record : records) {
    Entry e;
    e.bytes = RecordBytes(record);
    e.queuedAt = now;
    if (!record.SpoolId.empty() && spooling_.load(std::memory_order_relaxed) &&
        StreamId::Parse(record.SpoolId, e.sid)) {
      e.spooled = true;
      pending_.erase(e.sid);
      if (known_.count(e.sid)) continue;  // here already
      // Behind the stream, or out of room: the reader takes it in its turn.
      if (behind_ || !FitsSpooledLocked(e.bytes)) {
        LeaveLocked(e.sid);
        continue;
      }
      known_.insert(e.sid);
    }
    e.record = std::move(record);
    e.seq = nextSeq_++;
    PushLocked(std::move(e), false);
    ++queued;
  }
  size_t batch = std::max<size_t>(options_.batch, 1);
  std::vector<Poster*> wake = WakeLocked((queued + batch - 1) / batch);
  lock.unlock();
  for (Poster* p : wake) p->multi.Wakeup();
}

// A poster with every slot busy takes the new records as its posts end.
std::vector<PostDispatcher::Poster*> PostDispatcher::WakeLocked(size_t posts) {
  std::vector<Poster*> wake;
  size_t unclaimed = posts;
  for (auto& p : posters_) {
    if (unclaimed == 0) break;
    if (!p->polling || p->underWay >= p->slots) continue;
    p->polling = false;
    wake.push_back(p.get());
    unclaimed -= std::min(unclaimed, p->slots - p->underWay);
  }
  return wake;
}

void PostDispatcher::FailUnaddressed(const std::vector<WriteLog>& records) {
  std::string lines;
  std::optional<platform::HoldLines> hold;
  if (!platform::HeldLineTarget()) hold.emplace(&lines);
  for (const WriteLog& record : records) {
    platform::HttpRequest request = PostRequest("", record);
    platform::HttpOutcome outcome;
    outcome.sendError = platform::Error(platform::ErrorKind::Invalid,
                                        "Post \"" + request.url + "\": no collector address (ZARVIK_FluentBitUrl is empty)");
    try {
      PostResultOf(request, outcome);
    } catch (const std::exception& ex) {
      platform::Println("task failed:", ex.what());
    }
  }
  hold.reset();
  if (!lines.empty()) platform::WriteLine(lines);
  std::lock_guard<std::mutex> lock(mu_);
  counts_.failed += records.size();
}

bool PostDispatcher::WaitForRoom(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  ++roomWaiters_;
  while (!stop.stop_requested() && bytes_ > HoldAbove()) {
    auto quietAt = lastDelivered_ + kCollectorQuiet;
    if (Clock::now() >= quietAt) break;  // the collector takes nothing: no hold
    room_.wait_until(lock, stop, quietAt, [&] { return bytes_ <= HoldAbove(); });
  }
  --roomWaiters_;
  return !stop.stop_requested();
}

void PostDispatcher::PushLocked(Entry entry, bool retry) {
  // A spooled record back from a post that did not fit meanwhile waits in
  // the stream; it never pushes others out.
  if (entry.spooled && !FitsSpooledLocked(entry.bytes)) {
    known_.erase(entry.sid);
    LeaveLocked(entry.sid);
    return;
  }
  bytes_ += entry.bytes;
  heldPeak_ = std::max(heldPeak_, bytes_);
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

void PostDispatcher::EraseDueLocked(Clock::time_point due, uint64_t seq) {
  auto [lo, hi] = due_.equal_range(due);
  for (auto d = lo; d != hi; ++d) {
    if (d->second == seq) {
      due_.erase(d);
      return;
    }
  }
}

std::map<uint64_t, PostDispatcher::Entry>::iterator PostDispatcher::EraseRetryLocked(
    std::map<uint64_t, Entry>::iterator it) {
  EraseDueLocked(it->second.due, it->first);
  bytes_ -= it->second.bytes;
  return retry_.erase(it);
}

void PostDispatcher::RetryAllNowLocked(Clock::time_point now) {
  due_.clear();
  for (auto& [seq, entry] : retry_) {
    entry.due = now;
    due_.emplace(now, seq);
  }
}

void PostDispatcher::ProbeLocked(Clock::time_point now) {
  auto probeAt = now + kCollectorQuiet;
  if (retry_.empty() || due_.begin()->first <= probeAt) return;
  // The oldest record tries again in a second, whatever its back-off says.
  auto it = retry_.begin();
  EraseDueLocked(it->second.due, it->first);
  it->second.due = probeAt;
  due_.emplace(probeAt, it->first);
}

void PostDispatcher::DropOldestLocked() {
  Entry gone;
  if (!retry_.empty()) {
    gone = std::move(retry_.begin()->second);
    EraseRetryLocked(retry_.begin());
  } else {
    bytes_ -= fresh_.front().bytes;
    gone = std::move(fresh_.front());
    fresh_.pop_front();
  }
  if (gone.spooled) {
    // Not lost: its entry waits in the stream.
    known_.erase(gone.sid);
    LeaveLocked(gone.sid);
    return;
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
  TakenLocked(out);
  return true;
}

void PostDispatcher::TakenLocked(const Entry& e) {
  bytes_ -= e.bytes;
  underWayBytes_ += e.bytes;
}

bool PostDispatcher::TakeBatchLocked(Clock::time_point now, std::vector<Entry>& out, Clock::time_point& wakeAt) {
  const size_t most = options_.batch;
  if (most <= 1) {
    Entry e;
    if (!TakeLocked(e)) return false;
    out.push_back(std::move(e));
    return true;
  }
  // Whether a record may join a batch of `body` bytes so far.
  const auto joins = [&](const Entry& e, const std::string& tag, size_t body) {
    if (!e.record.Content || e.record.Content->empty() || e.record.Tag != tag) return false;
    return body + e.record.Content->size() + 1 <= kBatchBody;
  };
  const auto contentSize = [](const Entry& e) { return e.record.Content ? e.record.Content->size() : 0; };
  if (!due_.empty() && due_.begin()->first <= now) {
    // Records retried together were due together.
    auto first = retry_.find(due_.begin()->second);
    const std::string tag = first->second.record.Tag;
    size_t body = 1;
    while (out.size() < most && !due_.empty() && due_.begin()->first <= now) {
      auto it = retry_.find(due_.begin()->second);
      if (!out.empty() && !joins(it->second, tag, body)) break;
      body += contentSize(it->second) + 1;
      due_.erase(due_.begin());
      TakenLocked(it->second);
      out.push_back(std::move(it->second));
      retry_.erase(it);
      if (out.size() == 1 && (!out[0].record.Content || out[0].record.Content->empty())) break;
    }
    return true;
  }
  if (fresh_.empty()) return false;
  // The run of one tag at the front of the queue.
  const Entry& front = fresh_.front();
  const std::string tag = front.record.Tag;
  size_t n = 1, body = 1 + contentSize(front) + 1;
  bool full = !front.record.Content || front.record.Content->empty();  // goes alone
  while (!full && n < most && n < fresh_.size()) {
    if (!joins(fresh_[n], tag, body)) {
      full = true;
      break;
    }
    body += contentSize(fresh_[n]) + 1;
    ++n;
  }
  if (n == most) full = true;
  if (!full && !draining_) {
    auto until = front.queuedAt + options_.linger;
    if (now < until) {
      wakeAt = std::min(wakeAt, until);
      return false;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    TakenLocked(fresh_.front());
    out.push_back(std::move(fresh_.front()));
    fresh_.pop_front();
  }
  return true;
}

void PostDispatcher::Run(Poster& poster, std::stop_token stop) {
  // Waits this long at most when nothing is due; a new record or a stop
  // wakes the poster earlier.
  constexpr auto kLongestWait = std::chrono::seconds(60);
  std::string lines;
  for (;;) {
    std::vector<std::vector<Entry>> starts;
    bool trim = false;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop.stop_requested()) break;
      auto now = Clock::now();
      auto lingerEnds = Clock::time_point::max();
      std::vector<Entry> batch;
      while (poster.underWay < poster.slots && TakeBatchLocked(now, batch, lingerEnds)) {
        starts.push_back(std::move(batch));
        batch.clear();
        ++poster.underWay;
        ++underWay_;
      }
      if (lingerEnds != Clock::time_point::max())
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(lingerEnds - now), std::chrono::milliseconds(0),
                          wait);
      if (roomWaiters_ > 0 && bytes_ <= HoldAbove()) room_.notify_all();
      if (draining_ && QueuedLocked() == 0 && underWay_ == 0) {
        done_.notify_all();
        return;
      }
      if (!due_.empty()) {
        auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(due_.begin()->first - Clock::now());
        wait = std::clamp(untilDue, std::chrono::milliseconds(0), wait);
      }
      if (heldPeak_ >= kTrimAfterBytes && QueuedLocked() == 0 && underWay_ == 0) {
        now = Clock::now();
        if (now - lastTrim_ >= kTrimEvery) {
          trim = true;
          heldPeak_ = 0;
          lastTrim_ = now;
        } else {
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(lastTrim_ + kTrimEvery - now));
        }
      }
      poster.polling = true;
    }
    if (trim) ::malloc_trim(0);
    {
      platform::HoldLines hold(&lines);
      for (std::vector<Entry>& entries : starts) {
        platform::HttpRequest request;
        if (entries.size() == 1) {
          request = PostRequest(options_.collectorAddress, entries[0].record);
        } else {
          std::vector<const WriteLog*> records;
          records.reserve(entries.size());
          for (const Entry& e : entries) records.push_back(&e.record);
          request = PostBatchRequest(options_.collectorAddress, records);
        }
        poster.multi.Start(std::move(request), [this, &poster, stop, batch = std::move(entries)](
                                                   const platform::HttpRequest& req, platform::HttpOutcome outcome) mutable {
          Finished(poster, std::move(batch), req, outcome, stop);
        });
      }
      poster.multi.Poll(wait);
    }
    if (!lines.empty()) {
      platform::WriteLine(lines);
      lines.clear();
    }
  }
  // Posts cut short go back to the queue, unposted.
  poster.multi.CancelAll();
  std::lock_guard<std::mutex> lock(mu_);
  done_.notify_all();
}

void PostDispatcher::Finished(Poster& poster, std::vector<Entry> entries, const platform::HttpRequest& request,
                              const platform::HttpOutcome& outcome, std::stop_token stop) {
  PostResult result = PostResult::Delivered;  // a record that throws is not tried again
  try {
    if (entries.size() == 1) {
      result = PostResultOf(request, outcome);
    } else {
      std::vector<const WriteLog*> records;
      records.reserve(entries.size());
      for (const Entry& e : entries) records.push_back(&e.record);
      result = PostResultOf(request, outcome, records);
    }
  } catch (const std::exception& ex) {
    platform::Println("task failed:", ex.what());
  }
  const size_t n = entries.size();
  std::unique_lock<std::mutex> lock(mu_);
  --poster.underWay;
  --underWay_;
  for (const Entry& e : entries) underWayBytes_ -= e.bytes;
  std::vector<Poster*> wake;
  if (result == PostResult::Delivered) {
    counts_.delivered += n;
    lastDelivered_ = Clock::now();
    if (quiet_) {
      // It is back: what waits for a retry goes now, not after its back-off.
      quiet_ = false;
      RetryAllNowLocked(lastDelivered_);
      wake = WakeLocked(retry_.size());
    }
    const size_t before = toDelete_.size();
    for (const Entry& e : entries) {
      if (!e.spooled) continue;
      if (toDelete_.empty()) firstToDelete_ = lastDelivered_;
      toDelete_.emplace_back(e.sid, e.bytes);
    }
    const size_t after = toDelete_.size();
    if (after > before && (before == 0 || after >= kSpoolDeleteBatch))
      spoolWake_.notify_one();
    if (behind_ && ReadDueLocked(lastDelivered_)) spoolWake_.notify_one();
  } else if (stop.stop_requested()) {
    for (Entry& e : entries) PushLocked(std::move(e), false);  // left unposted; counted by Drain
  } else {
    counts_.failed += n;
    counts_.retried += n;
    auto now = Clock::now();
    if (now - lastDelivered_ >= kCollectorQuiet) CollectorQuietLocked();
    // The batch stays one: all of it is due at once, after the first's back-off.
    auto due = now + entries[0].backoff.Next();
    for (size_t i = 1; i < n; ++i) (void)entries[i].backoff.Next();
    for (Entry& e : entries) {
      e.due = due;
      PushLocked(std::move(e), true);
    }
    if (quiet_) ProbeLocked(now);
  }
  if (draining_) done_.notify_all();
  lock.unlock();
  for (Poster* p : wake) p->multi.Wakeup();
}

size_t PostDispatcher::Drain(Clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    draining_ = true;
    // Records waiting for a retry get their try now rather than after the
    // deadline.
    RetryAllNowLocked(Clock::now());
    for (auto& p : posters_) {
      p->polling = false;
      p->multi.Wakeup();
    }
    std::stop_token none;
    done_.wait_until(lock, none, deadline, [&] { return QueuedLocked() == 0 && underWay_ == 0; });
  }
  abort_.request_stop();
  for (auto& poster : posters_) {
    if (poster->thread.joinable()) poster->thread.join();
  }
  std::optional<uint64_t> inStream;
  if (spooling_) {
    StopSpool();
    std::vector<std::pair<StreamId, size_t>> answered;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answered.swap(toDelete_);
    }
    FlushDeletes(std::move(answered));
    auto [length, err] = spool_.redis->Command({"XLEN", spool_.key});
    if (!err) inStream = static_cast<uint64_t>(length.integer);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (unreportedDrops_ > 0) {
    lastDropLine_ = {};
    ReportDropsLocked(Clock::now());
  }
  if (unreportedSpoolDrops_ > 0) {
    lastSpoolDropLine_ = {};
    ReportSpoolDropsLocked(Clock::now());
  }
  if (!spooling_) return QueuedLocked();
  // Spooled records left unposted stay in the stream; the others are lost.
  if (!inStream) inStream = counts_.spoolEntries;
  return static_cast<size_t>(*inStream) + UnspooledQueuedLocked();
}

PostDispatcher::Counters PostDispatcher::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  Counters c = counts_;
  c.queued = QueuedLocked();
  c.bytes = bytes_;
  return c;
}

}  // namespace core
