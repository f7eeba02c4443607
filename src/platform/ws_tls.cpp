/*
 * Prepares certificate checking for a TLS client: trusted roots go into a context, then each
 * stream gets its expected server name before its handshake. Failures are returned as Invalid
 * errors rather than thrown.
 */
#include "platform/ws_tls.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace platform {

namespace ssl = boost::asio::ssl;

Error LoadTrust(ssl::context& context, const std::string& caBundle) {
  boost::system::error_code ec;
  if (caBundle.empty()) {
    context.set_default_verify_paths(ec);
  } else {
    context.load_verify_file(caBundle, ec);
  }
  if (ec) return Error(ErrorKind::Invalid, "TLS trust: cannot load the CA roots");
  return {};
}

Error ExpectServer(boost::beast::ssl_stream<boost::beast::tcp_stream>& tls, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  const bool isAddress = !ec;
  // SNI names hosts, never addresses (SSL_set_tlsext_host_name, without its casts).
  if (!isAddress && SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                             const_cast<char*>(host.c_str())) != 1)
    return Error(ErrorKind::Invalid, "TLS: cannot set the server name");
  // Without verify_peer an OpenSSL client completes the handshake even when the certificate check
  // fails.
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(host));
  return {};
}

}  // namespace platform
