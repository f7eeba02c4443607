// Micro benchmarks of the per-minute and per-candle work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/candle.h"
#include "core/hash.h"
#include "okex/candle_data.h"
#include "core/ticker.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

// Builds a ticker response of n entries, C0-USDT onwards, with numbers as strings. It is made
// before the timed loop, so its cost is in no figure.
std::string TickersBody(int n) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (int i = 0; i < n; ++i) {
    if (i) body += ",";
    body += R"({"instType":"SPOT","instId":"C)" + std::to_string(i) +
            R"(-USDT","last":"37000.1","lastSz":"0.01","askPx":"37000.2","askSz":"1","bidPx":"37000",)"
            R"("bidSz":"2","open24h":"36000","high24h":"37500","low24h":"35800","volCcy24h":"123456789.5",)"
            R"("vol24h":"3400.2","ts":"1700000000123","sodUtc0":"36500","sodUtc8":"36600"})";
  }
  return body + "]}";
}

// One poll's worth of decoding: parse the body, read and convert every
// ticker, write its JSON.
void BM_TickerSnapshot(benchmark::State& state) {
  std::string body = TickersBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto [doc, err] = platform::json::Document::Parse(body);
    size_t bytes = 0;
    for (const auto& item : doc->Root()["data"].Items()) {
      auto [resp, derr] = core::TickerInfoResp::Decode(item);
      auto [json, jerr] = resp.Convert().ToJson();
      bytes += json.size();
    }
    // Summing the output sizes and handing the sum over keeps the compiler from dropping the
    // decoding as unused.
    benchmark::DoNotOptimize(bytes);
  }
  // The throughput is that of input parsed, not of JSON written: iterations times the body's
  // length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TickerSnapshot)->Arg(400)->Arg(1000);

void BM_CandlePageDecode(benchmark::State& state) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  // A page of 100 identical rows, the comma going before every row but the first.
  for (int i = 0; i < 100; ++i)
    body += std::string(i ? "," : "") + R"(["1700000100000","37000","37100","36900","37050","12.5","462500","462500","1"])";
  body += "]}";
  for (auto _ : state) {
    auto [page, err] = okex::DecodeCandleData(body);
    size_t bytes = 0;
    for (const core::Candle& candle : page->Data) bytes += candle.Data.Json().size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CandlePageDecode);

// The record of a stored candle, as the store forwards it: the row read,
// so its Data is null.
void BM_CandleRecordJson(benchmark::State& state) {
  core::Candle candle;
  candle.Id = core::HashString("BTC-USDT15m1700000100000");
  candle.InstId = "BTC-USDT";
  candle.Period = "15m";
  candle.From = "rest";
  candle.Timestamp = core::LocalTimeOfMillis(1700000100000);
  candle.Open = 37000.5;
  candle.High = 37100;
  candle.Low = 36900.25;
  candle.Close = 37050;
  for (auto _ : state) benchmark::DoNotOptimize(candle.Json());
}
BENCHMARK(BM_CandleRecordJson);

void BM_HashString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::HashString("BTC-USDT15m1700000100000"));
}
BENCHMARK(BM_HashString);

void BM_Println(benchmark::State& state) {
  std::vector<std::string> list = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT", "DOGE-USDT"};
  for (auto _ : state) benchmark::DoNotOptimize(platform::Sprintln("setToKey:", "candle15m|BTC-USDT|ts:1700000100000", "ts: ", "price: ", 37000.25, list));
}
BENCHMARK(BM_Println);

// Diagnostic lines written from several threads at once into a pipe that a
// reader drains, as a log collector reads the daemon's standard output.
struct StdoutPipe {
  // A duplicate of the real standard output, kept so that it can be put back after the run.
  int saved = -1;
  std::thread reader;
};
// Global because the setup and teardown callbacks share no other state. Null means that no pipe is
// in place, and RestoreStdout then does nothing.
StdoutPipe* stdoutPipe = nullptr;

// Puts a pipe in the place of descriptor 1. The original write end is closed after the copy,
// leaving descriptor 1 as the sole writer; with a second one open the reader would never see the
// end and the join in RestoreStdout would hang.
void PipeStdout(const benchmark::State&) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  stdoutPipe = new StdoutPipe;
  stdoutPipe->saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // Reads and discards until the last writer closes. Without a reader the pipe would fill and the
  // writing threads would block.
  stdoutPipe->reader = std::thread([fd = fds[0]] {
    char buf[1 << 16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
}

void RestoreStdout(const benchmark::State&) {
  if (!stdoutPipe) return;
  // Flushed before the descriptor is switched back, so lines still buffered go into the pipe and
  // not to the real output.
  platform::FlushLines();
  ::dup2(stdoutPipe->saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
  ::close(stdoutPipe->saved);
  // Must follow the dup2 above, which closes the pipe's write end and so ends the reader's loop.
  stdoutPipe->reader.join();
  delete stdoutPipe;
  stdoutPipe = nullptr;
}

void BM_WriteLine(benchmark::State& state) {
  // The line is formatted once, outside the loop, so the benchmark times the writing alone.
  const std::string line = platform::Sprintln("setToKey:", "candle1m|BTC-USDT|ts:1700000100000", "ts: ", 1700000100000, "price: ", 37000.25);
  for (auto _ : state) platform::WriteLine(line);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
// Real time is the measure because threads that contend or wait on the pipe use little CPU while
// they are held up. The pipe is set up and taken down around each run, not per thread.
BENCHMARK(BM_WriteLine)->Setup(PipeStdout)->Teardown(RestoreStdout)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
