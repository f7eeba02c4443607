#pragma once
// Numbers read from text: JSON numbers kept as written, settings, the
// exchange's numeric strings. Strict: no white space, no partial reads.
#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace platform {

enum class NumberParse { Ok, Syntax, Range };
using IntParse = NumberParse;
using FloatParse = NumberParse;

// Strict base-10 int64 reading with the clamp rules used across the system.
// Returns false (value 0) unless the text is an optional sign and digits;
// out-of-range digits give the nearest limit and true.
bool ParseInt64(std::string_view text, int64_t& out);
// Go-style integer read: digits beyond range also report failure but give
// the nearest limit; used where an error must be shown.
IntParse ParseInt64Checked(std::string_view text, int64_t& out);
// Decimal floating-point read of the whole text; Syntax when it is not one.
// Out-of-range values give an infinity with Range.
FloatParse ParseFloat64(std::string_view text, double& out);

// The same reads with errors worded as Go's strconv does:
// strconv.ParseInt: parsing "abc": invalid syntax. The value is 0 on a
// syntax error and the nearest limit (or an infinity) when out of range.
Error ParseIntText(std::string_view text, int64_t& out);
Error ParseFloatText(std::string_view text, double& out);

}  // namespace platform
