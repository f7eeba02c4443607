/*
 * Runs a small HTTP server on the loopback address with one thread that accepts and one for each
 * connection. Serve collects bytes in a buffer, has ParseHead find the length of the body, passes
 * the complete request to the handler and sends what it wrote, in order, before it takes the next.
 * The request is a set of views into that buffer, valid only during the handler call. The set of
 * open sockets is shared between the threads under mu_, so that the destructor can wake and join
 * them all.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <stdexcept>

namespace bench {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

// Compares without regard to ASCII case, as header names may come in either.
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// send may take only part of the data, so the loop goes on from the first unsent byte. False means
// that the peer is gone or the send failed.
bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What the head of one request says about its framing.
struct Head {
  HttpRequestView view;
  size_t contentLength = 0;
  bool close = false;
  bool bad = false;  // cannot be framed: answered 400 and the connection closed
};

// Takes the head without its closing blank line, so the last field has no CRLF and runs to the end
// of the text. The views in the result point into head.
Head ParseHead(std::string_view head) {
  Head h;
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line needs two spaces. In "GET /b HTTP/1.1" they are at 3 and 6, which makes the
  // target the two characters from 4.
  if (sp2 == std::string_view::npos) {
    h.bad = true;
    return h;
  }
  h.view.method = line.substr(0, sp1);
  h.view.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  bool http10 = version == "HTTP/1.0";
  bool keepAlive = false;
  size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(at, end - at);
    at = end + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = Trim(field.substr(colon + 1));
    if (EqualsFold(name, "content-length")) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), h.contentLength);
      // The whole value must be a number: "12x" stops at the x, and an empty value or a sign is an
      // error. A length above kMaxBody is refused here, before any of the body is awaited.
      if (ec != std::errc() || p != value.data() + value.size() || h.contentLength > kMaxBody) h.bad = true;
    } else if (EqualsFold(name, "transfer-encoding")) {
      h.bad = true;  // no client of the road sends a chunked body
    } else if (EqualsFold(name, "connection")) {
      if (EqualsFold(value, "close")) h.close = true;
      if (EqualsFold(value, "keep-alive")) keepAlive = true;
    } else if (EqualsFold(name, "content-type")) {
      h.view.contentType = value;
    }
  }
  // HTTP/1.0 closes after an answer unless keep-alive was asked for; HTTP/1.1 stays open unless
  // told to close.
  if (http10 && !keepAlive) h.close = true;
  return h;
}

}  // namespace

// Appends to out and does not clear it. Content-Length is written for an empty body as well,
// because on a kept connection the client has no other sign of where the answer ends.
void HttpServer::Respond(std::string& out, int status, std::string_view reason, std::string_view contentType,
                         std::string_view body) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, and getsockname reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 1024) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_);
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket listens and port_ is set.
  acceptor_ = std::thread([this] { Accept(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  // Wakes the blocked accept; each connection's recv then returns 0.
  ::shutdown(listen_, SHUT_RDWR);
  // Once the acceptor has ended, connections_ and open_ get no new entries, so the loops below
  // miss none.
  acceptor_.join();
  ::close(listen_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, since each Serve needs mu_ to finish.
  for (std::thread& t : connections_) t.join();
}

void HttpServer::Accept() {
  while (!stopping_) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // Errors such as running out of descriptors may last, and the short sleep keeps the loop
      // from spinning on them.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    open_.insert(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpServer::Serve(int fd) {
  std::string buf;
  std::string out;
  size_t start = 0;  // first byte of the next request in buf
  char chunk[64 * 1024];
  bool open = true;
  while (open) {
    size_t headEnd = buf.find("\r\n\r\n", start);
    if (headEnd != std::string::npos) {
      // h points into buf, so buf must stay unchanged until the handler has returned.
      Head h = ParseHead(std::string_view(buf).substr(start, headEnd - start));
      size_t bodyAt = headEnd + 4;
      if (h.bad) {
        out.clear();
        Respond(out, 400, "Bad Request", "text/plain", "unframed request\n");
        SendAll(fd, out);
        break;
      }
      // If the body isn't complete, control falls through to recv, and the head is parsed again
      // when more bytes have come.
      if (buf.size() - bodyAt >= h.contentLength) {
        h.view.body = std::string_view(buf).substr(bodyAt, h.contentLength);
        out.clear();
        handler_(h.view, out);
        if (!SendAll(fd, out) || h.close) break;
        // Moves past the request without shifting the buffer; the used bytes are erased only when
        // more must be received.
        start = bodyAt + h.contentLength;
        if (start == buf.size()) {
          buf.clear();
          start = 0;
        }
        continue;  // a pipelined request may already be here
      }
    } else if (buf.size() - start > kMaxHead) {
      break;
    }
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) open = false;
    else buf.append(chunk, static_cast<size_t>(n));
  }
  // Removal and close happen under one lock. A closed descriptor's number can be given out again
  // at once, so the destructor must not find it in open_ after the close.
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace bench
