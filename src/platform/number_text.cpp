/*
 * Reads a whole text as an int64 or a double, and words failures as Go's strconv does.
 * ParseInt64Checked does the digit work; ParseInt64 builds on it but accepts out-of-range digits
 * as clamped values. The two Text functions run the same reads and pass the outcome to
 * StrconvError. Each read sets the output to 0 before anything can fail, so a syntax error leaves
 * 0 there.
 */
#include "platform/number_text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace platform {

namespace {

// A text quoted the way Go's strconv.Quote shows it in its errors.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8::SequenceLength(s, i);
      // Length 0 means no sequence starts here: only this byte is escaped, and the scan resumes at
      // the next one.
      if (n == 0) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out + "\"";
}

Error StrconvError(const char* func, NumberParse outcome, std::string_view text) {
  if (outcome == NumberParse::Ok) return Error();
  return Error(std::string("strconv.") + func + ": parsing " + GoQuote(text) +
               (outcome == NumberParse::Syntax ? ": invalid syntax" : ": value out of range"));
}

}  // namespace

IntParse ParseInt64Checked(std::string_view text, int64_t& out) {
  out = 0;
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // Catches both an empty text and a lone sign.
  if (i == text.size()) return IntParse::Syntax;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further, to 9223372036854775808.
  const uint64_t limit = neg ? kMax + 1 : kMax;
  uint64_t acc = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return IntParse::Syntax;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests acc * 10 + d > limit without computing it, as that could wrap. After
    // 922337203685477580, a positive 7 passes, since (limit - 7) / 10 is that same number; an 8
    // lowers the quotient by one and gives Range.
    if (acc > (limit - d) / 10) {
      // Overflow is decided where it happens, whatever follows.
      out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      return IntParse::Range;
    }
    acc = acc * 10 + d;
  }
  // Negating as unsigned keeps the lowest int64 valid, whose magnitude has no positive int64.
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return IntParse::Ok;
}

bool ParseInt64(std::string_view text, int64_t& out) {
  IntParse r = ParseInt64Checked(text, out);
  // The checked read stops at the overflow; here the rest must be digits too.
  if (r == IntParse::Range) {
    // Range implies at least one digit was read, so text[0] exists. "99999999999999999999x"
    // arrives here as Range and is turned into a failure with value 0.
    size_t from = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (text.find_first_not_of("0123456789", from) != std::string_view::npos) {
      out = 0;
      return false;
    }
  }
  return r != IntParse::Syntax;
}

FloatParse ParseFloat64(std::string_view text, double& out) {
  out = 0;
  if (text.empty()) return FloatParse::Syntax;
  std::string_view body = text;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string lower = ascii::ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return FloatParse::Ok;
  }
  // Equal sizes mean no sign was removed. A signed nan falls through and is refused by the
  // character check below for its 'n'.
  if (lower == "nan" && body.size() == text.size()) {
    out = std::numeric_limits<double>::quiet_NaN();
    return FloatParse::Ok;
  }
  // Only digits, sign, point, exponent and hex forms go on to strtod, so
  // white space and its other special forms are refused.
  for (char c : lower)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'x' || c == 'p' || c == '+' ||
          c == '-' || (c >= 'a' && c <= 'f')))
      return FloatParse::Syntax;
  // A hex form needs its binary exponent.
  if (lower.find('x') != std::string::npos && lower.find('p') == std::string::npos) return FloatParse::Syntax;
  // strtod needs a terminating NUL, which a string_view does not promise. The copy keeps the sign.
  std::string copy(text);
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would mislead the
  // check below.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // The character check lets through texts such as "1-2" or "+-5"; strtod stops early on them,
  // which shows here.
  if (end != copy.c_str() + copy.size()) return FloatParse::Syntax;
  out = v;
  // Only overflow counts as Range: 1e400 gives an infinity, while 1e-400 also sets ERANGE but
  // passes as Ok with its tiny or zero value.
  if (errno == ERANGE && std::isinf(v)) return FloatParse::Range;
  return FloatParse::Ok;
}

Error ParseIntText(std::string_view text, int64_t& out) {
  return StrconvError("ParseInt", ParseInt64Checked(text, out), text);
}

Error ParseFloatText(std::string_view text, double& out) {
  return StrconvError("ParseFloat", ParseFloat64(text, out), text);
}

}  // namespace platform
