/*
 * Answers both queries from constants fixed when the program is compiled.
 */
#include "platform/build_info.h"

#include "build_stamp.h"

namespace platform {

std::string_view BuildVersion() { return COLLECTOR_BUILD_VERSION; }
std::string_view BuildCommit() { return COLLECTOR_BUILD_COMMIT; }

}  // namespace platform
