#pragma once
// What this binary was built from: the project's version and the commit of
// its sources ("unknown" when built outside a git checkout).
#include <string_view>

namespace platform {

std::string_view BuildVersion();
std::string_view BuildCommit();

}  // namespace platform
