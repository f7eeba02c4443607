#pragma once
// HTTP over libcurl. Easy handles are pooled and each is used by one thread
// at a time, so connections are reused without sharing a connection cache.
// HttpMulti runs many requests at once on one thread, for callers that keep
// several in flight without a thread each.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  bool hasBody = false;
  std::chrono::milliseconds timeout{30000};  // overall limit; never 0
  std::string caBundle;  // PEM file of trusted roots; empty: the system's
  std::stop_token cancel;  // a stop asked here ends the transfer early
};

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "201 Created"
  std::string proto;       // "HTTP/1.1"
  std::map<std::string, std::vector<std::string>> headers;  // canonical names
  std::string body;
};

struct HttpOutcome {
  // Present once the status and headers have arrived.
  std::optional<HttpResponse> response;
  Error sendError;  // nothing usable came back
  Error readError;  // the headers came, the body did not arrive whole
  std::chrono::steady_clock::time_point headersAt{};
};

// Must run once in main before any thread starts; also ignores SIGPIPE.
void HttpGlobalInit();

// Rejects what would not parse as a URL (control characters, broken
// escapes), in the words of the error.
Error ValidateUrl(std::string_view url);

HttpOutcome Perform(const HttpRequest& request);

// Requests under way together, driven by the thread that calls Poll. Every
// request ends in exactly one call of its callback, on that thread: when it
// is done, or with a Cancelled send error from CancelAll.
class HttpMulti {
 public:
  using Done = std::function<void(const HttpRequest&, HttpOutcome)>;
  HttpMulti();
  ~HttpMulti();  // cancels what is under way without calling back
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // A request that cannot be sent is called back at once. The request's
  // cancel token is not watched: CancelAll ends transfers.
  void Start(HttpRequest request, Done done);
  // Waits up to `wait` for activity or a Wakeup, then calls back what ended.
  void Poll(std::chrono::milliseconds wait);
  void Wakeup();  // from any thread: ends the wait of Poll early
  void CancelAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every byte outside letters, digits and - . _ ~ as %XX, so a value can
// never change the path or query it is put into.
std::string PercentEncode(std::string_view text);

// Header name in canonical form: first letter and each after '-' upper case.
std::string CanonicalHeaderKey(std::string_view name);

// The response in a text form that shows status and headers.
std::string ResponseText(const HttpResponse& r);

}  // namespace platform
