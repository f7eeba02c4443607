#pragma once
#include <string>
#include <utility>

namespace platform {

// An error value returned beside a result; an empty one means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : present_(true), message_(std::move(message)) {}

  explicit operator bool() const { return present_; }
  const std::string& message() const { return message_; }

 private:
  bool present_ = false;
  std::string message_;
};

}  // namespace platform
