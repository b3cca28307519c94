#include "base/exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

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

// Below a noexcept frame an exception would end in terminate (SIGABRT), not status 5.
void exit_again_noexcept(int status) noexcept { base::exit_process(status); }

TEST_F(ExitProcessTest, StepThatExitsAgainEndsOnlyItself) {
  EXPECT_EXIT(
      {
        base::add_exit_step("again", [] {
          std::fputs("[again]", stderr);
          base::exit_process(9);
          std::fputs("[resumed]", stderr);
        });
        base::add_exit_step("noexcept", [] {
          std::fputs("[noexcept]", stderr);
          exit_again_noexcept(8);
        });
        base::add_exit_step("after", [] { std::fputs("[after]", stderr); });
        base::exit_process(5);
      },
      ::testing::ExitedWithCode(5), "^\\[again\\]\\[noexcept\\]\\[after\\]$");
}

TEST_F(ExitProcessTest, SecondThreadWaitsForTheFirstExit) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> entered{false};
        base::add_exit_step("racer", [] {
          std::fputs("[racer]", stderr);
          std::thread([] {
            entered = true;
            base::exit_process(3);
          }).detach();
          while (!entered) std::this_thread::yield();
          // Time for the second caller to reach exit_process and block there.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        base::add_exit_step("after", [] { std::fputs("[after]", stderr); });
        base::exit_process(4);
      },
      ::testing::ExitedWithCode(4), "^\\[racer\\]\\[after\\]$");
}

}  // namespace
