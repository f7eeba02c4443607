#pragma once
// A record for the log collector, and its post.
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.h"

namespace core {

struct Core;

struct WriteLog {
  std::shared_ptr<const std::string> Content;  // one JSON object, posted unchanged
  std::string Tag;                              // becomes the URL path of the post
  std::string Id;

  // Queues the post with the context's dispatcher and returns at once.
  void Process(const Core& core) const;
};

// Queues the posts of several records at once: one wake-up of the posters.
void ProcessAll(const Core& core, std::vector<WriteLog> records);

// How one post ended: delivered (any status), or worth another try later.
enum class PostResult { Delivered, Retry };

// Posts the record to http://<collectorAddress>/<tag> and prints its
// "requested, response:" line; a failed post also goes to the error log.
// A transport failure or a 5xx answer asks for a retry. A stop cuts a post
// under way short.
PostResult PostRecord(const std::string& collectorAddress, const WriteLog& record, std::stop_token cancel = {});

}  // namespace core
