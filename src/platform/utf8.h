#pragma once
// The one UTF-8 check of the system: JSON strings, Go-style quoting and
// bar periods all split text into characters the same way.
#include <cstddef>
#include <string_view>

namespace platform::utf8 {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are not one: a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate, or a code point above U+10FFFF.
size_t SequenceLength(std::string_view s, size_t i);

}  // namespace platform::utf8
