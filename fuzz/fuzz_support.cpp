/*
 * Gives the fuzz targets their failure exit, a printable form for arbitrary bytes, and plain
 * re-implementations of UTF-8, integer and percent-escape reading to compare results against.
 * Failure reports go to stderr, so they stay visible after stdout has been silenced. Apart from
 * that redirection, the helpers keep no state between calls.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "platform/utf8.h"

// A UBSan report must end the run like any other finding: the library is
// built with recoverable checks, which would only print and go on.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace fuzzsupport {

void Fail(const char* what, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "\n==fuzz check failed: %s\n  at %s:%d\n", what, file, line);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  // The trap ends the process without flushing stdio, so the report has to be out first.
  std::fflush(stderr);
  __builtin_trap();
}

std::string Shown(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so a literal one shows as \x5c and can't be mistaken for the
    // start of an escape.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = platform::utf8::SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool AllTextValidUtf8(const platform::json::Document& doc) {
  for (const platform::json::Node& n : doc.nodes()) {
    if (!ValidUtf8(n.key)) return false;
    if (n.kind == platform::json::Kind::String && !ValidUtf8(n.text)) return false;
  }
  return true;
}

bool IntegerOf(std::string_view text, int64_t& out) {
  out = 0;
  bool neg = !text.empty() && text[0] == '-';
  std::string_view digits = text.substr(neg ? 1 : 0);
  if (digits.empty()) return false;
  // Accumulated wide so the clamp is decided once, at the end.
  constexpr __int128 kLimit = static_cast<__int128>(std::numeric_limits<uint64_t>::max());
  __int128 acc = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Past the limit, digits are still validated but no longer added: acc stays below about
    // 1.9e20, well inside 128 bits, and a long run ending in a letter still returns false.
    if (acc <= kLimit) acc = acc * 10 + (c - '0');
  }
  if (neg) acc = -acc;
  if (acc > std::numeric_limits<int64_t>::max()) out = std::numeric_limits<int64_t>::max();
  else if (acc < std::numeric_limits<int64_t>::min()) out = std::numeric_limits<int64_t>::min();
  else out = static_cast<int64_t>(acc);
  return true;
}

bool PercentDecode(std::string_view text, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both hex digits must exist: "%41" gives 'A', "%4" fails. On failure out keeps what was
    // decoded before the broken escape.
    if (i + 2 >= text.size()) return false;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void QuietStdout() {
  if (std::getenv("FUZZ_VERBOSE") != nullptr) return;
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

}  // namespace fuzzsupport
