#pragma once
// A record for the log collector, and its post.
#include <memory>
#include <string>

namespace core {

struct Core;

struct WriteLog {
  std::shared_ptr<const std::string> Content;  // one JSON object, posted unchanged
  std::string Tag;                              // becomes the URL path of the post
  std::string Id;

  // Starts the post in a task of its own and returns at once.
  void Process(const Core& core) const;
};

// Percent-encodes every byte outside letters, digits and - . _ ~, so a tag
// can never change the path it is posted to.
std::string EscapePathSegment(const std::string& text);

}  // namespace core

namespace core {
// The log forwarder loop on the given context; never returns.
[[noreturn]] void WriteLogProcess(const std::shared_ptr<const Core>& core);
}  // namespace core
