#pragma once
#include <string>
#include <string_view>

namespace core {

// Identifier of candles and tickers: the first 23 hex digits of SHA-256.
std::string HashString(std::string_view text);

}  // namespace core
