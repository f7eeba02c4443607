#include "platform/text.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/line_writer.h"

namespace platform {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 6) return s;  // to_chars already writes e+06 / e-05
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out.append(std::to_string(v));
  if (print) {
    out.push_back('.');
    out.append(frac);
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out.append("\xC2\xB5s");
    } else {
      AppendFrac(out, u, 6);
      out.append("ms");
    }
  } else {
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string s;
    AppendFrac(s, secs_ns, 9);
    if (mins == 0) {
      out = s + "s";
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      if (hours) out = std::to_string(hours) + "h";
      out += std::to_string(mins) + "m" + s + "s";
    }
  }
  return neg ? "-" + out : out;
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(plain));
}

std::string Escaped(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

namespace {
thread_local std::string* heldLines = nullptr;
}  // namespace

HoldLines::HoldLines(std::string* target) : outer_(heldLines) { heldLines = target; }
HoldLines::~HoldLines() { heldLines = outer_; }
void HoldLines::Retarget(std::string* target) { heldLines = target; }
std::string* HeldLineTarget() { return heldLines; }

namespace {

// Room for a few thousand ordinary lines; past it a printing task waits for
// standard output as it would on a write of its own.
constexpr size_t kWaitingLineBytes = 256 * 1024;

LineWriter& StdoutWriter() {
  // Never destroyed: tasks may still print while the process exits. The
  // exit hook writes what waits and ends the thread; lines printed after it
  // are written by their callers.
  static LineWriter* writer = [] {
    auto* w = new LineWriter(STDOUT_FILENO, kWaitingLineBytes);
    std::atexit([] { StdoutWriter().Close(); });
    return w;
  }();
  return *writer;
}

}  // namespace

void WriteLine(std::string_view line) { StdoutWriter().Write(line); }
void FlushLines() { StdoutWriter().Flush(); }
bool FlushLinesFor(std::chrono::milliseconds timeout) { return StdoutWriter().FlushFor(timeout); }

}  // namespace platform
