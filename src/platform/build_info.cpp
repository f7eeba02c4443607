#include "platform/build_info.h"

#ifndef COLLECTOR_VERSION
#define COLLECTOR_VERSION "unknown"
#endif
#ifndef COLLECTOR_COMMIT
#define COLLECTOR_COMMIT "unknown"
#endif

namespace platform {

const char* BuildVersion() { return COLLECTOR_VERSION; }
const char* BuildCommit() { return COLLECTOR_COMMIT; }

}  // namespace platform
