#pragma once

#include <string>

namespace testsupport {

struct TlsCertFiles {
  std::string certFile;  // PEM certificate, also usable as its own CA bundle
  std::string keyFile;   // PEM private key
};

// Writes a fresh self-signed EC P-256 certificate for localhost / 127.0.0.1
// into dir (cert.pem, key.pem). It is marked as a CA so that a client told
// to trust exactly this file verifies the server normally. Valid from one
// hour ago, so small clock differences do not matter, for one day.
// Throws std::runtime_error on failure.
TlsCertFiles WriteSelfSignedCert(const std::string& dir);

}  // namespace testsupport
