// The exchange as an operator sees it from the daemon's lines: down at the
// start, then back. However many requests meet it away, one line says it
// cannot be reached and one says it answers again.
#include <gtest/gtest.h>

#include <string>

#include "support/backlog_rig.h"
#include "support/core_fixture.h"
#include "support/tcp_relay.h"

using namespace std::chrono_literals;
using testsupport::BacklogRig;
using testsupport::CountOf;

namespace {

TEST(DaemonExchange, UnreachableToldOnceThenItsReturn) {
  BacklogRig rig;
  // A front that resets every connection: the exchange is down.
  testsupport::TcpRelay relay(rig.exchange.Port());
  relay.SetRefuse(true);
  rig.dir.Write("configs/basicConfig.json",
                testsupport::SettingsFor("", "http://127.0.0.1:" + std::to_string(relay.Port()), "k", "s", "p"));
  rig.Push(0, 1);
  rig.StartDaemon({{"COLLECTOR_SCHEDULER", "never"}});
  // The clock probe and the fetch's first tries have met it away.
  ASSERT_TRUE(rig.daemon().WaitFor([](const std::string& o) { return CountOf(o, "fetch retry in:") >= 2; }, 60s))
      << rig.daemon().Stdout();
  relay.SetRefuse(false);
  ASSERT_TRUE(rig.WaitStored(1, 60s)) << rig.daemon().Stdout();
  ASSERT_TRUE(rig.daemon().WaitFor(
      [](const std::string& o) { return o.find("exchange answering again after ") != std::string::npos; }, 30s));

  const std::string out = rig.daemon().Stdout();
  EXPECT_EQ(CountOf(out, "exchange unreachable: "), 1u) << out;
  EXPECT_EQ(CountOf(out, "exchange answering again after "), 1u) << out;
  const std::string downStart = "\nexchange unreachable: 127.0.0.1: ";
  const size_t down = out.find(downStart);
  ASSERT_NE(down, std::string::npos) << out;
  const size_t reason = down + downStart.size();
  // A reset connection reads as closed, or on a loaded machine as refused
  // before the connect completes: plain words either way, never curl's.
  const std::string said = out.substr(reason, out.find('\n', reason) - reason);
  EXPECT_TRUE(said == "connection closed without an answer" || said == "could not connect" ||
              said == "connection refused")
      << "the reason in plain words: " << said;
  const std::string backStart = "\nexchange answering again after ";
  const size_t back = out.find(backStart);
  ASSERT_NE(back, std::string::npos) << out;
  const size_t away = back + backStart.size();
  const std::string duration = out.substr(away, out.find('\n', away) - away);
  EXPECT_TRUE(!duration.empty() && duration.back() == 's' && duration.find_first_not_of("0123456789hms.") == std::string::npos)
      << duration;
  EXPECT_LT(down, back);
  EXPECT_LT(down, out.find("fetch retry in:"));
  EXPECT_EQ(out.find("exchange unreachable: ", back), std::string::npos) << "not told again after";
}

}  // namespace
