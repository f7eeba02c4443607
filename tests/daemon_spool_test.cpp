// The record spool of the real daemon: records wait in Redis until the
// collector has taken them, so a kill -9, a collector outage longer than the
// memory bound, a dead collector among two and a Redis restart lose none,
// and a record is delivered twice only when the collector took it and the
// answer or the deletion was lost.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/backlog_rig.h"

using namespace std::chrono_literals;
using testsupport::BacklogRig;
using testsupport::CountOf;
using testsupport::Eventually;
using Mode = testsupport::FakeCollector::Mode;

namespace {

// The rig's own records: its jobs' candles, whatever else a daemon posts.
const std::string kOurs = R"("InstId":"J)";

std::string SpoolKey(const std::string& instance) { return "collector|posts|" + instance; }

long Xlen(testsupport::RedisServer& redis, const std::string& instance) {
  std::string n = redis.Cli({"XLEN", SpoolKey(instance)});
  return n.rfind("ERR", 0) == 0 ? -1 : std::stol(n);
}

// The stream's entries: entry id -> the record's id field.
std::map<std::string, std::string> Spooled(testsupport::RedisServer& redis, const std::string& instance) {
  std::map<std::string, std::string> out;
  auto [reply, err] = redis.client().Command({"XRANGE", SpoolKey(instance), "-", "+"});
  EXPECT_FALSE(err) << err.message();
  for (const auto& entry : reply.elements) {
    if (entry.elements.size() != 2) continue;
    const auto& fields = entry.elements[1].elements;
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
      if (fields[i].str == "id") out[entry.elements[0].str] = fields[i + 1].str;
  }
  return out;
}

std::set<std::string> RecordIds(const std::map<std::string, std::string>& spooled) {
  std::set<std::string> ids;
  for (const auto& [entry, id] : spooled) ids.insert(id);
  return ids;
}

// Deliveries beyond the first, summed over every record.
size_t Duplicates(const std::map<std::string, size_t>& counts) {
  size_t n = 0;
  for (const auto& [id, times] : counts) n += times - 1;
  return n;
}

// Waits until the collector has taken `count` distinct records of ours;
// reading them all is not cheap, so it looks twice a second.
bool WaitForRecords(const testsupport::FakeCollector& collector, size_t count, std::chrono::seconds timeout) {
  return Eventually([&] { return collector.AcceptedById(kOurs).size() >= count; }, timeout, 500ms);
}

// The daemon's metrics endpoint, read one sample at a time.
class Metrics {
 public:
  Metrics() : port_(testsupport::FreePort()) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The sample's value; -1 when the endpoint or the sample is not there.
  double Get(const std::string& sample) const {
    httplib::Client scraper("127.0.0.1", port_);
    auto res = scraper.Get("/metrics");
    if (!res || res->status != 200) return -1;
    std::istringstream in(res->body);
    for (std::string line; std::getline(in, line);)
      if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ')
        return std::stod(line.substr(sample.size() + 1));
    return -1;
  }
  double Records(const std::string& outcome) const {
    return Get("collector_spool_records_total{outcome=\"" + outcome + "\"}");
  }

 private:
  int port_;
};

// Only the jobs the test pushes: no ticker poll, no scan loops.
std::map<std::string, std::string> Env(std::map<std::string, std::string> more) {
  more.emplace("COLLECTOR_SCHEDULER", "never");
  more.emplace("COLLECTOR_CANDLE_RATE", "100");
  return more;
}

// The sum of N over the drop lines in out.
long DropsReported(const std::string& out) {
  long n = 0;
  for (const std::string& line : testsupport::Lines(out)) {
    for (const char* form : {"post queue full, records dropped: ", "spool full, records dropped: "}) {
      size_t at = line.find(form);
      if (at != std::string::npos) n += std::stol(line.substr(at + std::string(form).size()));
    }
  }
  return n;
}

