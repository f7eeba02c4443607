// The edges of the daemon a person touches: its arguments, its stop on a
// closed terminal, the one line that says what it runs with, and a
// collector address left out.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/build_info.h"
#include "support/backlog_rig.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::BacklogRig;
using testsupport::CountOf;
using testsupport::Daemon;

namespace {

// The variables named in the first column of the README's Environment table.
std::vector<std::string> DocumentedVariables() {
  // The README is read from the source directory compiled into the test, so the check does not
  // depend on where the test is run.
  std::ifstream in(std::string(COLLECTOR_SOURCE_DIR) + "/README.md");
  std::vector<std::string> names;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    // Each second-level heading switches the flag, so reading starts at the Environment heading
    // and ends at the next one. Tables in other sections are passed over.
    if (line.rfind("## ", 0) == 0) inTable = line == "## Environment";
    if (!inTable || line.rfind("| `", 0) != 0) continue;
    // Cuts out the text between the first two bars. A row starting "| `A`, `B` | text" leaves "
    // `A`, `B` ", from which the loop below takes A and B, so one row may document several
    // variables.
    std::string first = line.substr(1, line.find('|', 1) - 1);
    for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', at)) {
      size_t end = first.find('`', at + 1);
      names.push_back(first.substr(at + 1, end - at - 1));
      // Moves past the closing backtick; otherwise the next search would take it for the opening
      // one of another name.
      at = end + 1;
    }
  }
  return names;
}

TEST(DaemonEntry, ArgumentsAnswerAndExitWithoutStarting) {
  testsupport::TempDir dir;
  const std::string version =
      "okx-collector " + std::string(platform::BuildVersion()) + " (commit " + std::string(platform::BuildCommit()) + ")\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout, usageOnStderr;
    std::string stdoutIs, stderrStarts;
  } cases[] = {
      {{"--help"}, 0, true, false, "", ""},
      {{"-h"}, 0, true, false, "", ""},
      {{"--version"}, 0, false, false, version, ""},
      {{"--verbose"}, 2, false, true, "", "okx-collector: unexpected argument: --verbose\n"},
      {{"--help", "more"}, 2, false, true, "", "okx-collector: unexpected argument: more\n"},
      {{"bad\narg"}, 2, false, true, "", "okx-collector: unexpected argument: bad\\narg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Daemon d(dir.path(), {}, COLLECTOR_BINARY, c.args);
    ASSERT_EQ(d.WaitExit(30s), std::optional<int>(c.status));
    const std::string out = d.Stdout(), err = d.Stderr();
    EXPECT_EQ(out.find("当前环境"), std::string::npos) << "nothing started";
    EXPECT_EQ(out.find("usage: okx-collector [-h | --help | --version]\n") == 0, c.usageOnStdout) << out;
    if (!c.usageOnStdout) {
      EXPECT_EQ(out, c.stdoutIs);
    }
    EXPECT_EQ(err.rfind(c.stderrStarts, 0), 0u) << err;
    EXPECT_EQ(err.find("usage: okx-collector") != std::string::npos, c.usageOnStderr) << err;
  }

  // The version names a commit, or says it cannot.
  std::string commit(platform::BuildCommit());
  EXPECT_TRUE(commit == "unknown" ||
              (commit.size() >= 4 && commit.find_first_not_of("0123456789abcdef") == std::string::npos))
      << commit;

  // Every documented variable is in the usage, with its default.
  Daemon help(dir.path(), {}, COLLECTOR_BINARY, {"--help"});
  ASSERT_EQ(help.WaitExit(30s), std::optional<int>(0));
  const std::string usage = help.Stdout();
  std::vector<std::string> names = DocumentedVariables();
  ASSERT_GE(names.size(), 20u) << "the README's table was not read";
  for (const std::string& name : names) {
    size_t at = usage.find("\n  " + name + " ");
    ASSERT_NE(at, std::string::npos) << name << " is missing from:\n" << usage;
    size_t end = usage.find('\n', at + 1);
    std::string line = usage.substr(at + 1, end - at - 1);
    EXPECT_NE(line.find(" ["), std::string::npos) << "no default: " << line;
    EXPECT_EQ(line.back(), ']') << line;
  }
  EXPECT_NE(usage.find("  COLLECTOR_FETCH_INFLIGHT "), std::string::npos);
  EXPECT_NE(usage.find(" [16]\n"), std::string::npos) << "defaults are the settings' own";
}

