#include "utils/tools.h"

#include <memory>
#include <thread>

#include "platform/task.h"
#include "platform/text.h"
#include "platform/ticker.h"

namespace utils {

constexpr std::chrono::nanoseconds kMinInterval = std::chrono::milliseconds(100);

void TickerWrapper(std::chrono::nanoseconds mdura, std::vector<std::string> ary, PushRestQ pr) {
  // The ticking task and its calls may outlive this call, so they share
  // the list and the callback rather than borrow them.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(ary));
  auto call = std::make_shared<const PushRestQ>(std::move(pr));
  const auto n = static_cast<int64_t>(list->size());

  std::chrono::nanoseconds interval(mdura.count() / (n + 2));
  if (interval < kMinInterval) interval = kMinInterval;
  auto ticker = std::make_shared<platform::Ticker>(interval);

  platform::Go([ticker, list, call, n] {
    for (int64_t next = 0;; ++next) {
      ticker->Wait();
      if (next >= n - 1) {
        ticker->Stop();
        return;
      }
      platform::Go([list, call, next] {
        platform::Error err = (*call)(next, *list);
        if (err) platform::Println("inner err: ", err);
      });
    }
  });

  std::this_thread::sleep_for(mdura);
}

}  // namespace utils
