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

// The log forwarder loop on the given context; never returns.
[[noreturn]] void WriteLogProcess(const std::shared_ptr<const Core>& core);
}  // namespace core
