#include "core/write_log.h"

#include "platform/logger.h"
#include "platform/text.h"

namespace core {

using platform::Error;

// A collector that accepts connections but never answers must not hold a
// posting worker for long.
constexpr std::chrono::seconds kPostTimeout{10};

platform::HttpRequest PostRequest(const std::string& collectorAddress, const WriteLog& record) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + collectorAddress + "/" + platform::PercentEncode(record.Tag);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = record.Content ? *record.Content : std::string();
  request.hasBody = true;
  request.timeout = kPostTimeout;
  return request;
}

PostResult PostResultOf(const platform::HttpRequest& request, const platform::HttpOutcome& outcome) {
  Error err = outcome.sendError ? outcome.sendError : outcome.readError;
  // Cut short by a stop: not a failure of the collector, and not delivered.
  if (err.kind() == platform::ErrorKind::Cancelled) return PostResult::Retry;
  std::string shown = outcome.response ? platform::ResponseText(*outcome.response) : "<nil>";
  platform::Println("requested, response:", request.url, request.body, shown);
  if (err) platform::LogError(err.message());

  // A request we refused to send would fail the same way every time.
  if (err && err.kind() != platform::ErrorKind::Invalid) return PostResult::Retry;
  if (outcome.response && outcome.response->status >= 500) return PostResult::Retry;
  return PostResult::Delivered;
}

}  // namespace core