TEST(DaemonSpool, KillNineWhileRecordsWaitForADownCollectorThenARestartPostsEveryOne) {
  constexpr int kJobs = 100, kRows = 10;  // 1,000 records
  constexpr size_t kRecords = size_t{kJobs} * kRows;
  BacklogRig rig(/*persistentRedis=*/false, kRows);
  rig.collector.SetMode(Mode::Down);
  rig.Push(0, kJobs);
  rig.StartDaemon(Env({}));
  ASSERT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.StoredJobs() << " stored";
  ASSERT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") >= long{kRecords}; })) << Xlen(rig.redis, "rig");
  // A record can come twice only if the collector took it before the kill
  // and its entry stayed: here it took none.
  auto takenBefore = rig.collector.AcceptedById(kOurs);
  ASSERT_TRUE(rig.daemon().Signal(SIGKILL));
  ASSERT_EQ(rig.daemon().WaitExit(5s), std::optional<int>(128 + SIGKILL));
  const std::set<std::string> spooled = RecordIds(Spooled(rig.redis, "rig"));
  EXPECT_EQ(spooled.size(), kRecords);

  rig.collector.SetMode(Mode::Normal);
  rig.StartDaemon(Env({}));
  ASSERT_TRUE(WaitForRecords(rig.collector, kRecords, 120s))
      << rig.collector.AcceptedById(kOurs).size() << " of " << kRecords << " arrived";
  EXPECT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") == 0; })) << "delivered entries are deleted";
  auto counts = rig.collector.AcceptedById(kOurs);
  size_t lost = 0;
  for (const std::string& id : spooled) lost += counts.count(id) == 0;
  std::cout << "[figures] kill -9 with " << spooled.size() << " records spooled, restart: " << counts.size()
            << " arrived, " << lost << " lost, " << Duplicates(counts) << " duplicates ("
            << takenBefore.size() << " taken before the kill)\n";
  EXPECT_EQ(counts.size(), kRecords);
  EXPECT_EQ(lost, 0u);
  for (const auto& [id, times] : counts) {
    if (times == 1) continue;
    EXPECT_TRUE(takenBefore.count(id) && spooled.count(id)) << id << " came " << times << " times";
  }
}

// An orderly stop with the collector down leaves the records in the
// stream and counts them in its line; the next start posts them.
TEST(DaemonSpool, AStopLeavesUnpostedRecordsInTheStreamForTheNextStart) {
  constexpr int kJobs = 20, kRows = 10;
  constexpr size_t kRecords = size_t{kJobs} * kRows;
  BacklogRig rig(/*persistentRedis=*/false, kRows);
  rig.collector.SetMode(Mode::Down);
  rig.Push(0, kJobs);
  rig.StartDaemon(Env({{"COLLECTOR_STOP_TIMEOUT", "1"}}));
  ASSERT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.StoredJobs() << " stored";
  ASSERT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") >= long{kRecords}; })) << Xlen(rig.redis, "rig");
  ASSERT_TRUE(rig.daemon().Signal(SIGTERM));
  ASSERT_EQ(rig.daemon().WaitExit(30s), std::optional<int>(0));
  auto lines = testsupport::Lines(rig.daemon().Stdout());
  ASSERT_FALSE(lines.empty());
  const std::string unposted = " records unposted: " + std::to_string(kRecords);
  EXPECT_EQ(lines.back().rfind("stopped: jobs finished: ", 0), 0u) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(unposted)) << lines.back();
  EXPECT_EQ(Xlen(rig.redis, "rig"), long{kRecords}) << "what is unposted stays in the stream";

  rig.collector.SetMode(Mode::Normal);
  rig.StartDaemon(Env({}));
  ASSERT_TRUE(WaitForRecords(rig.collector, kRecords, 60s))
      << rig.collector.AcceptedById(kOurs).size() << " of " << kRecords << " arrived";
  EXPECT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") == 0; }));
  EXPECT_EQ(Duplicates(rig.collector.AcceptedById(kOurs)), 0u);
}

