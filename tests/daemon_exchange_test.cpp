// The exchange as an operator sees it from the daemon's lines: down at the
// start, then back. However many requests meet it away, one line says it
// cannot be reached and one says it answers again.
#include <gtest/gtest.h>

#include <regex>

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
  std::smatch down, back;
  ASSERT_TRUE(std::regex_search(out, down, std::regex("\nexchange unreachable: 127\\.0\\.0\\.1: ([^\n]+)\n"))) << out;
  EXPECT_EQ(down[1], "connection closed without an answer") << "the reason in plain words";
  ASSERT_TRUE(std::regex_search(out, back, std::regex("\nexchange answering again after [0-9hm.]+s\n"))) << out;
  EXPECT_LT(down.position(0), back.position(0));
  EXPECT_LT(down.position(0), static_cast<std::ptrdiff_t>(out.find("fetch retry in:")));
  EXPECT_EQ(out.find("exchange unreachable: ", back.position(0)), std::string::npos) << "not told again after";
}

}  // namespace
