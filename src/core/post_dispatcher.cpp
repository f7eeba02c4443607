/*
 * Joins a record queue, the posters that empty it and an optional Redis stream that keeps records
 * until their posts are answered. Records come in through Enqueue; a sender that spools goes
 * through SpoolAndSend, which gives them their stream ids before they are handed on. StartSpool
 * must come before the first such record. Drain ends the work in steps and counts what is left.
 */
#include "core/post_dispatcher.h"

#include <algorithm>
#include <optional>

namespace core {

PostDispatcher::PostDispatcher(PostDispatcherOptions options)
    : options_(std::move(options)),
      queue_(QueueOptions{options_.maxBytes, options_.holdAboveBytes, options_.batch, options_.linger}),
      spool_(queue_),
      posters_(queue_, options_.collectorAddress, options_.workers, options_.threads) {}

PostDispatcher::~PostDispatcher() {
  spool_.Stop();
  posters_.Stop();
}

void PostDispatcher::Enqueue(WriteLog record) {
  std::vector<WriteLog> one;
  one.push_back(std::move(record));
  Enqueue(std::move(one));
}

void PostDispatcher::Enqueue(std::vector<WriteLog> records) {
  if (records.empty()) return;
  if (options_.collectorAddress.empty()) {
    posters_.FailUnaddressed(records);
    return;
  }
  queue_.Push(std::move(records));
}

void PostDispatcher::StartSpool(SpoolOptions options) {
  if (Spooling() || !options.redis || options.key.empty() || options_.collectorAddress.empty()) return;
  // The queue learns of the spool first, because Start makes Spooling() true and sets the reader
  // going. The byte bound is read here, before options is moved from.
  queue_.SetSpool(&spool_, options.maxBytes);
  spool_.Start(std::move(options));
}

// The order makes the count right: the posters end before the spool's thread, and FlushAnswered
// deletes the answered entries before XLEN counts the rest.
size_t PostDispatcher::Drain(Clock::time_point deadline) {
  spool_.SetDraining();
  queue_.BeginDrain();
  queue_.WaitDrained(deadline);
  posters_.Stop();
  std::optional<uint64_t> inStream;
  if (Spooling()) {
    spool_.Stop();
    spool_.FlushAnswered();
    inStream = spool_.StreamLength();
  }
  queue_.ReportDropsNow();
  spool_.ReportDropsNow();
  if (!Spooling()) return queue_.Queued();
  // Spooled records left unposted stay in the stream; the others are lost.
  if (!inStream) inStream = spool_.counters().entries;
  return static_cast<size_t>(*inStream) + queue_.UnspooledQueued();
}

PostDispatcher::Counters PostDispatcher::counters() const {
  RecordQueue::Counters q = queue_.counters();
  PostSpool::Counters s = spool_.counters();
  Counters c;
  c.delivered = q.delivered;
  c.failed = q.failed;
  c.retried = q.retried;
  c.dropped = q.dropped;
  c.queued = q.queued;
  c.bytes = q.bytes;
  c.spooled = s.spooled;
  c.unspooled = s.unspooled;
  c.spoolDeleted = s.deleted;
  c.spoolDropped = s.dropped;
  c.spoolEntries = s.entries;
  c.spoolBytes = s.bytes;
  return c;
}

SpoolAdds::SpoolAdds(PostSpool* spool, std::span<const std::shared_ptr<WriteLog>> records) : spool_(spool) {
  if (!spool_ || records.empty()) {
    spool_ = nullptr;
    return;
  }
  records_.reserve(records.size());
  for (const auto& r : records) records_.push_back(r.get());
  ticket_ = spool_->BeginAdds();
}

void SpoolAdds::Write(platform::RedisWire& wire) const {
  if (!spool_) return;
  for (const WriteLog* record : records_) SpoolAdd(wire, spool_->key(), *record);
}

void SpoolAdds::Read(std::span<const Reply> replies) {
  if (spool_ && ticket_.open) spool_->EndAdds(ticket_, records_, replies);
}

// With five records, a round that returns 3 and a handOn that takes 2, entries four and five are
// withdrawn; the third's goes too if retried, else it stays in the stream.
size_t SpoolAndSend(PostDispatcher* posts, std::vector<std::shared_ptr<WriteLog>> records, const SendRound& round,
                    const HandOn& handOn, bool retried) {
  PostSpool* spool = posts && posts->Spooling() ? &posts->spool() : nullptr;
  size_t begun = 0;
  {
    // The block ends the ticket before anything is withdrawn or handed on, even if round did not
    // call Read.
    SpoolAdds adds(spool, records);
    begun = std::min(round(adds), records.size());
  }
  std::vector<std::shared_ptr<WriteLog>> kept;
  if (spool) {
    // Records not begun come again with the caller's retry: their entries go.
    if (begun < records.size()) spool->Withdraw(std::span(records).subspan(begun));
    // Without a spool kept stays empty, so the last Withdraw is not reached with a null spool.
    if (retried) kept.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(begun));
  }
  records.resize(begun);
  size_t taken = handOn(std::move(records));
  if (taken < kept.size()) spool->Withdraw(std::span(kept).subspan(taken));
  return taken;
}

}  // namespace core
