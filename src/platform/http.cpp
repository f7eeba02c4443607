// The HTTP client in one file: the easy-handle pool and the multi driver
// share the handle set-up (TLS, time limits, keep-alive) and the reading of
// a transfer's outcome.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>

#include "platform/ascii.h"
#include "platform/text.h"

namespace platform {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Idle easy handles keep their connections open for the next request.
class HandlePool {
 public:
  // Above the requests made at once with the default limits (16 fetches,
  // 3 polls; posts keep handles of their own), so every connection is kept
  // for its next request.
  static constexpr size_t kMaxIdle = 64;

  EasyHandle Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }
  void Give(EasyHandle h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<EasyHandle> idle_;
};

HandlePool& Pool() {
  static HandlePool pool;
  return pool;
}

// A handle borrowed for one request; it goes back whatever way the request ends.
class Lease {
 public:
  Lease() : h_(Pool().Take()) {}
  ~Lease() {
    if (h_) Pool().Give(std::move(h_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return h_.get(); }

 private:
  EasyHandle h_;
};

struct Collect {
  HttpResponse response;
  bool headersDone = false;
  bool sawStatus = false;
  std::chrono::steady_clock::time_point headersAt{};
};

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
    if (c->sawStatus) {
      c->headersDone = true;
      c->headersAt = std::chrono::steady_clock::now();
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      c->response.headers[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
    }
  }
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

std::string MethodWord(const std::string& method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + ascii::ToLower(std::string_view(method).substr(1));
}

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

void HttpGlobalInit() {
  // With CURLOPT_NOSIGNAL libcurl no longer keeps SIGPIPE away, and hiredis
  // writes with plain write(): a peer that closes would end the process.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::string PercentEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::Upper(c) : ascii::Lower(c);
    upper = c == '-';
  }
  return out;
}

Error ValidateUrl(std::string_view url) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f)
      return Error(ErrorKind::Invalid, "parse \"" + std::string(url) + "\": net/url: invalid control character in URL");
    if (c == '%' && (i + 2 >= url.size() || !hex(url[i + 1]) || !hex(url[i + 2])))
      return Error(ErrorKind::Invalid, "parse \"" + std::string(url) + "\": invalid URL escape \"" +
                   std::string(url.substr(i, std::min<size_t>(3, url.size() - i))) + "\"");
  }
  // An authority that cannot be read (a port that is no number, a broken
  // IPv6 literal, a host with blanks) does not parse either. Without a
  // scheme, or without a host, the URL parses and the send fails instead.
  if (url.find("://") != std::string_view::npos) {
    UrlHandle u(curl_url());
    if (!u) return {};
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK && rc != CURLUE_NO_HOST)
      return Error(ErrorKind::Invalid, "parse \"" + std::string(url) + "\": " + curl_url_strerror(rc));
  }
  return {};
}

namespace {

// What one transfer needs while it runs; it stays put until the end.
struct Transfer {
  const HttpRequest* req = nullptr;
  std::string prefix;  // "Post \"url\": ", for errors
  Collect collect;
  HeaderList headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

std::string ErrorPrefix(const HttpRequest& req) { return MethodWord(req.method) + " \"" + req.url + "\": "; }

// Why the request must not go, or nothing.
Error Refusal(const HttpRequest& req, const std::string& prefix) {
  // Far beyond any real request and below what libcurl can send; refused
  // here so the caller sees a request that can never go, not a transient
  // failure.
  constexpr size_t kMaxUrlBytes = 64 * 1024;
  if (req.url.size() > kMaxUrlBytes)
    return Error(ErrorKind::Invalid, prefix + "URL too long (" + std::to_string(req.url.size()) + " bytes)");
  if (Error e = ValidateUrl(req.url)) return Error(ErrorKind::Invalid, MethodWord(req.method) + " " + e.message());
  size_t sep = req.url.find("://");
  std::string scheme = ascii::ToLower(sep == std::string::npos ? "" : req.url.substr(0, sep));
  if (scheme != "http" && scheme != "https")
    return Error(ErrorKind::Invalid, prefix + "unsupported protocol scheme \"" + scheme + "\"");
  // A value with a line break would smuggle in further headers.
  for (const auto& [k, v] : req.headers) {
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error(ErrorKind::Invalid, prefix + "invalid header field value for \"" + k + "\"");
  }
  return {};
}

void Configure(CURL* h, Transfer& t) {
  const HttpRequest& req = *t.req;
  curl_easy_reset(h);
  auto addHeader = [&t](const std::string& line) {
    // The head stays the same once there is one; on failure the list is untouched.
    curl_slist* head = curl_slist_append(t.headers.get(), line.c_str());
    if (!t.headers) t.headers.reset(head);
  };
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  addHeader("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "okx-collector/1.0");
  long timeoutMs = req.timeout.count() > 0 ? static_cast<long>(req.timeout.count()) : 30000L;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.collect);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.collect);
  if (!req.caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caBundle.c_str());
  if (req.cancel.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req.cancel);
  }
  if (req.method == "GET" && !req.hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") curl_easy_setopt(h, CURLOPT_POST, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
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

  std::string why = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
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

}  // namespace

HttpOutcome Perform(const HttpRequest& req) {
  Transfer t;
  t.req = &req;
  t.prefix = ErrorPrefix(req);
  if (Error e = Refusal(req, t.prefix)) {
    HttpOutcome out;
    out.sendError = std::move(e);
    return out;
  }
  Lease lease;
  CURL* h = lease.get();
  if (h == nullptr) {
    HttpOutcome out;
    out.sendError = Error(ErrorKind::Other, t.prefix + "cannot make an HTTP handle");
    return out;
  }
  Configure(h, t);
  CURLcode rc = curl_easy_perform(h);
  return Conclude(h, rc, t);
}

struct HttpMulti::Impl {
  struct Running {
    HttpRequest req;
    Transfer transfer;
    EasyHandle handle;
    Done done;
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };

