#pragma once
// What the easy-handle pool and the multi driver share: the handle set-up
// (TLS, time limits, keep-alive), the refusals made before anything is sent,
// and the reading of a transfer's outcome. Internal to the HTTP client.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http.h"

namespace platform::http_detail {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct Collect {
  HttpResponse response;
  bool headersDone = false;
  bool sawStatus = false;
  std::chrono::steady_clock::time_point headersAt{};
};

// What one transfer needs while it runs; it stays put until the end.
struct Transfer {
  const HttpRequest* req = nullptr;
  std::string prefix;  // "Post \"url\": ", for errors
  Collect collect;
  HeaderList headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

std::string ErrorPrefix(const HttpRequest& req);
// Why the request must not go, or nothing.
Error Refusal(const HttpRequest& req, const std::string& prefix);
// Resets the handle and sets it up for the transfer.
void Configure(CURL* h, Transfer& t);
// The transfer's outcome; afterwards nothing in the handle points into t.
HttpOutcome Conclude(CURL* h, CURLcode rc, Transfer& t);

}  // namespace platform::http_detail
