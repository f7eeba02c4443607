#include "core/write_log.h"

#include <cstdlib>

#include "core/core.h"
#include "platform/http.h"
#include "platform/logger.h"
#include "platform/task.h"
#include "platform/text.h"

namespace core {

using platform::Error;

// A collector that accepts connections but never answers must not pile up
// posting tasks without end.
constexpr std::chrono::seconds kPostTimeout{10};

void WriteLog::Process(const Core&) const {
  // The task owns its copy of the record; the sender has let go of it.
  WriteLog record = *this;
  platform::Go([record] {
    const char* addr = std::getenv("ZARVIK_FluentBitUrl");
    std::string url = "http://" + std::string(addr ? addr : "") + "/" + platform::PercentEncode(record.Tag);
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = record.Content ? *record.Content : std::string();
    request.hasBody = true;
    request.timeout = kPostTimeout;
    platform::HttpOutcome outcome = platform::Perform(request);
    Error err = outcome.sendError ? outcome.sendError : outcome.readError;
    std::string shown = outcome.response ? platform::ResponseText(*outcome.response) : "<nil>";
    platform::Println("requested, response:", url, request.body, shown);
    if (err) platform::LogError(err.message());
  });
}

void WriteLogProcess(const std::shared_ptr<const Core>& core) {
  for (;;) {
    std::shared_ptr<WriteLog> record = core->WriteLogChan->Receive();
    platform::Go([core, record] {
      platform::WriteLine("start writelog: " + record->Tag + " " + record->Id + "\n");
      record->Process(*core);
    });
  }
}

}  // namespace core