  // Removes every transfer from the multi handle and hands them over.
  std::vector<std::unique_ptr<Running>> TakeAll() {
    std::vector<std::unique_ptr<Running>> all;
    for (auto& [h, r] : running) {
      curl_multi_remove_handle(multi.get(), h);
      all.push_back(std::move(r));
    }
    running.clear();
    return all;
  }

  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  std::map<CURL*, std::unique_ptr<Running>> running;
  // Handles between transfers; the connections stay in the multi handle's cache.
  std::vector<EasyHandle> spare;
};

HttpMulti::HttpMulti() : impl_(std::make_unique<Impl>()) {}

HttpMulti::~HttpMulti() {
  impl_->TakeAll();
  impl_->spare.clear();
}

void HttpMulti::Start(HttpRequest request, Done done) {
  auto r = std::make_unique<Impl::Running>();
  r->req = std::move(request);
  r->done = std::move(done);
  r->transfer.req = &r->req;
  r->transfer.prefix = ErrorPrefix(r->req);
  HttpOutcome refused;
  refused.sendError = Refusal(r->req, r->transfer.prefix);
  if (!refused.sendError) {
    if (!impl_->spare.empty()) {
      r->handle = std::move(impl_->spare.back());
      impl_->spare.pop_back();
    } else {
      r->handle.reset(curl_easy_init());
    }
    if (!r->handle || !impl_->multi)
      refused.sendError = Error(ErrorKind::Other, r->transfer.prefix + "cannot make an HTTP handle");
  }
  if (!refused.sendError) {
    CURL* h = r->handle.get();
    Configure(h, r->transfer);
    if (curl_multi_add_handle(impl_->multi.get(), h) == CURLM_OK) {
      impl_->running.emplace(h, std::move(r));
      return;
    }
    refused.sendError = Error(ErrorKind::Other, r->transfer.prefix + "cannot start the transfer");
    impl_->spare.push_back(std::move(r->handle));
  }
  r->done(r->req, std::move(refused));
}

void HttpMulti::Poll(std::chrono::milliseconds wait) {
  CURLM* m = impl_->multi.get();
  if (m == nullptr) return;
  int active = 0;
  curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())), nullptr);
  curl_multi_perform(m, &active);
  // Finished transfers leave the map before any callback runs: a callback
  // may start the next request.
  std::vector<std::pair<std::unique_ptr<Impl::Running>, HttpOutcome>> ended;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = impl_->running.find(h);
    if (it == impl_->running.end()) continue;
    curl_multi_remove_handle(m, h);
    std::unique_ptr<Impl::Running> r = std::move(it->second);
    impl_->running.erase(it);
    HttpOutcome outcome = Conclude(h, rc, r->transfer);
    impl_->spare.push_back(std::move(r->handle));
    ended.emplace_back(std::move(r), std::move(outcome));
  }
  for (auto& [r, outcome] : ended) r->done(r->req, std::move(outcome));
}

void HttpMulti::Wakeup() {
  if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
}

void HttpMulti::CancelAll() {
  for (auto& r : impl_->TakeAll()) {
    CURL* h = r->handle.get();
    HttpOutcome outcome = Conclude(h, CURLE_ABORTED_BY_CALLBACK, r->transfer);
    outcome.response.reset();
    outcome.readError = {};
    outcome.sendError = Error(ErrorKind::Cancelled, r->transfer.prefix + "cancelled");
    impl_->spare.push_back(std::move(r->handle));
    r->done(r->req, std::move(outcome));
  }
}

std::string ResponseText(const HttpResponse& r) {
  std::string out = "&{" + r.statusText + " " + std::to_string(r.status) + " " + r.proto + " ";
  AppendText(out, r.headers);
  out += "}";
  return out;
}

}  // namespace platform
