// The candle store's cost per page against a real redis-server: SaveCandle
// with a 100-row page, as a fetch worker calls it. Every iteration stores
// under a new instrument, so each row is new and takes all four commands.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/candle_store.h"
#include "okex/candle_data.h"
#include "road_data.h"
#include "support/redis_server.h"

namespace {

struct StoreRig {
  testsupport::RedisServer redis;
  std::shared_ptr<core::WriteLogChannel> chan = std::make_shared<core::WriteLogChannel>();
  core::CandleStore store{std::make_shared<platform::RedisClient>(redis.address(), "", 0), chan};
  std::shared_ptr<okex::CandleData> page;
  std::jthread forwarder;  // takes the records as the log forwarder would

  StoreRig() {
    forwarder = std::jthread([chan = chan](std::stop_token stop) {
      while (chan->Receive(stop)) {
      }
    });
    auto [p, err] = okex::DecodeCandleData(bench::PageBody(bench::MakeJobs(1)[0]));
    if (err) throw std::runtime_error(err.message());
    page = p;
  }
};

// The store prints a line per command; the console is not what is measured.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

void BM_SaveCandlePage(benchmark::State& state) {
  static StoreRig rig;
  static int instrument = 0;
  char id[32];
  {
    QuietStdout quiet;
    for (auto _ : state) {
      std::snprintf(id, sizeof id, "S%07d-USDT", instrument++);
      rig.store.SaveCandle(id, bench::kBar, rig.page->Data, core::kFromRest);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * bench::kRowsPerPage);
  state.SetLabel("100-row page, candles as items");
}
BENCHMARK(BM_SaveCandlePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
