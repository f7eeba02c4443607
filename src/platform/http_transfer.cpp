/*
 * Carries one request through an easy handle, for the pooled and the multi client alike. Refusal
 * turns away requests that must not be sent, Configure points the handle at the Transfer, and
 * libcurl then feeds OnHeader and OnBody, which fill its Collect. Conclude detaches the handle and
 * turns the result code and the collected state into an HttpOutcome. The Transfer and its request
 * must stay in place from Configure to Conclude, because the handle holds raw pointers into both.
 */
#include "platform/http_transfer.h"

#include "platform/ascii.h"

namespace platform::http_detail {

namespace {

// libcurl calls this once per header line, status and blank lines included. "HTTP/1.1 201 Created"
// gives proto "HTTP/1.1" and statusText "201 Created".
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 1xx answer) starts a fresh header block.
    c->response.headers.clear();
    c->sawStatus = true;
    c->headersDone = false;
    size_t sp = line.find(' ');
    c->response.proto = std::string(line.substr(0, sp));
    c->response.statusText = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    if (c->response.proto == "HTTP/2") c->response.proto = "HTTP/2.0";
  } else if (line.empty()) {
    // The blank line closes a block. After a 1xx answer this is provisional: the next status line
    // clears headersDone, and headersAt is then taken anew.
    if (c->sawStatus) {
      c->headersDone = true;
      c->headersAt = std::chrono::steady_clock::now();
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // Repeated headers collect under one key in order of arrival, whatever their case:
      // "set-cookie" and "Set-Cookie" both land in "Set-Cookie".
      c->response.headers[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
    }
  }
  // Any other count would make libcurl fail the transfer with a write error.
  return size * n;
}

// Non-zero aborts the transfer (CURLE_ABORTED_BY_CALLBACK).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Collect*>(user)->response.body.append(data, size * n);
  return size * n;
}

// "POST" becomes "Post" for error texts. The empty check matters because substr(1) on an empty
// view throws.
std::string MethodWord(const std::string& method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + ascii::ToLower(std::string_view(method).substr(1));
}

// Sorts result codes for callers that act on the kind. A body that ends short counts as a broken
// connection; codes not listed become Protocol.
ErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return ErrorKind::Connection;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::Invalid;
    default: return ErrorKind::Protocol;
  }
}

}  // namespace

std::string ErrorPrefix(const HttpRequest& req) { return MethodWord(req.method) + " \"" + req.url + "\": "; }

// Why the request must not go, or nothing.
Error Refusal(const HttpRequest& req, const std::string& prefix) {
  // Far beyond any real request and below what libcurl can send; refused
  // here so the caller sees a request that can never go, not a transient
  // failure.
  constexpr size_t kMaxUrlBytes = 64 * 1024;
  if (req.url.size() > kMaxUrlBytes)
    return Error(ErrorKind::Invalid, prefix + "URL too long (" + std::to_string(req.url.size()) + " bytes)");
  // The message from ValidateUrl already quotes the URL, so only the method word goes before it,
  // not the whole prefix.
  if (Error e = ValidateUrl(req.url)) return Error(ErrorKind::Invalid, MethodWord(req.method) + " " + e.message());
  size_t sep = req.url.find("://");
  std::string scheme = ascii::ToLower(sep == std::string::npos ? "" : req.url.substr(0, sep));
  if (scheme != "http" && scheme != "https")
    return Error(ErrorKind::Invalid, prefix + "unsupported protocol scheme \"" + scheme + "\"");
  // A value with a line break would smuggle in further headers.
  for (const auto& [k, v] : req.headers) {
    // The explicit length 3 keeps the NUL in the search set. Headers reach libcurl as C strings,
    // where a NUL would cut the value short.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error(ErrorKind::Invalid, prefix + "invalid header field value for \"" + k + "\"");
  }
  return {};
}

void Configure(CURL* h, Transfer& t) {
  const HttpRequest& req = *t.req;
  // Drops the options of the previous request but keeps the handle's live connections.
  curl_easy_reset(h);
  auto addHeader = [&t](const std::string& line) {
    // The head stays the same once there is one; on failure the list is untouched.
    curl_slist* head = curl_slist_append(t.headers.get(), line.c_str());
    if (!t.headers) t.headers.reset(head);
  };
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  // A name with nothing after the colon removes the header, so libcurl does not send "Expect:
  // 100-continue" and hold back a larger body for the answer.
  addHeader("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed to the caller as the response, with its 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "okx-collector/1.0");
  // libcurl takes 0 as no limit at all, so zero or a negative value becomes 30000 ms.
  long timeoutMs = req.timeout.count() > 0 ? static_cast<long>(req.timeout.count()) : 30000L;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.collect);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.collect);
  if (!req.caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caBundle.c_str());
  // A default token can never be stopped, so such requests go without the progress callback, which
  // libcurl calls only while NOPROGRESS is 0.
  if (req.cancel.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req.cancel);
  }
  if (req.method == "GET" && !req.hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // CUSTOMREQUEST replaces just the method word; POSTFIELDS below makes it a request with a
    // body, even an empty one.
    if (req.method == "POST") curl_easy_setopt(h, CURLOPT_POST, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // With the size given, a body containing NUL bytes is sent whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl keeps this pointer and makes no copy, so the body must not change or go away during
    // the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  }
}

HttpOutcome Conclude(CURL* h, CURLcode rc, Transfer& t) {
  HttpOutcome out;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives the transfer; nothing may point into it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);

  // The buffer holds the more specific text when libcurl wrote one; otherwise the general text for
  // the code is used.
  std::string why = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
  // A finished header block decides between the two errors: a timeout halfway through the body
  // yields a response with the partial body plus readError, while one before the headers yields
  // sendError alone.
  if (t.collect.headersDone) {
    t.collect.response.status = status;
    out.headersAt = t.collect.headersAt;
    out.response = std::move(t.collect.response);
    if (rc != CURLE_OK) out.readError = Error(KindOf(rc), t.prefix + why);
  } else if (rc != CURLE_OK) {
    out.sendError = Error(KindOf(rc), t.prefix + why);
  } else {
    out.sendError = Error(ErrorKind::Protocol, t.prefix + "no response");
  }
  return out;
}

}  // namespace platform::http_detail