// A closed terminal (SIGHUP) stops in order: fetches under way get their
// time, unfinished jobs go back, and the exit is clean.
TEST(DaemonEntry, HangupStopsInOrder) {
  BacklogRig rig;
  rig.exchange.SetMode(testsupport::ExchangeMode::Hang);
  // Five jobs that cannot finish while the exchange hangs. With the scheduler off, no scan loop
  // adds jobs, so the exact counts at the end hold.
  rig.Push(0, 5);
  rig.StartDaemon({{"COLLECTOR_STOP_TIMEOUT", "1"}, {"COLLECTOR_SCHEDULER", "never"}});
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The signal must not come before all five fetches are under way, or the test would show only
  // that untouched jobs stay in the queue.
  while (rig.exchange.Stats().inFlight < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(rig.exchange.Stats().inFlight, 5) << rig.daemon().Stdout();
  ASSERT_TRUE(rig.daemon().Signal(SIGHUP));
  ASSERT_EQ(rig.daemon().WaitExit(60s), std::optional<int>(0));
  // With one second to finish and an exchange that never answers, the split is fixed: 0 finished,
  // 5 put back, and no records, since no candle arrived.
  EXPECT_NE(rig.daemon().Stdout().find("stopped: jobs finished: 0 jobs put back: 5 records unposted: 0\n"),
            std::string::npos)
      << rig.daemon().Stdout();
  EXPECT_EQ(rig.Llen(BacklogRig::kProcessing), 0);
  EXPECT_EQ(rig.Llen("restQueue"), 5);
}

// The summary line: after the context's lines and the clock probe, before
// any task's; addresses shown, passwords never.
TEST(DaemonEntry, OneSummaryLineAfterStartUpWithoutSecrets) {
  const std::string password = "summary-pw-5e1f0c9a";
  testsupport::RedisServer redis(password);
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json",
            testsupport::SettingsFor("", "http://127.0.0.1:1", "k", "secret-key-77aa", "pass-phrase-88bb",
                                     redis.address(), password));
  const std::string metricsAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  {
    Daemon d(dir.path(), {{"ZARVIK_FluentBitUrl", "127.0.0.1:9"},
                          {"COLLECTOR_INSTANCE", "entry-a"},
                          {"COLLECTOR_METRICS_ADDR", metricsAddr}});
    const std::string want = "settings: config: configs/basicConfig.json redis: " + redis.address() +
                             " db: 0 log collector: 127.0.0.1:9 instance: entry-a scheduler: lease metrics: " +
                             metricsAddr + "\n";
    ASSERT_TRUE(d.WaitFor([](const std::string& o) { return CountOf(o, "start LoopAllCoinsList:") == 10; }, 30s))
        << d.Stdout();
    ASSERT_TRUE(d.Signal(SIGTERM));
    ASSERT_EQ(d.WaitExit(30s), std::optional<int>(0));
    const std::string out = d.Stdout();
    ASSERT_EQ(CountOf(out, "settings: "), 1u) << out;
    size_t line = out.find(want);
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_LT(out.find("serverSystem time:"), line) << "after the clock probe";
    EXPECT_LT(out.find("gitCommitID: "), line);
    size_t firstLabel = std::min(out.find("LoopAllCoinsList2\n"), out.find("LoopAllCoinsList1\n"));
    EXPECT_LT(line, firstLabel) << "before any scan loop's label";
    EXPECT_EQ(out.find("records are not forwarded"), std::string::npos);
    for (const std::string& secret : {password, std::string("secret-key-77aa"), std::string("pass-phrase-88bb")}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(d.Stderr().find(secret), std::string::npos) << secret;
    }
  }

  // Sentinels in place of an address, a configuration file named, and a
  // user and password in front of an address: masked in the line.
  testsupport::TempDir bare;
  bare.Write("named.json", testsupport::SettingsFor("", "http://127.0.0.1:1", "k", "s", "p"));
  Daemon d(bare.path(), {{"REDIS_SENTINELS", "127.0.0.1:1,127.0.0.1:2"},
                         {"REDIS_MASTER_NAME", "mymaster"},
                         {"ZARVIK_FluentBitUrl", "user:collector-pw-41@127.0.0.1:9"},
                         {"COLLECTOR_INSTANCE", "entry-b"},
                         {"COLLECTOR_SCHEDULER", "never"},
                         {"COLLECTOR_CONFIG_FILE", bare.path() + "/named.json"}});
  ASSERT_TRUE(d.WaitFor([](const std::string& o) { return o.find("settings: ") != std::string::npos; }, 60s))
      << d.Stdout();
  EXPECT_NE(d.Stdout().find("settings: config: " + bare.path() + "/named.json redis: sentinels 127.0.0.1:1,127.0.0.1:2 master mymaster db: 0 "
                            "log collector: ******@127.0.0.1:9 instance: entry-b scheduler: never metrics: off\n"),
            std::string::npos)
      << d.Stdout();
  EXPECT_EQ(d.Stdout().find("collector-pw-41"), std::string::npos);
}

