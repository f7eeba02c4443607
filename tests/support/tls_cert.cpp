/*
 * Builds a self-signed certificate with OpenSSL and writes it and its key as PEM files.
 * WriteSelfSignedCert fills in the certificate in memory, signs it once it is complete and only
 * then opens the files. The steps whose results are checked end in Fail, which throws, and the
 * unique_ptr aliases free the OpenSSL objects on the way out.
 */
#include "support/tls_cert.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

// The freeing function is part of the type, so the deleter has no state to set up or carry.
template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Fn(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("self-signed cert: " + what);
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself; the key identifier extensions
  // take their values from here.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still owns its own and frees it.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Fail(std::string("extension ") + value);
}

void WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Fail("cannot open " + path);
  int ok = write(f);
  // fclose flushes, so a full disk may show only here. It stands first in the condition so that
  // the file is closed even when write failed.
  if (std::fclose(f) != 0 || ok != 1) Fail("cannot write " + path);
}

}  // namespace

TlsCertFiles WriteSelfSignedCert(const std::string& dir) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");

  X509Ptr cert(X509_new());
  if (!cert) Fail("X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);

  // A random serial: browsers and some stacks dislike reused serials for
  // the same issuer, and every run makes a new cert.
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    Fail("serial");
  }

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Both offsets count from now, so the certificate spans 25 hours in all.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  // This is the certificate's own name object, not a copy: the entry added below changes the
  // certificate directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_key_usage,
               "critical,keyCertSign,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Key identifiers keep strict verifiers (X509_V_FLAG_X509_STRICT) happy.
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  // Takes the subject key identifier from the issuer, here this same certificate, so it has to
  // come after the line above.
  AddExtension(cert.get(), NID_authority_key_identifier, "keyid:always");

  // The signature covers all that was set above; a field changed after this would make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) Fail("signing");

  TlsCertFiles files{dir + "/cert.pem", dir + "/key.pem"};
  WritePem(files.certFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  WritePem(files.keyFile, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

}  // namespace testsupport
