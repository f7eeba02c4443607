#pragma once
#include <string_view>

namespace platform {

// One record at error level on standard error, through the leveled logger.
void LogError(std::string_view message);

}  // namespace platform