// More records than the memory bound while the collector is down: they wait
// in Redis, none is dropped, the process holds the bound and its usual
// footprint, and all arrive once the collector is back.
TEST(DaemonSpool, AnOutageLongerThanTheMemoryBoundDropsNothingAndHoldsOnlyTheBound) {
  constexpr int kRows = 100;
#ifdef COLLECTOR_EMULATED
  constexpr int kJobs = 200, kBufferMb = 1;  // 20,000 records, still 8 times the bound
#else
  constexpr int kJobs = 2000, kBufferMb = 8;  // 200,000 records, about 9 times the bound
#endif
  constexpr size_t kRecords = size_t{kJobs} * kRows;
  BacklogRig rig(/*persistentRedis=*/false, kRows);
  Metrics metrics;
  rig.collector.SetMode(Mode::Down);
  rig.StartDaemon(Env({{"COLLECTOR_POST_BUFFER_MB", std::to_string(kBufferMb)},
                       {"COLLECTOR_CANDLE_RATE", "400"},
                       {"COLLECTOR_METRICS_ADDR", metrics.Address()}}));
  // The footprint: started, every thread up, nothing queued.
  ASSERT_TRUE(Eventually([&] { return metrics.Records("spooled") == 0; })) << rig.daemon().Stdout();
  ASSERT_TRUE(Eventually([&] { return rig.sampler().Samples() >= 3; }));
  const long footprintKiB = rig.sampler().Last().rssKiB;
  // What the queue holds by its own count, the most seen while waiting.
  double queueBytes = 0, queueBytesOutage = 0;
  auto watch = [&](const std::function<bool()>& done) {
    queueBytes = std::max(queueBytes, metrics.Get("collector_post_queue_bytes"));
    return done();
  };
  rig.Push(0, kJobs);
  ASSERT_TRUE(Eventually([&] { return watch([&] { return rig.StoredJobs() >= kJobs; }); }, 300s, 250ms))
      << rig.StoredJobs() << " stored";
  ASSERT_TRUE(Eventually([&] { return watch([&] { return metrics.Records("spooled") >= double(kRecords); }); }, 60s))
      << metrics.Records("spooled");
  const long inStream = Xlen(rig.redis, "rig");
  const double spoolBytes = metrics.Get("collector_spool_bytes");
  const auto during = rig.sampler().Peak();
  queueBytesOutage = queueBytes;

  rig.collector.SetMode(Mode::Normal);
  ASSERT_TRUE(Eventually([&] { return watch([&] { return rig.collector.AcceptedById(kOurs).size() >= kRecords; }); },
                         300s, 500ms))
      << rig.collector.AcceptedById(kOurs).size() << " of " << kRecords << " arrived";
  EXPECT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") == 0; }, 60s));
  const auto peak = rig.sampler().Stop();
  auto counts = rig.collector.AcceptedById(kOurs);
  std::cout << "[figures] outage with " << kRecords << " records, post buffer " << kBufferMb
            << " MiB: footprint " << footprintKiB / 1024 << " MiB, peak rss during the outage "
            << during.rssKiB / 1024 << " MiB, over the whole run " << peak.rssKiB / 1024 << " MiB; queue at most "
            << static_cast<long>(queueBytesOutage) / 1024 << " KiB during the outage, "
            << static_cast<long>(queueBytes) / 1024 << " KiB over the run; " << inStream
            << " entries in the stream (" << static_cast<long>(spoolBytes) / (1 << 20) << " MiB by the gauge), "
            << Duplicates(counts) << " duplicates\n";
  EXPECT_EQ(inStream, long{kRecords}) << "every record waits in the stream";
  EXPECT_EQ(counts.size(), kRecords);
  EXPECT_EQ(Duplicates(counts), 0u) << "nothing was killed: each record once";
  EXPECT_EQ(metrics.Records("dropped"), 0);
  EXPECT_EQ(metrics.Records("unspooled"), 0);
  EXPECT_EQ(metrics.Records("spooled"), double(kRecords));
  EXPECT_EQ(DropsReported(rig.daemon().Stdout()), 0);
  EXPECT_LE(queueBytes, double(kBufferMb << 20)) << "the queue keeps its bound";
  // While the collector takes nothing, only the retries' window stays in
  // memory (the queue's count leaves out the few posts under way).
  EXPECT_LE(queueBytesOutage, 256.0 * 1024) << "the rest waits in the stream";
#if !defined(COLLECTOR_SANITIZED) && !defined(COLLECTOR_EMULATED)
  // Measured: 11 MiB over the footprint during the outage (pages being
  // fetched and stored, the window, the allocator's arenas); all 200,000
  // records in memory would be some 170 MiB.
  EXPECT_LT(during.rssKiB - footprintKiB, long{kBufferMb + 8} * 1024)
      << "footprint " << footprintKiB << " KiB, peak " << during.rssKiB << " KiB";
  // Working it off fills the queue to its bound, and a queue full to its
  // 8 MiB holds about 32 MiB of heap (each record's entry, strings and
  // counts around the bytes the bound counts): 35 MiB over the footprint
  // measured. That does not grow with the backlog.
  EXPECT_LT(peak.rssKiB - footprintKiB, long{4 * kBufferMb + 16} * 1024)
      << "working the spool off holds the bound too: footprint " << footprintKiB << " KiB, peak " << peak.rssKiB
      << " KiB";
#endif
}

