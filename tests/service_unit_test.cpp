// The systemd unit the install ships: systemd's own checks accept it and
// rate its exposure, where systemd-analyze is there to ask.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/capture.h"
#include "support/shell.h"

namespace {

using testsupport::ShellQuoted;

std::pair<std::string, int> Shell(const std::string& command) {
  auto r = testsupport::Shell(command);
  return {r.output, r.status};
}

// The unit as cmake --install writes it, with the daemon it starts.
std::string UnitFor(const std::string& dir) {
  auto [out, status] = Shell("cmake --install " + ShellQuoted(COLLECTOR_BUILD_DIR) + " --prefix " + ShellQuoted(dir));
  EXPECT_EQ(status, 0) << out;
  return dir + "/lib/systemd/system/okx-collector.service";
}

TEST(ServiceUnit, VerifiesAndRatesWellOnExposure) {
  if (Shell("command -v systemd-analyze").second != 0) GTEST_SKIP() << "no systemd-analyze here";
  testsupport::TempDir dir;
  std::string unit = UnitFor(dir.path());
  std::ifstream check(unit);
  std::string all((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("@COLLECTOR_"), std::string::npos) << "every placeholder is filled";

  auto [verify, verifyStatus] = Shell("systemd-analyze verify --man=no '" + unit + "'");
  EXPECT_EQ(verifyStatus, 0) << verify;
  // Lines about the unit itself; other units of this host may have warnings.
  for (const std::string& line : testsupport::Lines(verify))
    EXPECT_EQ(line.find("okx-collector.service"), std::string::npos) << line;

  auto [security, securityStatus] = Shell("systemd-analyze security --offline=yes --no-pager '" + unit + "'");
  const std::string overall = "Overall exposure level for okx-collector.service: ";
  size_t at = security.find(overall);
  ASSERT_NE(at, std::string::npos) << security;
  double exposure = std::stod(security.substr(at + overall.size()));
  EXPECT_LE(exposure, 1.5) << security;
  RecordProperty("exposure", std::to_string(exposure));
}

// A backlog drain prints about 8,000 lines a second at the exchange's limit;
// journald's default (10,000 per 30 s) would suppress most of them.
TEST(ServiceUnit, JournalRateLimitLetsADrainThrough) {
  testsupport::TempDir dir;
  std::ifstream in(UnitFor(dir.path()));
  double interval = 0, burst = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("LogRateLimitIntervalSec=", 0) == 0) {
      std::string value = line.substr(line.find('=') + 1);
      ASSERT_TRUE(!value.empty() && value.back() == 's') << "a span in seconds: " << line;
      interval = std::stod(value);
    }
    if (line.rfind("LogRateLimitBurst=", 0) == 0) burst = std::stod(line.substr(line.find('=') + 1));
  }
  ASSERT_GT(interval, 0) << "a limit is still set";
  ASSERT_GT(burst, 0);
  EXPECT_GE(burst / interval, 8000.0) << "lines a second let through";
}

}  // namespace
