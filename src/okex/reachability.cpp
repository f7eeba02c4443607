/*
 * Keeps two clock stamps behind one mutex and prints a line only when the state flips between
 * answering and not answering. NoteUnanswered sets the outage stamp on the first failure and stays
 * quiet while it stands; NoteAnswered clears it and reports how long it stood. Both print after
 * the lock is released, so slow output does not hold up other callers. PlainReason and HostOf are
 * stateless helpers that shape the failure line.
 */
#include "okex/reachability.h"

#include <mutex>

#include "platform/ascii.h"
#include "platform/text.h"

namespace okex {

namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mu;
  int64_t lastAnswer = 0;      // steady nanos
  int64_t unansweredSince = 0;  // steady nanos; 0 while answering
};

State& TheState() {
  static State s;
  return s;
}

int64_t Now() { return Clock::now().time_since_epoch().count(); }

// curl's messages vary in letter case ("Could not", "SSL", "timed out").
bool Contains(const std::string& text, std::string_view part) {
  // Only the text is lowered, so an upper-case letter in part would never match.
  return platform::ascii::ToLower(text).find(part) != std::string::npos;
}

}  // namespace

// The first match wins, so the order matters: "Connection reset by peer" also contains "connect"
// and must meet the "reset" test first.
std::string PlainReason(const platform::Error& err) {
  const std::string& m = err.message();
  if (Contains(m, "resolve")) return "could not resolve host";
  if (Contains(m, "refused")) return "connection refused";
  if (err.kind() == platform::ErrorKind::Timeout || Contains(m, "timed out")) return "no answer in time";
  if (Contains(m, "ssl") || Contains(m, "tls") || Contains(m, "certificate")) return "TLS handshake failed";
  if (Contains(m, "unreachable")) return "network unreachable";
  if (Contains(m, "reset") || Contains(m, "empty reply") || Contains(m, "no response"))
    return "connection closed without an answer";
  if (Contains(m, "connect")) return "could not connect";
  return m;
}

std::string HostOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host keeps its brackets: "[::1]:8443" gives "[::1]". Cutting at the first colon would
  // leave "[".
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

void NoteAnswered() {
  State& s = TheState();
  int64_t now = Now(), since;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.lastAnswer = now;
    since = s.unansweredSince;
    s.unansweredSince = 0;
  }
  if (since != 0) {
    // Cut to whole seconds: 61.9 s away counts as 61 s.
    auto away = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(now - since));
    platform::Println("exchange answering again after", std::chrono::nanoseconds(away));
  }
}

void NoteUnanswered(std::string_view url, const platform::Error& err) {
  if (!err || err.kind() == platform::ErrorKind::Cancelled || err.kind() == platform::ErrorKind::Invalid) return;
  State& s = TheState();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.unansweredSince != 0) return;  // told already
    s.unansweredSince = Now();
  }
  platform::Println("exchange unreachable:", HostOf(url) + ":", PlainReason(err));
}

int64_t LastAnswerNanos() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.lastAnswer;
}

int64_t UnansweredSinceNanos() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.unansweredSince;
}

void ResetReachability() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.lastAnswer = s.unansweredSince = 0;
}

}  // namespace okex