// A spool smaller than the outage: the oldest records are dropped, and
// every record spooled either arrives or is counted as dropped.
TEST(DaemonSpool, AFullSpoolDropsTheOldestAndCountsThemExactly) {
  constexpr int kJobs = 100, kRows = 100;  // 10,000 records, about 4 MiB
  constexpr size_t kRecords = size_t{kJobs} * kRows;
  BacklogRig rig(/*persistentRedis=*/false, kRows);
  Metrics metrics;
  rig.collector.SetMode(Mode::Down);
  rig.Push(0, kJobs);
  rig.StartDaemon(Env({{"COLLECTOR_SPOOL_MB", "1"},
                       {"COLLECTOR_POST_BUFFER_MB", "1"},
                       {"COLLECTOR_METRICS_ADDR", metrics.Address()}}));
  ASSERT_TRUE(rig.WaitStored(kJobs, 120s)) << rig.StoredJobs() << " stored";
  ASSERT_TRUE(Eventually([&] { return metrics.Records("spooled") >= double(kRecords); }, 60s))
      << metrics.Records("spooled");
  const long inStream = Xlen(rig.redis, "rig");

  rig.collector.SetMode(Mode::Normal);
  // Done when every record spooled is delivered or dropped.
  ASSERT_TRUE(Eventually(
      [&] {
        return metrics.Records("deleted") + metrics.Records("dropped") >= metrics.Records("spooled") &&
               Xlen(rig.redis, "rig") == 0;
      },
      120s, 250ms))
      << "deleted " << metrics.Records("deleted") << ", dropped " << metrics.Records("dropped") << ", spooled "
      << metrics.Records("spooled");
  const double spooled = metrics.Records("spooled"), dropped = metrics.Records("dropped");
  auto counts = rig.collector.AcceptedById(kOurs);
  std::cout << "[figures] spool of 1 MiB, " << kRecords << " records: " << inStream << " held in the stream, "
            << dropped << " dropped, " << counts.size() << " arrived, " << Duplicates(counts) << " duplicates\n";
  EXPECT_EQ(spooled, double(kRecords));
  EXPECT_GT(dropped, 0) << "the outage outgrew the spool";
  EXPECT_EQ(Duplicates(counts), 0u);
  EXPECT_EQ(spooled - double(counts.size()), dropped) << "spooled - arrived = dropped";
  EXPECT_EQ(DropsReported(rig.daemon().Stdout()), static_cast<long>(dropped)) << "the lines count every drop";
  // The last job was stored last: the oldest go, its records stay. (The
  // first job's may still be in memory when the stream fills, and those
  // are posted from there.)
  auto arrived = [&](int job) {
    return rig.collector.AcceptedById(R"("InstId":")" + BacklogRig::InstId(job) + "\"").size();
  };
  EXPECT_EQ(arrived(kJobs - 1), size_t{kRows}) << "the last job's records are among the newest";
}

