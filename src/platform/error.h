#pragma once
#include <string>
#include <utility>

namespace platform {

// What went wrong, for code that decides on it (retry, drop the connection,
// give up); the message is only ever shown.
enum class ErrorKind {
  None,
  Timeout,      // no answer within the time limit
  Connection,   // could not connect, or the connection broke
  Protocol,     // the peer spoke something we could not read
  ServerReply,  // the peer answered with an error of its own
  Unavailable,  // the peer answered that it cannot do this now (full, read-only, loading)
  Decode,       // an answer that does not decode into what was asked for
  Invalid,      // a request we refuse to send (bad URL, header)
  Cancelled,    // cut short by a stop
  Other,
};

// An error value returned beside a result; an empty one means success. One
// dropped unread is a fault unless the caller says why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : Error(ErrorKind::Other, std::move(message)) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  explicit operator bool() const { return kind_ != ErrorKind::None; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ErrorKind kind_ = ErrorKind::None;
  std::string message_;
};

}  // namespace platform
