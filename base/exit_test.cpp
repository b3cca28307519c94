#include "base/exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {

class ExitProcessTest : public ::testing::Test {
 protected:
  // The steps list is process-wide: every case runs in a child of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitProcessTest, RunsStepsInOrderPastFailuresThenFlushesAndExits) {
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        base::add_exit_step("first", [] { std::fputs("[first]", stderr); });
        base::add_exit_step("broken", [] { throw std::runtime_error("nope"); });
        base::add_exit_step("weird", [] { throw 7; });
        base::add_exit_step("last", [] { std::fputs("[last]", stderr); });
        // Still in stdout's buffer: only the final flush can get it out before _exit.
        std::fputs("[buffered]", stdout);
        base::exit_process(7);
      },
      ::testing::ExitedWithCode(7),
      "\\[first\\]Exit step broken failed: nope\nExit step weird failed\n\\[last\\]\\[buffered\\]");
}

TEST_F(ExitProcessTest, StepThatExitsAgainEndsOnlyItself) {
  EXPECT_EXIT(
      {
        base::add_exit_step("again", [] {
          std::fputs("[again]", stderr);
          base::exit_process(9);
        });
        base::add_exit_step("after", [] { std::fputs("[after]", stderr); });
        base::exit_process(5);
      },
      ::testing::ExitedWithCode(5), "\\[again\\]\\[after\\]");
}

}  // namespace
