/*
 * Measures how fast Redis and the collector double take candle data from plain clients. Each
 * public call goes the same way: pages are split among threads by index, one connection or handle
 * per thread, and Timed sets all of them up, releases them together and joins them. Failures on
 * one thread do not stop the others; they gather in a shared Errors whose count and first text end
 * up in the RateRun. The candle count is that of the input, so a rate is to be read together with
 * its errors.
 */
#include "peer_limits.h"

#include <curl/curl.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Runs work(i) on n threads that start together once each is set up
// (setup(i) false: that thread failed to set up and does no work); the
// time runs from the common start to the last thread's end.
template <class Setup, class Work>
double Timed(int n, Setup setup, Work work) {
  // n + 1 because the timing thread waits on ready too: the clock starts only when every setup is
  // over. A thread whose setup failed still counts down, or that wait would never end.
  std::latch ready(n + 1), go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      bool ok = setup(i);
      ready.count_down();
      go.wait();
      if (ok) work(i);
    });
  }
  ready.arrive_and_wait();
  auto start = Clock::now();
  go.count_down();
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Errors {
  std::mutex mu;
  size_t count = 0;
  std::string first;
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (count++ == 0) first = what;
  }
};

size_t CandlesOf(const std::vector<PageWork>& pages) {
  size_t n = 0;
  for (const PageWork& p : pages) n += p.records.size();
  return n;
}

RateRun Store(const std::string& host, int port, const std::vector<PageWork>& pages, int connections,
              bool pipelined) {
  std::vector<redisContext*> ctx(static_cast<size_t>(connections), nullptr);
  Errors errors;
  auto setup = [&](int i) {
    redisContext* c = redisConnect(host.c_str(), port);
    if (!c || c->err) {
      errors.Note(c ? c->errstr : "redisConnect failed");
      if (c) redisFree(c);
      return false;
    }
    ctx[static_cast<size_t>(i)] = c;
    return true;
  };
  auto work = [&](int i) {
    redisContext* c = ctx[static_cast<size_t>(i)];
    // Each thread steps by the number of connections: of three, thread 1 takes pages 1, 4 and 7.
    // No page is shared, so none needs a lock.
    for (size_t p = static_cast<size_t>(i); p < pages.size(); p += static_cast<size_t>(connections)) {
      const PageWork& page = pages[p];
      // at is a byte offset into commands, while sent and read count commands. With ends 30 and
      // 75, the second command is the 45 bytes from 30. A page without commands skips the loop.
      size_t at = 0, sent = 0, read = 0;
      while (read < page.commandEnds.size()) {
        // Unpipelined: one command out, its reply in. Pipelined: the whole
        // page out, then every reply.
        size_t batchEnd = pipelined ? page.commandEnds.size() : sent + 1;
        for (; sent < batchEnd; ++sent) {
          redisAppendFormattedCommand(c, page.commands.data() + at, page.commandEnds[sent] - at);
          at = page.commandEnds[sent];
        }
        for (; read < sent; ++read) {
          void* r = nullptr;
          // Also sends what was appended. A failed read ends this connection's share, as hiredis
          // cannot use the context again, while an error reply below is only noted.
          if (redisGetReply(c, &r) != REDIS_OK) {
            errors.Note(c->errstr);
            return;
          }
          auto* reply = static_cast<redisReply*>(r);
          if (reply->type == REDIS_REPLY_ERROR) errors.Note(reply->str);
          freeReplyObject(reply);
        }
      }
    }
  };
  RateRun run;
  run.seconds = Timed(connections, setup, work);
  run.candles = CandlesOf(pages);
  run.errors = errors.count;
  run.firstError = errors.first;
  for (redisContext* c : ctx)
    if (c) redisFree(c);
  return run;
}

// libcurl takes any count but the full one as a failed write, and would print the body to stdout
// without a callback.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

RateRun StoreUnpipelined(const std::string& host, int port, const std::vector<PageWork>& pages, int connections) {
  return Store(host, port, pages, connections, false);
}

RateRun StorePipelined(const std::string& host, int port, const std::vector<PageWork>& pages, int connections) {
  return Store(host, port, pages, connections, true);
}

RateRun PostKeepAlive(const std::string& address, const std::vector<PageWork>& pages, int threads) {
  const std::string url = "http://" + address + "/brisol.log.candle." + kBar;
  std::vector<CURL*> handles(static_cast<size_t>(threads), nullptr);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty value makes libcurl leave out its own Expect header, so a larger post does not wait
  // for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  Errors errors;
  auto setup = [&](int i) {
    CURL* h = curl_easy_init();
    if (!h) {
      errors.Note("curl_easy_init failed");
      return false;
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps the pointer, not a copy, so the one list serves all handles and is freed only
    // after they are cleaned up.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    handles[static_cast<size_t>(i)] = h;
    return true;
  };
  auto work = [&](int i) {
    CURL* h = handles[static_cast<size_t>(i)];
    for (size_t p = static_cast<size_t>(i); p < pages.size(); p += static_cast<size_t>(threads)) {
      for (const std::string& record : pages[p].records) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, record.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(record.size()));
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) errors.Note(curl_easy_strerror(rc));
        else if (status != 201) errors.Note("HTTP " + std::to_string(status));
      }
    }
  };
  RateRun run;
  run.seconds = Timed(threads, setup, work);
  run.candles = CandlesOf(pages);
  run.errors = errors.count;
  run.firstError = errors.first;
  for (CURL* h : handles)
    if (h) curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return run;
}

}  // namespace bench
