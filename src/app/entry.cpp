#include <chrono>
#include <thread>

#include "app/tasks.h"
#include "platform/task.h"
#include "platform/ticker.h"
#include "platform/text.h"

namespace app {

namespace {

// The candle schedule: a constant of the entry, not a setting.
constexpr ScanLoopRow kScanLoops[] = {
    {"LoopAllCoinsList2", 380, 90, 380, "15m", 4, 7},
    {"LoopAllCoinsList2", 510, 90, 500, "30m", 5, 8},
    {"LoopAllCoinsList2", 770, 0, 760, "1H", 9, 12},
    {"LoopAllCoinsList2", 820, 0, 820, "2H", 12, 15},
    {"LoopAllCoinsList1", 1280, 150, 1280, "4H", 15, 19},
    {"LoopAllCoinsList1", 1440, 180, 1440, "6H", 17, 21},
    {"LoopAllCoinsList1", 1680, 180, 1680, "12H", 19, 23},
    {"LoopAllCoinsList1", 1920, 4, 1920, "1D", 25, 30},
    {"LoopAllCoinsList1", 3840, 220, 3840, "2D", 26, 31},
    {"LoopAllCoinsList1", 6400, 4, 6400, "5D", 28, 35},
};

constexpr auto kTickerPeriod = std::chrono::seconds(60);

// First poll at once; then a new poll task on every tick, without waiting
// for the one before.
void TickerTask(const std::shared_ptr<const core::Core>& ctx) {
  RestTicker(ctx);
  platform::Ticker ticker(kTickerPeriod);
  while (ticker.Wait()) platform::Go([ctx] { RestTicker(ctx); });
}

}  // namespace

void RunCollector() {
  auto main = std::make_shared<core::Core>();
  main->Init();
  std::shared_ptr<const core::Core> ctx = main;
  ctx->ShowSysTime();

  platform::Go([ctx] { TickerTask(ctx); });
  for (const ScanLoopRow& row : kScanLoops) {
    platform::Go([row] {
      platform::Println(row.label);
      LoopAllCoinsList(row.period, row.delay, row.mdura, row.barPeriod, row.onceCount, row.rge);
    });
  }
  platform::Go([ctx] { LoopSaveCandle(ctx); });
  platform::Go([ctx] { core::WriteLogProcess(ctx); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace app
