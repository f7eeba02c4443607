#pragma once
// Diagnostic lines: operands joined by single blanks, each in its default
// text form. A line (or a text of several lines) is handed to one writing
// thread and reaches standard output whole, never torn or interleaved.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace platform {

// Shortest text that reads back to the same double, exponent form when the
// decimal exponent is below -4 or at least 6 (as 1.2345675e+06).
std::string FormatFloat(double v);
// Largest fitting unit, fraction digits as needed: 152.3ms, 2m30s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

struct Nil {};  // an absent value, shown as <nil>

// A duration operand; plain integers stay integers.
struct Dur {
  std::chrono::nanoseconds d;
};

// Texts may come from outside (queue entries, exchange answers, Redis,
// configuration): control bytes are shown escaped (\r, \n, \t, \x00...) so
// that no value can start a line of its own. Other bytes pass unchanged.
void AppendEscaped(std::string& out, std::string_view s);
std::string Escaped(std::string_view s);

// Text of our own that spans lines on purpose (its outside parts already
// escaped); appended as it stands.
struct Raw {
  std::string_view text;
};

inline void AppendText(std::string& out, std::string_view s) { AppendEscaped(out, s); }
inline void AppendText(std::string& out, const std::string& s) { AppendEscaped(out, s); }
inline void AppendText(std::string& out, const char* s) { AppendEscaped(out, s ? s : "<nil>"); }
inline void AppendText(std::string& out, Raw r) { out.append(r.text); }
inline void AppendText(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void AppendText(std::string& out, double v) { out.append(FormatFloat(v)); }
inline void AppendText(std::string& out, Nil) { out.append("<nil>"); }
inline void AppendText(std::string& out, Dur d) { out.append(FormatDuration(d.d)); }
inline void AppendText(std::string& out, std::chrono::nanoseconds d) { out.append(FormatDuration(d)); }
inline void AppendText(std::string& out, const Error& e) { AppendEscaped(out, e ? e.message() : "<nil>"); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void AppendText(std::string& out, T v) {
  out.append(std::to_string(v));
}
template <class T>
void AppendText(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(' ');
    AppendText(out, list[i]);
  }
  out.push_back(']');
}
template <class K, class V>
void AppendText(std::string& out, const std::map<K, V>& m) {
  out.append("map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    AppendText(out, k);
    out.push_back(':');
    AppendText(out, v);
  }
  out.push_back(']');
}
template <class T>
void AppendText(std::string& out, const std::optional<T>& v) {
  if (v) AppendText(out, *v); else out.append("<nil>");
}

// Writes one finished line (newline included) to standard output; its
// operands must already be escaped. It may return before the line is out;
// it waits only while many lines wait already.
void WriteLine(std::string_view line);
// Returns once every line handed in before the call is on standard output:
// before output is redirected or read back, and before _exit.
void FlushLines();
// The same with a time limit, for an exit that must not hang on a blocked
// output; false if lines still waited.
bool FlushLinesFor(std::chrono::milliseconds timeout);

template <class... A>
std::string Sprintln(const A&... a) {
  std::string line;
  bool first = true;
  ((first ? void(first = false) : line.push_back(' '), AppendText(line, a)), ...);
  line.push_back('\n');
  return line;
}

// While one is alive, the lines this thread prints are appended to its
// target instead of being written: a page's store prints its lines
// together, in row order, once its round trips are done.
class HoldLines {
 public:
  explicit HoldLines(std::string* target);
  ~HoldLines();  // the held text is the owner's to write
  HoldLines(const HoldLines&) = delete;
  HoldLines& operator=(const HoldLines&) = delete;
  void Retarget(std::string* target);

 private:
  std::string* outer_;
};

// This thread's current hold, or null.
std::string* HeldLineTarget();

template <class... A>
void Println(const A&... a) {
  if (std::string* held = HeldLineTarget()) {
    held->append(Sprintln(a...));
    return;
  }
  WriteLine(Sprintln(a...));
}

}  // namespace platform
