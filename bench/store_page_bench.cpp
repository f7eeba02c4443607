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

#include "core/candle_data.h"
#include "core/core.h"
#include "road_data.h"
#include "support/core_fixture.h"
#include "support/redis_server.h"

namespace {

struct StoreRig {
  testsupport::RedisServer redis;
  std::shared_ptr<core::Core> core;
  std::shared_ptr<core::CandleData> page;
  std::jthread forwarder;  // takes the records as the log forwarder would

  StoreRig() {
    core = testsupport::MakeCore(testsupport::SettingsFor("", "http://127.0.0.1:1", "k", "s", "p", redis.address()),
                                 "", redis.address());
    auto chan = core->WriteLogChan;
    forwarder = std::jthread([chan](std::stop_token stop) {
      while (chan->Receive(stop)) {
      }
    });
    auto [p, err] = core::DecodeCandleData(bench::PageBody(bench::MakeJobs(1)[0]));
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
      rig.core->SaveCandle(id, bench::kBar, *rig.page);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * bench::kRowsPerPage);
  state.SetLabel("100-row page, candles as items");
}
BENCHMARK(BM_SaveCandlePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
