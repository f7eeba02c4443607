/*
 * Builds benchmark input in memory, without contacting Redis. A job from MakeJobs goes to
 * MakePageWork, which makes its page text with PageBody, decodes it and turns each row into store
 * commands and a record. A decoding, formatting or record error throws std::runtime_error. The
 * candle key is spelled in both MakePageWork and FirstCandleKey, so the two must change together.
 */
#include "road_data.h"

#include <hiredis/hiredis.h>

#include <cstdio>
#include <stdexcept>

#include "core/bar_period.h"
#include "core/candle.h"
#include "okex/candle_data.h"
#include "core/core.h"
#include "core/hash.h"

namespace bench {

namespace {

constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kFirstAfter = 1700000000000;  // minute-aligned

// Passing lengths keeps spaces, quotes and NUL bytes in an argument intact. Command i spans
// commandEnds[i-1], or 0 for the first, to commandEnds[i].
void AppendCommand(PageWork& work, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const std::string& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  long long n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), args.data(), lens.data());
  if (n < 0) throw std::runtime_error("redisFormatCommandArgv failed");
  work.commands.append(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
  work.commandEnds.push_back(static_cast<uint32_t>(work.commands.size()));
}

}  // namespace

std::vector<BenchJob> MakeJobs(int count) {
  std::vector<BenchJob> jobs;
  jobs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    BenchJob job;
    char id[32];
    std::snprintf(id, sizeof id, "J%05d-USDT", i);
    job.instId = id;
    // Job 1 ends 6,000,000 ms after job 0, so their pages adjoin without overlap. Job 1000 reuses
    // job 0's time, but its instId keeps the keys apart.
    job.after = kFirstAfter + int64_t(i % 1000) * kRowsPerPage * kMinuteMs;
    job.entry = R"({"InstId":")" + job.instId + R"(","Bar":")" + kBar + R"(","After":)" + std::to_string(job.after) +
                R"(,"Before":0,"Limit":")" + std::to_string(kRowsPerPage) + R"(","Duration":0,"WithWs":false})";
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::string PageBody(const BenchJob& job) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  char row[256];
  for (int k = 0; k < kRowsPerPage; ++k) {
    int64_t ts = job.after - int64_t(k + 1) * kMinuteMs;
    // Opens repeat every 50 rows: k = 49 gives 37073.5, k = 50 gives 37000 again.
    double open = 37000 + (k % 50) * 1.5;
    std::snprintf(row, sizeof row, R"(%s["%lld","%.1f","%.1f","%.1f","%.1f","12.5","%.2f","%.2f","1"])",
                  k ? "," : "", static_cast<long long>(ts), open, open + 80, open - 60, open + 20, open * 12.5,
                  open * 12.5);
    body += row;
  }
  return body + "]}";
}

PageWork MakePageWork(const BenchJob& job) {
  auto [page, err] = okex::DecodeCandleData(PageBody(job));
  if (err) throw std::runtime_error("bench page does not decode: " + err.message());
  const std::string lifetime = std::to_string(CandleLifetimeSeconds());
  const std::string index = IndexKey(job);
  PageWork work;
  for (const core::Candle& read : page->Data) {
    const std::string ts(read.Data[0].text);
    std::string key = "candle" + std::string(kBar) + "|" + job.instId + "|ts:" + ts;
    AppendCommand(work, {"SET", key, okex::RowJson(read.Data), "EX", lifetime});
    AppendCommand(work, {"GETSET", key + "|refer", "1"});
    // GETSET clears a key's expiry, so EXPIRE has to follow it.
    AppendCommand(work, {"EXPIRE", key + "|refer", lifetime});
    AppendCommand(work, {"ZADD", index, ts, key});

    // Work on a copy: ToStruct empties Data once the row is read.
    core::Candle candle = read;
    candle.InstId = job.instId;
    candle.Period = kBar;
    candle.From = "rest";
    candle.Id = core::HashString(candle.InstId + candle.Period + ts);
    if (platform::Error e = candle.ToStruct()) throw std::runtime_error("bench row: " + e.message());
    auto [json, jerr] = candle.Json();
    if (jerr) throw std::runtime_error("bench record: " + jerr.message());
    work.records.push_back(std::move(json));
  }
  return work;
}

std::string IndexKey(const BenchJob& job) { return "candle" + std::string(kBar) + "|" + job.instId + "|sortedSet"; }

std::string FirstCandleKey(const BenchJob& job) {
  // Must match row k = 0 in PageBody, one minute before job.after.
  return "candle" + std::string(kBar) + "|" + job.instId + "|ts:" + std::to_string(job.after - kMinuteMs);
}

// One minute gives 100 * sqrt(1) = 100 minutes, so 6000 seconds.
int64_t CandleLifetimeSeconds() { return core::KeyLifetime(1).count(); }

}  // namespace bench
