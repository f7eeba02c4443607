#pragma once
// The TLS side of a wss:// connection: the roots it trusts and the server
// it expects. For the session's own source files only: it brings the
// network library's headers.
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <string>

#include "platform/error.h"

namespace platform {

// The roots of the PEM file caBundle, or the system's when it is empty.
Error LoadTrust(boost::asio::ssl::context& context, const std::string& caBundle);

// Before the handshake: the server name sent (SNI, for a host name only)
// and the peer's certificate checked against host.
Error ExpectServer(boost::beast::ssl_stream<boost::beast::tcp_stream>& tls, const std::string& host);

}  // namespace platform
