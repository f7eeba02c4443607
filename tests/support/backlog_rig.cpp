/*
 * Queues numbered jobs in a Redis list for a daemon run as a child process, then tells how far it
 * got from the sizes of the sorted sets in Redis. A job's number fixes its instrument name, which
 * goes into both the queue entry and the key that is checked, so pushing and checking agree
 * without shared bookkeeping. StartDaemon has to run before the daemon or the sampler is used,
 * since both pointers are empty until then.
 */
#include "support/backlog_rig.h"

#include <cstdio>
#include <thread>

#include "support/core_fixture.h"

namespace testsupport {

namespace {

// Counts the instruments whose index holds at least n candles, in one call.
constexpr const char* kCountStored = R"(
local n = 0
for _, k in ipairs(redis.call('KEYS', 'candle1m|J*|sortedSet')) do
  if redis.call('ZCARD', k) >= tonumber(ARGV[1]) then n = n + 1 end
end
return n)";

}  // namespace

BacklogRig::BacklogRig(bool persistentRedis, int rows) : redis("", persistentRedis), rows_(rows) {
  // The exchange double gets the same row count that Stored and StoredJobs compare against.
  exchange.SetCandleRows(rows_);
  dir.Write("configs/basicConfig.json", SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
}

std::unique_ptr<TempDir> BacklogRig::OtherDir() const {
  auto other = std::make_unique<TempDir>();
  other->Write("configs/basicConfig.json", SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  return other;
}

BacklogRig::~BacklogRig() {
  sampler_.reset();
  daemon_.reset();
}

void BacklogRig::StartDaemon(const std::map<std::string, std::string>& extra, const std::string& binary) {
  // Both are reset first because assigning alone would build the new daemon while the old one
  // still ran, with two of them on one queue and on the same output files.
  sampler_.reset();
  daemon_.reset();
  std::map<std::string, std::string> env = {{"REDIS_URL", redis.address()},
                                            {"ZARVIK_FluentBitUrl", collector.Address()},
                                            {"COLLECTOR_INSTANCE", "rig"},
                                            {"TZ", "UTC"}};
  // An entry in extra replaces a default of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  daemon_ = std::make_unique<Daemon>(dir.path(), env, binary);
  sampler_ = std::make_unique<ProcSampler>(daemon_->pid());
}

std::string BacklogRig::InstId(int job) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "J%04d-USDT", job);
  return buf;
}

std::string BacklogRig::Entry(int job) {
  return R"({"InstId":")" + InstId(job) + R"(","Bar":"1m","After":0,"Before":0,"Limit":"","Duration":0,"WithWs":false})";
}

void BacklogRig::Push(int first, int count) {
  // All jobs go in one command, so count must be at least 1. LPUSH adds each at the head: Push(7,
  // 3) leaves J0009-USDT at the head.
  std::vector<std::string> argv = {"LPUSH", "restQueue"};
  for (int i = first; i < first + count; ++i) argv.push_back(Entry(i));
  redis.Cli(argv);
}

long BacklogRig::StoredJobs() {
  std::string n = redis.Cli({"EVAL", kCountStored, "0", std::to_string(rows_)});
  // The -1 is below every count from zero up, so WaitStored keeps polling through an error reply.
  return n.rfind("ERR", 0) == 0 ? -1 : std::stol(n);
}

bool BacklogRig::Stored(int job) {
  return redis.Cli({"ZCARD", "candle1m|" + InstId(job) + "|sortedSet"}) == std::to_string(rows_);
}

long BacklogRig::Llen(const std::string& key) {
  std::string n = redis.Cli({"LLEN", key});
  return n.rfind("ERR", 0) == 0 ? -1 : std::stol(n);
}

bool BacklogRig::WaitStored(long count, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (StoredJobs() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // A last look covers what was stored during the final sleep, and makes a zero timeout check
  // once.
  return StoredJobs() >= count;
}

size_t BacklogRig::PostedCandles() const {
  size_t n = 0;
  for (const std::string& r : collector.DistinctRecords())
    if (r.find(R"("Period":"1m")") != std::string::npos) ++n;
  return n;
}

}  // namespace testsupport
