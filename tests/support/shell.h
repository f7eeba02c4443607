#pragma once
// Shell commands for tests of what the project ships besides the daemon:
// its scripts and its install.
#include <string>

namespace testsupport {

struct ShellResult {
  std::string output;  // standard output and error together
  int status = -1;     // exit status; -1 when it did not exit normally
};

ShellResult Shell(const std::string& command);

// text as one word of a shell command.
std::string ShellQuoted(const std::string& text);

}  // namespace testsupport
