#pragma once
// A record for the log collector, and its post.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.h"
#include "platform/error.h"
#include "platform/http.h"

namespace core {

struct WriteLog {
  std::shared_ptr<const std::string> Content;  // one JSON object, posted unchanged
  std::string Tag;                              // becomes the URL path of the post
  std::string Id;
  std::string SpoolId = {};  // its entry in this instance's spool; empty: not spooled
};

// The hand-off of records to the log forwarder: a sender waits until the
// forwarder has taken its record.
using WriteLogChannel = platform::Channel<std::shared_ptr<WriteLog>>;

// How one post ended: delivered (any status), or worth another try later.
enum class PostResult { Delivered, Retry };

// The post of a record: http://<collectorAddress>/<tag>, its content as
// the body.
platform::HttpRequest PostRequest(const std::string& collectorAddress, const WriteLog& record);

// The post of records of one tag together: http://<collectorAddress>/<tag>,
// their contents as one JSON array. The collector files each element as a
// record under the tag.
platform::HttpRequest PostBatchRequest(const std::string& collectorAddress, std::span<const WriteLog* const> records);

// Prints the post's "requested, response:" line (a failed post also goes to
// the error log) and says how it ended. A transport failure or a 5xx answer
// asks for a retry; so does a post cut short by a stop, without a line.
PostResult PostResultOf(const platform::HttpRequest& request, const platform::HttpOutcome& outcome);
// The same for a batch: its line names the count of records and their ids
// in place of the body.
PostResult PostResultOf(const platform::HttpRequest& request, const platform::HttpOutcome& outcome,
                        std::span<const WriteLog* const> records);

}  // namespace core