// Two collectors, each with a collector double of its own. The first's
// double is down while it spools, then takes posts slowly, and it is killed
// with posts under way; the survivor takes over its stream. Every record
// arrives; a record comes twice only if the first one's double took it and
// its entry was still in the stream at the kill.
TEST(DaemonSpool, ASurvivorPostsADeadCollectorsSpoolOnce) {
  constexpr int kJobs = 100, kRows = 10;
  constexpr size_t kRecords = size_t{kJobs} * kRows;
  BacklogRig rig(/*persistentRedis=*/false, kRows);
  testsupport::FakeCollector otherCollector;  // the survivor's
  rig.collector.SetMode(Mode::Down);
  rig.Push(0, kJobs);
  auto env = [&](const std::string& instance, const std::string& collector) {
    return std::map<std::string, std::string>{{"REDIS_URL", rig.redis.address()},
                                              {"ZARVIK_FluentBitUrl", collector},
                                              {"COLLECTOR_INSTANCE", instance},
                                              {"COLLECTOR_SCHEDULER", "never"},
                                              {"COLLECTOR_CANDLE_RATE", "50"},
                                              {"TZ", "UTC"}};
  };
  auto dirA = rig.OtherDir(), dirB = rig.OtherDir();
  testsupport::Daemon a(dirA->path(), env("a", rig.collector.Address()));
  testsupport::Daemon b(dirB->path(), env("b", otherCollector.Address()));
  ASSERT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.StoredJobs() << " stored";
  ASSERT_TRUE(Eventually([&] {
    return static_cast<size_t>(std::max(Xlen(rig.redis, "a"), 0L)) + otherCollector.AcceptedById(kOurs).size() >= kRecords;
  }))
      << Xlen(rig.redis, "a") << " in a's stream";
  ASSERT_GT(Xlen(rig.redis, "a"), 0) << "a took some of the jobs";

  // Its double comes back slowly: a's posts are taken and their answers wait.
  rig.collector.SetMode(Mode::Slow, 2s);
  ASSERT_TRUE(rig.collector.WaitForPosts(4, 60s)) << "a posts again";
  ASSERT_TRUE(a.Signal(SIGKILL));
  ASSERT_TRUE(a.WaitExit(5s).has_value());
  const auto left = Spooled(rig.redis, "a");
  const std::set<std::string> leftIds = RecordIds(left);

  const std::string line = "records taken over from a: " + std::to_string(left.size()) + "\n";
  ASSERT_TRUE(b.WaitFor([&](const std::string& o) { return o.find(line) != std::string::npos; }, 60s))
      << "no \"" << line << "\" in\n"
      << b.Stdout().substr(0, 4000);
  ASSERT_TRUE(Eventually(
      [&] {
        std::set<std::string> ids;
        for (const auto* c : {&rig.collector, &otherCollector})
          for (const auto& [id, times] : c->AcceptedById(kOurs)) ids.insert(id);
        return ids.size() >= kRecords;
      },
      60s, 500ms));
  EXPECT_TRUE(Eventually([&] { return Xlen(rig.redis, "a") <= 0 && Xlen(rig.redis, "b") == 0; }));

  // Read only now: a post the killed one had written whole may still reach
  // its double after the kill, and that record is one its double took.
  const auto takenFromA = rig.collector.AcceptedById(kOurs);
  std::map<std::string, size_t> all = otherCollector.AcceptedById(kOurs);
  for (const auto& [id, times] : takenFromA) all[id] += times;
  size_t allowed = 0;
  for (const auto& [id, times] : takenFromA) allowed += leftIds.count(id);
  std::cout << "[figures] two collectors, one killed with " << left.size() << " records spooled and "
            << takenFromA.size() << " taken by its collector: " << Duplicates(all) << " duplicates (at most "
            << allowed << " could be)\n";
  EXPECT_EQ(all.size(), kRecords);
  for (const auto& [id, times] : all) {
    if (times == 1) continue;
    EXPECT_EQ(times, 2u) << id;
    EXPECT_TRUE(takenFromA.count(id) && leftIds.count(id)) << id << " came twice";
  }
  EXPECT_EQ(CountOf(b.Stdout(), "records taken over from a: "), 1u) << "taken over once";
}

