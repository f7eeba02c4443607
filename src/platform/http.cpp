#include "platform/http.h"

#include <curl/curl.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/text.h"

namespace platform {

namespace {

class HandlePool {
 public:
  CURL* Borrow() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Return(CURL* h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < 32) idle_.push_back(h); else curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& Pool() {
  static HandlePool* pool = new HandlePool;  // outlives detached tasks at exit
  return *pool;
}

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

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Collect*>(user)->response.body.append(data, size * n);
  return size * n;
}

std::string MethodWord(const std::string& method) {
  if (method.empty()) return method;
  std::string w = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i)
    w.push_back(static_cast<char>(method[i] >= 'A' && method[i] <= 'Z' ? method[i] + 32 : method[i]));
  return w;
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
  for (unsigned char c : text) {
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
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

Error ValidateUrl(std::string_view url) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f)
      return Error("parse \"" + std::string(url) + "\": net/url: invalid control character in URL");
    if (c == '%' && (i + 2 >= url.size() || !hex(url[i + 1]) || !hex(url[i + 2])))
      return Error("parse \"" + std::string(url) + "\": invalid URL escape \"" +
                   std::string(url.substr(i, std::min<size_t>(3, url.size() - i))) + "\"");
  }
  // An authority that cannot be read (a port that is no number, a broken
  // IPv6 literal, a host with blanks) does not parse either. Without a
  // scheme, or without a host, the URL parses and the send fails instead.
  if (url.find("://") != std::string_view::npos) {
    CURLU* u = curl_url();
    if (u == nullptr) return {};
    CURLUcode rc =
        curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK && rc != CURLUE_NO_HOST)
      return Error("parse \"" + std::string(url) + "\": " + curl_url_strerror(rc));
  }
  return {};
}

HttpOutcome Perform(const HttpRequest& req) {
  HttpOutcome out;
  std::string prefix = MethodWord(req.method) + " \"" + req.url + "\": ";
  if (Error e = ValidateUrl(req.url)) {
    out.sendError = Error(MethodWord(req.method) + " " + e.message());
    return out;
  }
  size_t sep = req.url.find("://");
  std::string scheme = sep == std::string::npos ? "" : req.url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http" && scheme != "https") {
    out.sendError = Error(prefix + "unsupported protocol scheme \"" + scheme + "\"");
    return out;
  }

  // A value with a line break would smuggle in further headers.
  for (const auto& [k, v] : req.headers) {
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      out.sendError = Error(prefix + "invalid header field value for \"" + k + "\"");
      return out;
    }
  }

  CURL* h = Pool().Borrow();
  if (h == nullptr) {
    out.sendError = Error(prefix + "cannot make an HTTP handle");
    return out;
  }
  curl_easy_reset(h);
  Collect collect;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "okx-collector/1.0");
  long timeoutMs = req.timeout.count() > 0 ? static_cast<long>(req.timeout.count()) : 30000L;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca != nullptr && *ca != '\0')
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  if (req.method == "GET" && !req.hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") curl_easy_setopt(h, CURLOPT_POST, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Pool().Return(h);

  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (collect.headersDone) {
    collect.response.status = status;
    out.headersAt = collect.headersAt;
    out.response = std::move(collect.response);
    if (rc != CURLE_OK) out.readError = Error(prefix + why);
  } else if (rc != CURLE_OK) {
    out.sendError = Error(prefix + why);
  } else {
    out.sendError = Error(prefix + "no response");
  }
  return out;
}

std::string ResponseText(const HttpResponse& r) {
  std::string out = "&{" + r.statusText + " " + std::to_string(r.status) + " " + r.proto + " ";
  AppendText(out, r.headers);
  out += "}";
  return out;
}

}  // namespace platform
