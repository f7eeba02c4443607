/*
 * Builds compact JSON by appending to a string, placing commas from a small state that the calls
 * share. Values and keys first pass through Separate, which consults one flag per open container
 * and a flag set by Key. Begin and End calls must therefore pair up, and in an object each value
 * must follow its key. Text is escaped by AppendQuoted and doubles are formatted by
 * AppendJsonFloat, both of which also work without a Writer.
 */
#include "platform/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A byte that goes in as it is: printable ASCII other than the quote, the
// backslash and the three characters HTML gives a meaning.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
// Built at compile time, with an entry for every byte value, so a lookup by unsigned char needs no
// range check.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (size_t c = 0; c < table.size(); ++c) table[c] = IsPlain(static_cast<unsigned char>(c));
  return table;
}();

void AppendUnicodeEscape(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes, most texts whole, go in at once.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s, i, run - i);
    if (run == s.size()) break;
    i = run;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) AppendUnicodeEscape(out, c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = utf8::SequenceLength(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      // Only one byte is skipped, so scanning resumes at the very next byte and valid text after a
      // bad byte is kept.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

bool AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  // Zero is below 1e-6 too, and the first test keeps it in the plain form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits, so 1e-07 loses its zero and becomes 1e-7,
    // while 1e-10 and 1e+21 stay as they are.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
    out.append(s);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return true;
}

// Meant for non-finite values only; a finite one would also be named as an infinity.
std::string FormatFloatForError(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

void Writer::Separate() {
  // A value right after its key takes no comma, and the flag is used up here so that the next key
  // gets one.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}
// Separate runs before the push, so the comma is decided by the enclosing container and not by the
// new one.
void Writer::BeginObject() { Separate(); out_.push_back('{'); first_.push_back(true); }
void Writer::EndObject() { out_.push_back('}'); first_.pop_back(); }
void Writer::BeginArray() { Separate(); out_.push_back('['); first_.push_back(true); }
void Writer::EndArray() { out_.push_back(']'); first_.pop_back(); }
void Writer::Key(std::string_view k) {
  Separate();
  AppendQuoted(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}
void Writer::String(std::string_view s) { Separate(); AppendQuoted(out_, s); }
void Writer::Int(int64_t v) { Separate(); out_.append(std::to_string(v)); }
void Writer::Bool(bool b) { Separate(); out_.append(b ? "true" : "false"); }
void Writer::Null() { Separate(); out_.append("null"); }
void Writer::Float(double v) {
  Separate();
  if (!AppendJsonFloat(out_, v)) {
    // The first error is the one kept, and the null written in the number's place keeps the text
    // well formed.
    if (!error_) error_ = Error("json: unsupported value: " + FormatFloatForError(v));
    out_.append("null");
  }
}
// The text goes in unchecked and unescaped, so it must be exactly one complete JSON value.
void Writer::Raw(std::string_view json) { Separate(); out_.append(json); }

}  // namespace platform::json