// Redis killed (appendonly, fsync always) and started again while records
// wait only in the stream: every entry it had acknowledged is there after
// the restart, and arrives.
TEST(DaemonSpool, ARedisRestartMidSpoolLosesNothingItAcknowledged) {
  constexpr int kJobs = 800, kRows = 10;  // 8,000 records, about 3 MiB
  constexpr size_t kRecords = size_t{kJobs} * kRows;
  BacklogRig rig(/*persistentRedis=*/true, kRows);
  Metrics metrics;
  rig.collector.SetMode(Mode::Down);
  rig.Push(0, kJobs);
  // Records past the 1 MiB in memory wait in the stream alone.
  rig.StartDaemon(Env({{"COLLECTOR_POST_BUFFER_MB", "1"}, {"COLLECTOR_METRICS_ADDR", metrics.Address()}}));
  ASSERT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") >= long{kRecords} * 3 / 4; }, 60s))
      << Xlen(rig.redis, "rig");
  const auto acknowledged = Spooled(rig.redis, "rig");
  auto killed = std::chrono::steady_clock::now();
  rig.redis.Kill();
  // Away 2 s: the outage's length is part of the fault.
  std::this_thread::sleep_until(killed + 2s);
  rig.redis.Restart();
  // The test's own connection died with the server; the next one is new.
  ASSERT_TRUE(Eventually([&] { return rig.redis.Cli({"PING"}) == "PONG"; }));
  const auto kept = Spooled(rig.redis, "rig");
  size_t missing = 0;
  for (const auto& [entry, id] : acknowledged) {
    auto it = kept.find(entry);
    missing += it == kept.end() || it->second != id;
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged entries, not kept across the restart";

  ASSERT_TRUE(rig.WaitStored(kJobs, 120s)) << rig.StoredJobs() << " stored";
  rig.collector.SetMode(Mode::Normal);
  ASSERT_TRUE(WaitForRecords(rig.collector, kRecords, 120s))
      << rig.collector.AcceptedById(kOurs).size() << " of " << kRecords << " arrived";
  auto counts = rig.collector.AcceptedById(kOurs);
  size_t lost = 0;
  for (const auto& [entry, id] : acknowledged) lost += counts.count(id) == 0;
  // A page whose round met Redis going away is stored again whole; entries
  // of it Redis took before its answer was lost stay too. Those pages'
  // records are the only ones that may come twice: the collector took
  // nothing before Redis came back.
  std::set<std::string> metRedisAway;
  for (const std::string& line : testsupport::Lines(rig.daemon().Stdout())) {
    if (line.rfind("store retry in: ", 0) != 0) continue;
    std::istringstream words(line.substr(16));
    std::string wait, inst;
    words >> wait >> inst;
    metRedisAway.insert(inst);
  }
  size_t explained = 0;
  for (const std::string& inst : metRedisAway)
    explained += Duplicates(rig.collector.AcceptedById(R"("InstId":")" + inst + "\""));
  std::cout << "[figures] Redis killed with " << acknowledged.size() << " entries acknowledged: " << lost
            << " of them lost, " << counts.size() << " of " << kRecords << " records arrived, "
            << Duplicates(counts) << " duplicates, all in the " << metRedisAway.size()
            << " pages whose store met Redis away: " << (explained == Duplicates(counts) ? "yes" : "no")
            << "; spooled " << metrics.Records("spooled") << ", unspooled " << metrics.Records("unspooled") << "\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(counts.size(), kRecords);
  EXPECT_EQ(Duplicates(counts), explained) << "records that came twice outside the pages Redis failed";
  EXPECT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") == 0; }, 60s));
}

}  // namespace

