/*
 * Thin wrappers over OpenSSL that turn byte views into digests and text; they work independently
 * and keep no changing state between calls.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace platform {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof md);
  for (unsigned char c : md) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

bool HmacSha256(std::string_view key, std::string_view message, std::string& digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty = 0;
  // An empty view may hold a null pointer, which OpenSSL can take as "no key given", so a real
  // address goes in with length 0.
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len) == nullptr)
    return false;
  digest.assign(reinterpret_cast<const char*>(md), len);
  return true;
}

std::string Base64(std::string_view data) {
  // Four characters for every three bytes, rounded up: 4 bytes give 8. EVP_EncodeBlock also writes
  // a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace platform
