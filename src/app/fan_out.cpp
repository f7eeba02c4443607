#include "app/fan_out.h"

#include <memory>

#include "platform/text.h"
#include "platform/ticker.h"

namespace app {

constexpr std::chrono::nanoseconds kMinInterval = std::chrono::milliseconds(100);

void TickerWrapper(std::chrono::nanoseconds mdura, std::vector<std::string> ary, PushRestQ pr,
                   platform::TaskGroup& tasks) {
  // The ticking task and its calls may outlive this call, so they share
  // the list and the callback rather than borrow them.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(ary));
  auto call = std::make_shared<const PushRestQ>(std::move(pr));
  const auto n = static_cast<int64_t>(list->size());

  std::chrono::nanoseconds interval(mdura.count() / (n + 2));
  if (interval < kMinInterval) interval = kMinInterval;

  tasks.Start([&tasks, interval, list, call, n](std::stop_token stop) {
    platform::Ticker ticker(interval);
    for (int64_t next = 0; next < n - 1; ++next) {
      if (!ticker.Wait(stop)) return;
      tasks.Start([list, call, next](std::stop_token) {
        platform::Error err = (*call)(next, *list);
        if (err) platform::Println("inner err: ", err);
      });
    }
    ticker.Wait(stop);  // the task ends at the tick after the last call
  });

  platform::SleepFor(tasks.token(), mdura);
}

}  // namespace app
