#pragma once
// A ws:// or wss:// URL read into what a connection needs: whether it is
// TLS, where to connect and what the upgrade request names.
#include <string>

#include "platform/error.h"

namespace platform {

struct WsEndpoint {
  bool tls = false;
  std::string host;        // for the resolver, the certificate check and SNI (no brackets)
  std::string port;        // digits
  std::string hostHeader;  // host[:port] as the URL gave it
  std::string target;      // path, and "?" + query when there is one
};

// Fills out from url; an URL that does not read is an error of kind
// Invalid saying why ("bad WebSocket URL: ...").
Error ParseWsUrl(const std::string& url, WsEndpoint& out);

}  // namespace platform
