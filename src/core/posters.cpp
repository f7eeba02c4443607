/*
 * Shares the allowed number of concurrent posts among a few threads and runs each thread's loop:
 * take a turn from the queue, start its posts, poll until something ends or wakes it, then write
 * the gathered lines. A finished post reports through the handler given at its start, which hands
 * the entries and their result back to the queue. One stop source, abort_, ends the threads early;
 * a thread also returns when the queue says it is drained.
 */
#include "core/posters.h"

#include <malloc.h>

#include <algorithm>
#include <exception>

#include "platform/task.h"
#include "platform/text.h"

namespace core {

Posters::Posters(RecordQueue& queue, std::string collectorAddress, size_t workers, size_t threads)
    : queue_(queue), address_(std::move(collectorAddress)) {
  size_t slots = std::max<size_t>(workers, 1);
  threads = std::clamp<size_t>(threads, 1, slots);
  for (size_t i = 0; i < threads; ++i) {
    auto poster = std::make_unique<Poster>();
    // The remainder goes to the first threads: 10 workers on 4 threads give 3, 3, 2 and 2 slots.
    poster->taker.slots = slots / threads + (i < slots % threads ? 1 : 0);
    poster->taker.wake = [p = poster.get()] { p->multi.Wakeup(); };
    queue_.AddTaker(&poster->taker);
    posters_.push_back(std::move(poster));
  }
  // Made after posters_ is filled and before any thread runs, because the callback walks that
  // vector on whichever thread requests the stop.
  wakeOnAbort_.emplace(abort_.get_token(), WakeAll{&posters_});
  for (auto& poster : posters_) {
    auto thread = platform::StartThread("post", "post worker start failed:",
                                        [this, p = poster.get()](std::stop_token) { Run(*p, abort_.get_token()); });
    if (thread) poster->thread = std::move(*thread);
  }
}

void Posters::Stop() {
  // Runs WakeAll before it returns, so threads waiting in Poll are woken before the joins. A
  // second call finds nothing to join.
  abort_.request_stop();
  for (auto& poster : posters_) {
    if (poster->thread.joinable()) poster->thread.join();
  }
}

void Posters::FailUnaddressed(const std::vector<WriteLog>& records) {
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
  queue_.CountFailed(records.size());
}

void Posters::Run(Poster& poster, std::stop_token stop) {
  std::string lines;
  for (;;) {
    RecordQueue::Turn turn = queue_.Take(poster.taker, stop);
    if (turn.end == RecordQueue::Turn::End::Drained) return;
    if (turn.end == RecordQueue::Turn::End::Stopped) break;
    // Take only sets the flag; trimming here, without the queue's lock, does not hold up the other
    // threads.
    if (turn.trim) ::malloc_trim(0);
    {
      platform::HoldLines hold(&lines);
      for (std::vector<QueueEntry>& entries : turn.starts) Start(poster, std::move(entries), stop);
      poster.multi.Poll(turn.wait);
    }
    if (!lines.empty()) {
      platform::WriteLine(lines);
      lines.clear();
    }
  }
  // Posts cut short go back to the queue, unposted.
  poster.multi.CancelAll();
  queue_.TakerStopped();
}

void Posters::Start(Poster& poster, std::vector<QueueEntry> entries, std::stop_token stop) {
  platform::HttpRequest request;
  if (entries.size() == 1) {
    request = PostRequest(address_, entries[0].record);
  } else {
    std::vector<const WriteLog*> records;
    records.reserve(entries.size());
    for (const QueueEntry& e : entries) records.push_back(&e.record);
    request = PostBatchRequest(address_, records);
  }
  // The handler owns the entries until the post ends and then moves them out, so it can serve only
  // one call.
  poster.multi.Start(std::move(request), [this, &poster, stop, batch = std::move(entries)](
                                             const platform::HttpRequest& req, platform::HttpOutcome outcome) mutable {
    Finished(poster, std::move(batch), req, outcome, stop);
  });
}

void Posters::Finished(Poster& poster, std::vector<QueueEntry> entries, const platform::HttpRequest& request,
                       const platform::HttpOutcome& outcome, std::stop_token stop) {
  PostResult result = PostResult::Delivered;  // a record that throws is not tried again
  try {
    if (entries.size() == 1) {
      result = PostResultOf(request, outcome);
    } else {
      std::vector<const WriteLog*> records;
      records.reserve(entries.size());
      for (const QueueEntry& e : entries) records.push_back(&e.record);
      result = PostResultOf(request, outcome, records);
    }
  } catch (const std::exception& ex) {
    platform::Println("task failed:", ex.what());
  }
  // Outside the try, so a post that threw still gives its slot back; without this call underWay
  // would stay too high and a drain would wait until its deadline.
  queue_.Ended(poster.taker, std::move(entries), result, stop.stop_requested());
}

}  // namespace core
