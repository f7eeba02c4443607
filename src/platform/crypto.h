#pragma once
#include <string>
#include <string_view>

namespace platform {

std::string Sha256Hex(std::string_view data);  // lowercase hex
// Returns false only when the digest could not be computed.
bool HmacSha256(std::string_view key, std::string_view message, std::string& digest);
std::string Base64(std::string_view data);  // standard alphabet, padded

}  // namespace platform
