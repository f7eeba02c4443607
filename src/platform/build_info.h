#pragma once
// What this binary was built from, fixed when the build was configured.

namespace platform {

const char* BuildVersion();  // the project's version, as 1.0.0
const char* BuildCommit();   // the short commit hash, or "unknown" outside a git checkout

}  // namespace platform
