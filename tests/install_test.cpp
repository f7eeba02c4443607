// cmake --install puts every file under the prefix (and DESTDIR) it is
// given, whatever the build was configured with, and the unit it installs
// starts the daemon of that prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/capture.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Shell;
using testsupport::ShellQuoted;

const std::set<std::string> kInstalled = {
    "bin/okx-collector",
    "lib/systemd/system/okx-collector.service",
    "share/doc/okx-collector/README.md",
    "share/doc/okx-collector/basicConfig.json",
    "share/doc/okx-collector/okx-collector.env",
};

// Every file below root, relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) files.insert(fs::relative(it->path(), root).string());
  return files;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the unit's first `name=` line, or "(none)".
std::string Directive(const std::string& unit, const std::string& name) {
  for (const std::string& line : testsupport::Lines(unit))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "(none)";
}

testsupport::ShellResult Install(const std::string& prefix, const std::string& destdir = "") {
  std::string env = destdir.empty() ? "" : "DESTDIR=" + ShellQuoted(destdir) + " ";
  return Shell(env + "cmake --install " + ShellQuoted(COLLECTOR_BUILD_DIR) + " --prefix " + ShellQuoted(prefix));
}

// Files installed where they belong, and the unit naming the prefix's own
// daemon and README (not DESTDIR's staging copy).
void ExpectInstalled(const std::string& root, const std::string& prefix) {
  EXPECT_EQ(FilesUnder(root), kInstalled) << "under " << root;
  std::string unit = Read(root + "/lib/systemd/system/okx-collector.service");
  EXPECT_EQ(Directive(unit, "ExecStart"), prefix + "/bin/okx-collector");
  EXPECT_EQ(Directive(unit, "Documentation"), "file://" + prefix + "/share/doc/okx-collector/README.md");
  EXPECT_EQ(unit.find("@COLLECTOR_"), std::string::npos) << "every placeholder is filled";
  struct stat st {};
  ASSERT_EQ(::stat((root + "/bin/okx-collector").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the daemon is executable";
}

TEST(Install, EachPrefixOfOneBuildGetsItsOwnFilesAndUnit) {
  testsupport::TempDir dir;
  for (const std::string& prefix : {dir.path() + "/first", dir.path() + "/second/opt"}) {
    SCOPED_TRACE(prefix);
    auto install = Install(prefix);
    ASSERT_EQ(install.status, 0) << install.output;
    ExpectInstalled(prefix, prefix);
  }
  EXPECT_EQ(FilesUnder(dir.path() + "/first"), kInstalled) << "the second install left the first alone";
}

TEST(Install, DestdirStagesUnderItselfWhileTheUnitNamesThePrefix) {
  testsupport::TempDir dir;
  const std::string stage = dir.path() + "/stage", prefix = dir.path() + "/usr";
  auto install = Install(prefix, stage);
  ASSERT_EQ(install.status, 0) << install.output;
  ExpectInstalled(stage + prefix, prefix);
  std::set<std::string> staged;
  for (const std::string& file : kInstalled) staged.insert(fs::relative(prefix, "/").string() + "/" + file);
  EXPECT_EQ(FilesUnder(stage), staged) << "nothing outside the staged prefix";
  EXPECT_FALSE(fs::exists(prefix)) << "nothing written to the prefix itself";
}

}  // namespace
