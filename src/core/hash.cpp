/*
 * Derives short identifiers from text; 23 hex digits keep 92 bits.
 */
#include "core/hash.h"

#include "platform/crypto.h"

namespace core {

std::string HashString(std::string_view text) { return platform::Sha256Hex(text).substr(0, 23); }

}  // namespace core
