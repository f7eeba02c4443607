#pragma once
// A bounded hand-off of finished text to one writing thread, so that callers
// on several threads do not queue behind one another's system calls.
//
// Policy:
// - Bound: up to `bound` bytes wait to be written. A text larger than the
//   bound is taken when nothing else waits. While the thread writes one
//   batch the next one fills, so at most about twice the bound is held.
// - Full: the caller waits until the thread has taken what waits. Nothing
//   is ever dropped: the lines are what the operator reads.
// - Order: one caller's texts go out in the order handed in; a text is
//   never split by another's (a short write is completed before anything
//   else is written).
// - Batching: the thread takes everything waiting at once and writes it
//   with as few write(2) calls as the descriptor accepts.
// - Errors: EINTR is retried, EAGAIN waits until the descriptor is
//   writable; any other error loses that batch, as a line written to a
//   closed output always was.
// - Close: what waits is written, the thread ends, and later texts are
//   written at once by their caller, still whole and in order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

class LineWriter {
 public:
  LineWriter(int fd, size_t bound);
  ~LineWriter();  // closes
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Write(std::string_view text);
  // Returns once every text handed in before the call has been written.
  void Flush();
  // The same with a time limit; false if some text still waited.
  bool FlushFor(std::chrono::milliseconds timeout);
  void Close();

 private:
  void Run();

  const int fd_;
  const size_t bound_;
  std::mutex mu_;
  std::condition_variable wake_;     // text waits, or close was asked
  std::condition_variable space_;    // the thread took the waiting text
  std::condition_variable written_;  // a batch is out
  std::string pending_;
  uint64_t queuedBytes_ = 0;   // handed in so far
  uint64_t writtenBytes_ = 0;  // written (or lost to an error) so far
  bool closing_ = false;
  bool direct_ = false;  // no thread: callers write themselves
  std::thread thread_;
};

}  // namespace platform
