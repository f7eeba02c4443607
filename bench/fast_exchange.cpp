/*
 * Serves prepared candle pages and records how the requests came. Load renders each job's whole
 * response into a map and swaps it in; Handle notes the arrival, lets Check compare the query with
 * the job and copies the stored response or writes an error. The pages, counts and arrival times
 * are shared with the server's connection threads and guarded by mu_, which is held for short
 * steps only.
 */
#include "fast_exchange.h"

#include <algorithm>
#include <charconv>

namespace bench {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a broken escape.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both digits must be there: for "%2" the size is 2 and i + 2 is 2, so it is refused.
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

std::string ErrorBody(const std::string& msg) { return R"({"code":"51000","msg":")" + msg + R"(","data":[]})"; }

}  // namespace

// pages_ starts as an empty map, not a null pointer, because the server can take requests before
// the first Load and Check looks into the map without a test.
FastExchange::FastExchange()
    : pages_(std::make_shared<const std::unordered_map<std::string, Page>>()),
      server_([this](const HttpRequestView& req, std::string& out) { Handle(req, out); }) {}

std::string FastExchange::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void FastExchange::Load(const std::vector<BenchJob>& jobs) {
  // The new map is built without the lock, which is taken only for the swap. If two jobs share an
  // instId, the later one wins.
  auto pages = std::make_shared<std::unordered_map<std::string, Page>>();
  pages->reserve(jobs.size());
  for (const BenchJob& job : jobs) {
    Page page{job.after, {}};
    HttpServer::Respond(page.response, 200, "OK", "application/json", PageBody(job));
    (*pages)[job.instId] = std::move(page);
  }
  std::lock_guard<std::mutex> lock(mu_);
  pages_ = std::move(pages);
}

FastExchange::Counts FastExchange::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  Counts c = counts_;
  // The connection count belongs to the server and is filled in on the copy, which is why Reset
  // doesn't clear it.
  c.connections = server_.accepted();
  return c;
}

void FastExchange::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  counts_ = {};
  arrivals_.clear();
}

// Slides a window over the sorted times and keeps the largest number inside it. The window is half
// open: with 1000 ms and arrivals at 0, 400 and 1000, the last pushes out the first, as their
// distance is not below 1000, and the result is 2. No arrivals give 0.
size_t FastExchange::MaxArrivalsWithin(std::chrono::milliseconds window) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::chrono::steady_clock::time_point> at = arrivals_;
  std::sort(at.begin(), at.end());
  size_t most = 0;
  for (size_t first = 0, last = 0; last < at.size(); ++last) {
    while (at[last] - at[first] >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

const std::string* FastExchange::Check(std::string_view target, std::string& reason) const {
  std::shared_ptr<const std::unordered_map<std::string, Page>> pages;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Holding a share of the map lets the lookup go on without the lock.
    pages = pages_;
  }
  size_t q = target.find('?');
  // Without a '?' q is npos, and substr then yields the whole target as the path.
  if (target.substr(0, q) != kCandlesPath) {
    reason = "not found";
    return nullptr;
  }
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string instId, bar, limit, after;
  bool seen[4] = {};
  std::string value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A piece with no '=' is refused like a broken escape. Only the value is decoded; the name
    // must match as written.
    if (eq == std::string_view::npos || !PercentDecode(pair.substr(eq + 1), value)) {
      reason = "bad parameter " + std::string(name);
      return nullptr;
    }
    static constexpr std::string_view kNames[] = {"instId", "bar", "limit", "after"};
    std::string* slots[] = {&instId, &bar, &limit, &after};
    size_t i = 0;
    while (i < 4 && kNames[i] != name) ++i;
    // i == 4 means that no name matched. A repeat is refused even if it carries the same value.
    if (i == 4 || seen[i]) {
      reason = (i == 4 ? "unexpected parameter " : "repeated parameter ") + std::string(name);
      return nullptr;
    }
    seen[i] = true;
    *slots[i] = value;
  }
  // Parameters that were left out are still empty strings here, so a missing bar, limit or after
  // fails its comparison below and needs no check of its own.
  auto page = pages->find(instId);
  if (!seen[0] || page == pages->end()) {
    reason = "unknown instId " + instId;
    return nullptr;
  }
  if (bar != kBar) {
    reason = "bad parameter bar=" + bar;
    return nullptr;
  }
  if (limit != std::to_string(kRowsPerPage)) {
    reason = "bad parameter limit=" + limit;
    return nullptr;
  }
  // The comparison is by text, so a number with a leading zero is refused even though its value is
  // the same.
  if (after != std::to_string(page->second.after)) {
    reason = "bad parameter after=" + after + " for " + instId;
    return nullptr;
  }
  // The pages outlive this request: Load runs only with no fetch under way.
  return &page->second.response;
}

void FastExchange::Handle(const HttpRequestView& req, std::string& out) {
  size_t q = req.target.find('?');
  std::string_view path = req.target.substr(0, q);
  if (path == "/api/v5/public/time" || path == "/api/v5/market/tickers") {
    std::string body = path == "/api/v5/market/tickers"
                           ? std::string(R"({"code":"0","msg":"","data":[]})")
                           : R"({"code":"0","msg":"","data":[{"ts":")" +
                                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count()) +
                                 R"("}]})";
    HttpServer::Respond(out, 200, "OK", "application/json", body);
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.other;
    return;
  }
  // Recorded before the check, so rejected candle requests count as arrivals too. The lock must
  // end with this block: Check takes mu_ itself, and a std::mutex can't be locked twice by one
  // thread.
  if (path == kCandlesPath) {
    std::lock_guard<std::mutex> lock(mu_);
    arrivals_.push_back(std::chrono::steady_clock::now());
  }
  std::string reason;
  const std::string* answer = req.method == "GET" ? Check(req.target, reason) : nullptr;
  if (req.method != "GET") reason = "method not allowed";
  if (answer) {
    out = *answer;
  } else {
    HttpServer::Respond(out, path == kCandlesPath ? 400 : 404, path == kCandlesPath ? "Bad Request" : "Not Found",
                        "application/json", ErrorBody(reason));
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (answer) {
    ++counts_.served;
  } else if (counts_.rejected++ == 0) {
    counts_.firstReject = std::string(req.method) + " " + std::string(req.target) + ": " + reason;
  }
}

}  // namespace bench
