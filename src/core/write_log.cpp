#include "core/write_log.h"

#include "platform/http.h"
#include "platform/logger.h"
#include "platform/text.h"

namespace core {

using platform::Error;

// A collector that accepts connections but never answers must not hold a
// posting worker for long.
constexpr std::chrono::seconds kPostTimeout{10};

PostResult PostRecord(const std::string& collectorAddress, const WriteLog& record, std::stop_token cancel) {
  std::string url = "http://" + collectorAddress + "/" + platform::PercentEncode(record.Tag);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = record.Content ? *record.Content : std::string();
  request.hasBody = true;
  request.timeout = kPostTimeout;
  request.cancel = cancel;
  platform::HttpOutcome outcome = platform::Perform(request);
  Error err = outcome.sendError ? outcome.sendError : outcome.readError;
  // Cut short by a stop: not a failure of the collector, and not delivered.
  if (err.kind() == platform::ErrorKind::Cancelled) return PostResult::Retry;
  std::string shown = outcome.response ? platform::ResponseText(*outcome.response) : "<nil>";
  platform::Println("requested, response:", url, request.body, shown);
  if (err) platform::LogError(err.message());

  // A request we refused to send would fail the same way every time.
  if (err && err.kind() != platform::ErrorKind::Invalid) return PostResult::Retry;
  if (outcome.response && outcome.response->status >= 500) return PostResult::Retry;
  return PostResult::Delivered;
}

}  // namespace core
