#pragma once
// Timestamp, prehash and signature of the exchange's signed requests.
#include <string>
#include <utility>

#include "platform/error.h"

namespace okex {

// UTC with milliseconds, always 24 characters: 2024-03-05T07:04:09.050Z.
std::string IsoTime();
std::string IsoTimeAt(int64_t unixMillis);
std::string PreHashString(const std::string& timestamp, const std::string& method, const std::string& requestPath,
                          const std::string& body);
// Base64 of HMAC-SHA256(secretKey, message).
[[nodiscard]] std::pair<std::string, platform::Error> HmacSha256Base64Signer(const std::string& message,
                                                                             const std::string& secretKey);

}  // namespace okex
