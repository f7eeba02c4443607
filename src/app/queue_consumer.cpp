// The single consumer of "restQueue": pops jobs and fetches each in a task
// of its own.
#include "app/tasks.h"
#include "core/rest_queue.h"
#include "platform/task.h"
#include "platform/text.h"

namespace app {

using platform::Println;

void LoopSaveCandle(const std::shared_ptr<const core::Core>& core) {
  for (;;) {
    // The client backs off between failed connects, so a dead server does
    // not turn this into a busy loop.
    auto [reply, err] = core->RedisCli->BRPop("restQueue", 0);
    if (err) {
      Println("brpop err:", err);
      continue;
    }
    if (reply.size() < 2) continue;
    core::RestQueue job = core::DecodeRestQueue(reply[1]);
    Println("before: ", job.InstId);

    std::vector<std::string> parts = core::SplitAll(job.InstId, '|');
    if (parts[0] == "USDT") continue;
    if (parts.size() >= 2 && parts[1] == "position") job.InstId = parts[0] + "-USDT";
    Println("after: ", job.InstId);

    platform::Go([core, job] {
      job.Show(*core);
      job.Save(*core);
    });
  }
}

}  // namespace app
