#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "support/temp_home.h"

int main(int argc, char** argv) {
  // A death test's child is this program run again with an internal flag; it inherits the parent's
  // temporary home through the environment and ends with _exit, so it must not make one of its own.
  bool death_test_child = false;
  for (int i = 1; i < argc; ++i)
    death_test_child |= std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test");
  testing::InitGoogleTest(&argc, argv);
  // No test touches the real user's files: the whole run lives in a temporary home.
  std::optional<orvel::test::TempHome> home;
  if (!death_test_child) home.emplace();
  return RUN_ALL_TESTS();
}
