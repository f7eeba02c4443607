// A candle scan loop: fires once per cycle at a fixed second, reads the
// watch list and spreads one fetch job per member (but the last) over its
// window onto the job list.
#include "app/scan_loop.h"

#include <chrono>
#include <limits>
#include <memory>
#include <random>

#include "app/fan_out.h"
#include "core/bar_period.h"
#include "core/core.h"
#include "core/redis_names.h"
#include "core/rest_queue.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/service.h"
#include "platform/ticker.h"

namespace app {

using platform::Error;
using platform::Println;

namespace {

using ListChannel = platform::Channel<std::vector<std::string>>;

// mdura seconds as a window; a value too large for nanoseconds saturates.
std::chrono::nanoseconds WindowOf(int64_t mdura) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
  if (mdura > kMax) return std::chrono::nanoseconds::max();
  if (mdura < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(mdura);
}

// Two's-complement arithmetic: a foreign bar period with a huge count must
// not overflow into undefined behaviour.
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

PushRestQ JobBuilder(std::shared_ptr<const core::Core> core, std::string barPeriod, int64_t rge) {
  return [core, barPeriod, rge](int64_t index, const std::vector<std::string>& list) -> Error {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return Error("index out of range");
    int64_t nowNanos = platform::UnixNanos();
    // A generator per call: calls run in tasks of their own, and nothing is
    // shared between them.
    std::mt19937_64 gen(static_cast<uint64_t>(nowNanos));
    int64_t a = 0;
    if (rge > 0) a = std::uniform_int_distribution<int64_t>(0, rge - 1)(gen);
    int64_t m = core::PeriodToMinutes(barPeriod);
    const std::string& member = list[static_cast<size_t>(index)];
    Println("instId: ", member);

    int64_t minuteStart = nowNanos / 1000000 / 60000 * 60000;
    core::RestQueue job;
    job.InstId = member;
    job.Bar = barPeriod;
    job.After = static_cast<int64_t>(static_cast<uint64_t>(minuteStart) -
                                     static_cast<uint64_t>(WrapMul(WrapMul(a, m), 60000)));
    std::string js = core::RestQueueJson(job);
    Println("allCoins lpush js:", js);
    (void)core->redis()->LPush(std::string(core::names::kJobList), js);  // a lost job is not reported
    return Error();
  };
}

// Fires when the Unix second modulo period equals delay, taking one tick of
// the minute ticker first. A period of 0 never fires (there is no cycle);
// a negative one behaves as its absolute value, remainders keeping the
// sign of the (positive) second.
void Align(int64_t period, int64_t delay, platform::Ticker& minute, std::shared_ptr<const core::Core> core,
           ListChannel& handOver, platform::TaskGroup& tasks, std::stop_token stop) {
  for (;;) {
    int64_t s = platform::UnixSeconds();
    if (period == 0 || s % period != delay) {
      if (!platform::SleepFor(stop, std::chrono::seconds(1))) return;
      continue;
    }
    if (!minute.Wait(stop)) return;
    platform::ProgressMade();
    tasks.Start([core, &handOver](std::stop_token listStop) {
      std::vector<std::string> list = core->GetScoreList(core::names::kWatchListRead);
      Println("allCoins3", list);
      handOver.Send(std::move(list), listStop);
    });
    if (!platform::SleepFor(stop, std::chrono::seconds(1))) return;
  }
}

}  // namespace

void LoopAllCoinsList(int64_t period, int64_t delay, int64_t mdura, const std::string& barPeriod, int64_t onceCount,
                      int64_t rge, const core::Settings& settings, std::stop_token stop, ScanLoopTiming timing) {
  auto own = std::make_shared<core::Core>();
  own->Init(settings);
  std::shared_ptr<const core::Core> core = own;
  ListChannel handOver;
  Println("start LoopAllCoinsList: period: ", period, " delay: ", delay, " mdura:", mdura, " barPeriod: ", barPeriod,
          " onceCount: ", onceCount, " rge:", rge);
  platform::Ticker minute(timing.minuteTick);
  // The aligning task, list tasks and fan-out calls of this loop; they all
  // end before the loop returns, as the group is declared last.
  platform::TaskGroup tasks;
  std::stop_callback forward(stop, [&tasks] { tasks.RequestStop(); });
  tasks.Start([&](std::stop_token alignStop) { Align(period, delay, minute, core, handOver, tasks, alignStop); });

  PushRestQ builder = JobBuilder(core, barPeriod, rge);
  while (std::optional<std::vector<std::string>> list = handOver.Receive(stop)) {
    Println("allCoins allScore", *list);
    if (list->empty()) continue;
    TickerWrapper(WindowOf(mdura), std::move(*list), builder, tasks);
  }
}

}  // namespace app
