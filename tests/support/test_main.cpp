/*
 * Calls HttpGlobalInit, then hands over to GoogleTest to run the tests.
 */
#include <gtest/gtest.h>

#include "platform/http.h"

int main(int argc, char** argv) {
  platform::HttpGlobalInit();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