namespace {

// The records a batched post's line names, or 1 for a post of one record.
size_t RecordsOfLine(const std::string& line) {
  size_t at = line.find(" records [");
  if (at == std::string::npos) return 1;
  size_t start = line.rfind(' ', at - 1) + 1;
  return std::stoul(line.substr(start, at - start));
}

// Batched posts: records spooled while the collector was down arrive once
// each in posts of up to the batch, their entries are deleted, and lines
// and counts are of records.
TEST(DaemonSpool, BatchedPostsDeliverEachRecordOnceAndDeleteItsEntry) {
  constexpr int kJobs = 30, kRows = 100;
  constexpr size_t kRecords = size_t{kJobs} * kRows;
  BacklogRig rig(/*persistentRedis=*/false, kRows);
  Metrics metrics;
  rig.collector.SetMode(Mode::Down);
  rig.Push(0, kJobs);
  rig.StartDaemon(Env({{"COLLECTOR_POST_BATCH", "100"}, {"COLLECTOR_METRICS_ADDR", metrics.Address()}}));
  ASSERT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.StoredJobs() << " stored";
  ASSERT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") >= long{kRecords}; })) << Xlen(rig.redis, "rig");
  rig.collector.SetMode(Mode::Normal);
  ASSERT_TRUE(WaitForRecords(rig.collector, kRecords, 60s))
      << rig.collector.AcceptedById(kOurs).size() << " of " << kRecords << " arrived";
  EXPECT_TRUE(Eventually([&] { return Xlen(rig.redis, "rig") == 0; })) << "delivered entries are deleted";
  EXPECT_TRUE(Eventually([&] { return metrics.Records("deleted") == double(kRecords); })) << metrics.Records("deleted");
  EXPECT_EQ(Duplicates(rig.collector.AcceptedById(kOurs)), 0u);

  size_t candlePosts = 0;
  for (const auto& p : rig.collector.Posts()) {
    if (p.status != 201 || p.path.rfind("/brisol.log.candle.", 0) != 0) continue;
    ++candlePosts;
    EXPECT_LE(p.body.size(), size_t{1} << 20);
  }
  EXPECT_LT(candlePosts, kRecords / 10) << "records share posts";
  EXPECT_GE(metrics.Get("collector_posts_total{outcome=\"sent\"}"), double(kRecords));

  ASSERT_TRUE(rig.daemon().Signal(SIGTERM));
  ASSERT_EQ(rig.daemon().WaitExit(30s), std::optional<int>(0));
  // The lines of the taken posts name every record.
  size_t named = 0;
  for (const std::string& line : testsupport::Lines(rig.daemon().Stdout())) {
    if (line.rfind("requested, response: ", 0) != 0 || line.find("/brisol.log.candle.1m ") == std::string::npos ||
        line.find(" &{201 ") == std::string::npos)
      continue;
    size_t n = RecordsOfLine(line);
    EXPECT_LE(n, 100u) << line;
    named += n;
  }
  EXPECT_EQ(named, kRecords);
  EXPECT_TRUE(testsupport::Lines(rig.daemon().Stdout()).back().ends_with(" records unposted: 0"));
}

}  // namespace
