/*
 * Builds the parts of a request signature: a UTC timestamp, the prehash text that begins with it,
 * and the Base64 HMAC over that text. The functions keep no state, so the caller must send the
 * very timestamp it signed.
 */
#include "okex/utils.h"

#include <chrono>
#include <cstdio>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/crypto.h"

namespace okex {

// For 1709622249050 the nanos are 50000000, which divide to 50 and are padded to "050", giving
// 2024-03-05T07:04:09.050Z.
std::string IsoTimeAt(int64_t unixMillis) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMillis));
  platform::CivilTime c = platform::ToUtc(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03lldZ", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second, static_cast<long long>(c.nanos / 1000000));
  return buf;
}

std::string IsoTime() { return IsoTimeAt(platform::UnixMillis()); }

std::string PreHashString(const std::string& timestamp, const std::string& method, const std::string& requestPath,
                          const std::string& body) {
  // The parts are joined without separators, so order and exact text matter: the timestamp, then
  // "GET/api/v5/public/time" and an empty body.
  return timestamp + platform::ascii::ToUpper(method) + requestPath + body;
}

std::pair<std::string, platform::Error> HmacSha256Base64Signer(const std::string& message,
                                                               const std::string& secretKey) {
  std::string digest;
  // The key comes first here but second in this function's own parameters; both are strings, so a
  // swap would still compile. The 32-byte digest becomes 44 Base64 characters.
  if (!platform::HmacSha256(secretKey, message, digest)) return {"", platform::Error("hmac: digest failed")};
  return {platform::Base64(digest), platform::Error()};
}

}  // namespace okex
