// The easy-handle pool and the one-at-a-time Perform, and the text helpers
// of the HTTP client.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>

#include "platform/ascii.h"
#include "platform/http_transfer.h"
#include "platform/text.h"

namespace platform {

using http_detail::Conclude;
using http_detail::Configure;
using http_detail::EasyHandle;
using http_detail::ErrorPrefix;
using http_detail::Refusal;
using http_detail::Transfer;

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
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

std::string ResponseText(const HttpResponse& r) {
  std::string out = "&{" + r.statusText + " " + std::to_string(r.status) + " " + r.proto + " ";
  AppendText(out, r.headers);
  out += "}";
  return out;
}

}  // namespace platform
