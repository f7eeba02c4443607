#include "platform/logger.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/text.h"

namespace platform {

void LogError(std::string_view message) {
  // Built once and never torn down: posts may still log while the process ends.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("collector", sink);
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%l\t%v");
    return l;
  }();
  logger->error("{}", Escaped(message));  // one record, one line
}

}  // namespace platform
