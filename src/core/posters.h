#pragma once
// The threads that post the queue's records to the collector: a few of
// them, each driving its share of `workers` posts under way through its
// own HTTP multi handle, so their connections to the collector stay alive
// between posts. The lines of the posts that end together are written in
// one write.
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/record_queue.h"
#include "core/write_log.h"
#include "platform/http.h"

namespace core {

class Posters {
 public:
  Posters(RecordQueue& queue, std::string collectorAddress, size_t workers, size_t threads);
  ~Posters() { Stop(); }  // at once: what is queued stays unposted
  Posters(const Posters&) = delete;
  Posters& operator=(const Posters&) = delete;

  // Cuts posts under way short (back to the queue) and ends the threads.
  void Stop();

  // Without a collector address each post fails at once, with its lines,
  // and is not tried again (no later try could reach one).
  void FailUnaddressed(const std::vector<WriteLog>& records);

 private:
  // One posting thread and the posts it has under way.
  struct Poster {
    platform::HttpMulti multi;  // used by its thread only, but for Wakeup
    QueueTaker taker;
    std::jthread thread;
  };
  struct WakeAll {
    std::vector<std::unique_ptr<Poster>>* posters;
    void operator()() const {
      for (auto& p : *posters) p->multi.Wakeup();
    }
  };

  void Run(Poster& poster, std::stop_token stop);
  void Start(Poster& poster, std::vector<QueueEntry> entries, std::stop_token stop);
  void Finished(Poster& poster, std::vector<QueueEntry> entries, const platform::HttpRequest& request,
                const platform::HttpOutcome& outcome, std::stop_token stop);

  RecordQueue& queue_;
  const std::string address_;
  std::stop_source abort_;  // cuts posts under way short
  std::vector<std::unique_ptr<Poster>> posters_;
  std::optional<std::stop_callback<WakeAll>> wakeOnAbort_;
};

}  // namespace core
