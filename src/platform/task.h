#pragma once
#include <functional>

namespace platform {

// Starts fn on a detached thread. A failure to start is printed and the
// caller goes on.
void Go(std::function<void()> fn);

}  // namespace platform
