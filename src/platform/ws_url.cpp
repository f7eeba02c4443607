/*
 * Reads a WebSocket URL in one pass: scheme, then authority split into host and port, then request
 * target, stopping at the first part that does not read. The scheme has to come before the port,
 * because the default port depends on out.tls. The endpoint is filled along the way, so after an
 * error it may hold some parts of the refused URL.
 */
#include "platform/ws_url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <string_view>

namespace platform {
namespace {

bool IsHostChar(char c) {
  // Explicit ranges keep the test independent of the locale and refuse bytes outside ASCII.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// What may stand in a request target as sent: RFC 3986's unreserved and
// sub-delimiter characters, ':', '@', '/', '?' and percent escapes. Nothing
// that could end the request line or start a header.
bool IsTargetChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '?': case '%':
      return true;
    default:
      return false;
  }
}

Error BadUrl(const std::string& why) { return Error(ErrorKind::Invalid, "bad WebSocket URL: " + why); }

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The scheme: sets out.tls and leaves in rest what follows "://".
Error ReadScheme(const std::string& url, WsEndpoint& out, std::string& rest) {
  if (StartsWithNoCase(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (StartsWithNoCase(url, "ws://")) {
    out.tls = false;
    rest = url.substr(5);
  } else {
    return BadUrl("not ws:// or wss://");
  }
  return {};
}

// "[v6 address]" with an optional ":port".
Error ReadBracketedHost(const std::string& authority, WsEndpoint& out, std::string& portText) {
  const size_t close = authority.find(']');
  if (close == std::string::npos) return BadUrl("unclosed [ in the host");
  // "[::1]:8080" gives host "::1" without its brackets, and port text "8080".
  out.host = authority.substr(1, close - 1);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address_v6(out.host, ec);
  if (ec || addr.is_unspecified()) return BadUrl("bad IPv6 address");
  const std::string after = authority.substr(close + 1);
  if (!after.empty()) {
    if (after[0] != ':') return BadUrl("text after the host");
    portText = after.substr(1);
    // Refused here because ReadPort takes an empty text to mean that no port was given, and would
    // fill in the default.
    if (portText.empty()) return BadUrl("empty port");
  }
  return {};
}

// A name or v4 address with an optional ":port".
Error ReadNamedHost(const std::string& authority, WsEndpoint& out, std::string& portText) {
  const size_t colon = authority.find(':');
  // Without a colon the count is npos, which takes the whole authority. With "a:80:90" the host is
  // "a" and "80:90" is left for ReadPort to refuse.
  out.host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    portText = authority.substr(colon + 1);
    if (portText.empty()) return BadUrl("empty port");
  }
  if (out.host.empty()) return BadUrl("no host");
  for (const char c : out.host) {
    if (!IsHostChar(c)) return BadUrl("bad character in the host");
  }
  return {};
}

// The port as given, else the scheme's.
Error ReadPort(const std::string& portText, WsEndpoint& out) {
  if (portText.empty()) {
    out.port = out.tls ? "443" : "80";
    return {};
  }
  // Five digits at most, so stoi below cannot overflow and throw; "99999" still gets through to
  // the range check.
  if (portText.size() > 5) return BadUrl("bad port");
  for (const char c : portText) {
    if (c < '0' || c > '9') return BadUrl("bad port");
  }
  const int port = std::stoi(portText);
  if (port < 1 || port > 65535) return BadUrl("bad port");
  out.port = portText;
  return {};
}

}  // namespace

Error ParseWsUrl(const std::string& url, WsEndpoint& out) {
  std::string rest;
  if (Error err = ReadScheme(url, out, rest)) return err;
  const size_t authorityEnd = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, authorityEnd);
  std::string target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
  if (target[0] == '?') target.insert(0, "/");
  if (authority.empty()) return BadUrl("no host");

  std::string portText;
  Error err = authority[0] == '[' ? ReadBracketedHost(authority, out, portText)
                                  : ReadNamedHost(authority, out, portText);
  if (err) return err;
  err = ReadPort(portText, out);
  if (err) return err;
  for (const char c : target) {
    if (!IsTargetChar(c)) return BadUrl("bad character in the path or query");
  }
  // One bare trailing "?" is dropped, so "/a?" is requested as "/a". The leading "/" always
  // remains.
  if (target.back() == '?') target.pop_back();
  out.hostHeader = authority;
  out.target = target;
  return {};
}

}  // namespace platform
