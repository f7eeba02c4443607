#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/http.h"

// Tasks under test run detached, as in the daemon; leaving with _exit keeps
// static destructors from running under their feet.
int main(int argc, char** argv) {
  platform::HttpGlobalInit();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
