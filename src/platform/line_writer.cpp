#include "platform/line_writer.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

// Writes all of data unless the descriptor fails for good.
void WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking output (inherited that way): wait until it drains.
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

}  // namespace

LineWriter::LineWriter(int fd, size_t bound) : fd_(fd), bound_(bound) {
  // Stop signals are for the threads that watch for them, never this one.
  sigset_t all, old;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    direct_ = true;  // still correct, only slower
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LineWriter::~LineWriter() { Close(); }

void LineWriter::Write(std::string_view text) {
  if (text.empty()) return;
  std::unique_lock<std::mutex> lock(mu_);
  space_.wait(lock, [&] { return direct_ || pending_.empty() || pending_.size() + text.size() <= bound_; });
  if (direct_) {
    WriteAll(fd_, text);  // under the lock: whole and in order
    return;
  }
  bool wasEmpty = pending_.empty();
  pending_.append(text);
  queuedBytes_ += text.size();
  lock.unlock();
  if (wasEmpty) wake_.notify_one();  // otherwise the thread looks again after its write
}

void LineWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t target = queuedBytes_;
  written_.wait(lock, [&] { return direct_ || writtenBytes_ >= target; });
}

bool LineWriter::FlushFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t target = queuedBytes_;
  return written_.wait_for(lock, timeout, [&] { return direct_ || writtenBytes_ >= target; });
}

void LineWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void LineWriter::Run() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !pending_.empty() || closing_; });
    if (pending_.empty()) break;
    batch.swap(pending_);
    uint64_t end = queuedBytes_;
    lock.unlock();
    space_.notify_all();
    WriteAll(fd_, batch);
    batch.clear();
    if (batch.capacity() > 2 * bound_) batch.shrink_to_fit();  // one oversized text is not kept
    lock.lock();
    writtenBytes_ = end;
    written_.notify_all();
  }
  direct_ = true;
  lock.unlock();
  space_.notify_all();
  written_.notify_all();
}

}  // namespace platform
