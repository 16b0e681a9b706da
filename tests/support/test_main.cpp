#include <gtest/gtest.h>

#include "support/temp_home.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // No test touches the real user's files: the whole run lives in a temporary home.
  orvel::test::TempHome home;
  return RUN_ALL_TESTS();
}
