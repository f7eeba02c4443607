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

platform::HttpRequest PostBatchRequest(const std::string& collectorAddress, std::span<const WriteLog* const> records) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + collectorAddress + "/" + platform::PercentEncode(records.empty() ? "" : records[0]->Tag);
  request.headers = {{"Content-Type", "application/json"}};
  size_t size = 2 + records.size();
  for (const WriteLog* r : records) size += r->Content ? r->Content->size() : 0;
  request.body.reserve(size);
  request.body.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) request.body.push_back(',');
    if (records[i]->Content) request.body.append(*records[i]->Content);
  }
  request.body.push_back(']');
  request.hasBody = true;
  request.timeout = kPostTimeout;
  return request;
}

namespace {

// Cut short by a stop: not a failure of the collector, and not delivered.
bool CutShort(const platform::HttpOutcome& outcome) {
  Error err = outcome.sendError ? outcome.sendError : outcome.readError;
  return err.kind() == platform::ErrorKind::Cancelled;
}

PostResult Ended(const platform::HttpOutcome& outcome) {
  Error err = outcome.sendError ? outcome.sendError : outcome.readError;
  if (err) platform::LogError(err.message());

  // A request we refused to send would fail the same way every time.
  if (err && err.kind() != platform::ErrorKind::Invalid) return PostResult::Retry;
  if (outcome.response && outcome.response->status >= 500) return PostResult::Retry;
  return PostResult::Delivered;
}

// The answer as the post's line shows it: "<nil>" when none came.
std::string ResponseTextOrNil(const platform::HttpOutcome& outcome) {
  return outcome.response ? platform::ResponseText(*outcome.response) : "<nil>";
}

}  // namespace

PostResult PostResultOf(const platform::HttpRequest& request, const platform::HttpOutcome& outcome) {
  if (CutShort(outcome)) return PostResult::Retry;
  platform::Println("requested, response:", request.url, request.body, ResponseTextOrNil(outcome));
  return Ended(outcome);
}

PostResult PostResultOf(const platform::HttpRequest& request, const platform::HttpOutcome& outcome,
                        std::span<const WriteLog* const> records) {
  if (CutShort(outcome)) return PostResult::Retry;
  std::vector<std::string_view> ids;
  ids.reserve(records.size());
  for (const WriteLog* r : records) ids.push_back(r->Id);
  platform::Println("requested, response:", request.url, records.size(), "records", ids, ResponseTextOrNil(outcome));
  return Ended(outcome);
}

}  // namespace core
