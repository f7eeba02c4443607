#pragma once
// Paced fan-out: works off a list one call per tick, spread over a window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/task.h"

namespace app {

// Called with the index of one item and the whole list; picks its item by
// the index. Calls for different indices may run at the same time.
using PushRestQ = std::function<platform::Error(int64_t index, const std::vector<std::string>& list)>;

// Ticks every mdura / (n + 2) (at least 100 ms) and calls pr for the indices
// 0 .. n-2, each call in a task of its own; the last item is never called
// (the candle roads' rule, names::FollowedCount).
// Holds the caller for mdura (less when the group stops) and does not wait
// for the calls. The ticking task and the calls belong to tasks.
void TickerWrapper(std::chrono::nanoseconds mdura, std::vector<std::string> ary, PushRestQ pr,
                   platform::TaskGroup& tasks);

}  // namespace app
