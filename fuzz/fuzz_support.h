#pragma once
// What the fuzz targets share: a failed property stops the run with its
// reason (libFuzzer keeps the input), and small oracles written apart from
// the code they check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/json_reader.h"

namespace fuzzsupport {

[[noreturn]] void Fail(const char* what, const char* file, int line, std::string_view detail);

// Printable form of a text for failure messages: bytes outside ASCII as \xNN.
std::string Shown(std::string_view text);

// The text is well-formed UTF-8 (no surrogates, nothing overlong). The
// writer turns every invalid byte into U+FFFD, so only such texts come back
// from a write and read unchanged.
bool ValidUtf8(std::string_view text);

// Every string and member name of the document is well-formed UTF-8.
bool AllTextValidUtf8(const platform::json::Document& doc);

// What a base-10 integer text reads as, clamped to 64 bits; false (and 0)
// when the text is not an optional minus and digits.
bool IntegerOf(std::string_view text, int64_t& out);

// %XX sequences back to bytes; false on a broken escape.
bool PercentDecode(std::string_view text, std::string& out);

// Same node of the same document (RawText hands out the node's own text).
inline bool SameNode(const platform::json::Value& a, const platform::json::Value& b) {
  return a.present() == b.present() && &a.RawText() == &b.RawText();
}

// Sends the library's diagnostic lines to /dev/null unless FUZZ_VERBOSE is
// set: printing them would cost most of each run.
void QuietStdout();

}  // namespace fuzzsupport

// A property of the code under test; on failure the input is a finding.
#define FUZZ_CHECK(cond, detail)                                                 \
  do {                                                                           \
    if (!(cond)) ::fuzzsupport::Fail(#cond, __FILE__, __LINE__, (detail));       \
  } while (0)