// No collector address: said once at start, and each record's post fails
// at once with its lines, is never tried again and is not left unposted.
TEST(DaemonEntry, MissingCollectorAddressFailsEachPostOnce) {
  constexpr int kJobs = 4;
  constexpr size_t kRecords = kJobs * BacklogRig::kRows;
  BacklogRig rig;
  rig.Push(0, kJobs);
  rig.StartDaemon({{"ZARVIK_FluentBitUrl", ""}, {"COLLECTOR_SCHEDULER", "never"}});
  // Storing and posting are waited for separately, since stored candles do not show that their
  // posts have been tried and logged.
  ASSERT_TRUE(rig.WaitStored(kJobs, 60s)) << rig.daemon().Stdout();
  ASSERT_TRUE(rig.daemon().WaitFor(
      [&](const std::string& o) { return CountOf(o, "requested, response: ") >= kRecords; }, 30s))
      << rig.daemon().Stdout();
  ASSERT_TRUE(rig.daemon().Signal(SIGTERM));
  ASSERT_EQ(rig.daemon().WaitExit(30s), std::optional<int>(0));

  const std::string out = rig.daemon().Stdout(), err = rig.daemon().Stderr();
  EXPECT_EQ(CountOf(out, "ZARVIK_FluentBitUrl not set: records are not forwarded\n"), 1u);
  // Four jobs with kRows candles each give kRecords. Equal counts of start and result lines, taken
  // after the exit, show that no record was tried twice or passed over.
  EXPECT_EQ(CountOf(out, "start writelog: brisol.log.candle.1m "), kRecords);
  // Once each, the stop's drain included.
  EXPECT_EQ(CountOf(out, "requested, response: "), kRecords);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("requested, response: ", 0) != 0) continue;
    EXPECT_EQ(line.rfind("requested, response: http:///brisol.log.candle.1m {", 0), 0u) << line;
    // The ending is a space and five characters, six in all. The size is checked first because
    // subtracting 6 from a shorter length would wrap around.
    EXPECT_TRUE(line.size() > 6 && line.substr(line.size() - 6) == " <nil>") << line;
  }
  EXPECT_EQ(CountOf(err, "\terror\tPost \"http:///brisol.log.candle.1m\": no collector address"), kRecords) << err;
  EXPECT_NE(out.find("records unposted: 0\n"), std::string::npos) << out;
  // The rig's collector is there to be reached, so its empty list shows that the daemon did not
  // fall back to some other address.
  EXPECT_TRUE(rig.collector.Posts().empty());
}

}  // namespace
