// The systemd unit the install ships: systemd's own checks accept it and
// rate its exposure, where systemd-analyze is there to ask.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/capture.h"

namespace {

// Output and exit status of a shell command.
std::pair<std::string, int> Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The unit as the install writes it, ExecStart pointing at the built daemon.
std::string UnitFor(const std::string& dir) {
  std::ifstream in(std::string(COLLECTOR_SOURCE_DIR) + "/deploy/okx-collector.service.in");
  std::stringstream text;
  text << in.rdbuf();
  std::string binary = COLLECTOR_BINARY;
  std::string binDir = binary.substr(0, binary.rfind('/'));
  std::string unit = text.str();
  auto fill = [&unit](const std::string& name, const std::string& value) {
    for (size_t at; (at = unit.find(name)) != std::string::npos;) unit.replace(at, name.size(), value);
  };
  fill("@COLLECTOR_BIN_DIR@", binDir);
  fill("@COLLECTOR_DOC_DIR@", COLLECTOR_SOURCE_DIR);
  std::string path = dir + "/okx-collector.service";
  std::ofstream(path) << unit;
  return path;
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

}  // namespace
