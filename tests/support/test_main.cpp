#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/supervised_run.h"
#include "support/temp_home.h"

int main(int argc, char** argv) {
  // The run's child gets the same arguments, gtest's own among them, which InitGoogleTest takes out.
  const std::vector<std::string> args(argv, argv + argc);
  // A death test's child is this program run again with an internal flag; it inherits the parent's
  // temporary home through the environment and ends with _exit, so it must not make one of its own.
  bool death_test_child = false;
  for (int i = 1; i < argc; ++i)
    death_test_child |= std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test");
  testing::InitGoogleTest(&argc, argv);
  // The run's child, which runs the cases, likewise lives in its supervisor's home.
  if (death_test_child || orvel::test::supervised_child()) return RUN_ALL_TESTS();
  // No test touches the real user's files: the whole run lives in a temporary home, which goes
  // once every process of the run has ended.
  orvel::test::TempHome home;
  return orvel::test::run_supervised(args);
}
