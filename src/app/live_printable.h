#pragma once
// Outside text in a line of the live road: escaped there by the line
// writer, and cut here to a size a line can carry.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace app {

inline constexpr size_t kPrintableBytes = 200;

inline std::string Printable(std::string_view text) {
  if (text.size() <= kPrintableBytes) return std::string(text);
  return std::string(text.substr(0, kPrintableBytes)) + "...";
}

// The endpoint as a line may show it: anything before an "@" (a user and
// password) masked.
inline std::string PrintableUrl(const std::string& url) { return Printable(core::AddressShown(url)); }

}  // namespace app
