/*
 * Checks that a descriptor is closed exactly once wherever ownership moved, that reset closes the
 * old descriptor while release does not, and what close_checked returns. fcntl(F_GETFD) tells
 * whether a number is still open.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhereverOwnershipMoved) {
  const int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  // Only `third` still held the descriptor when the block ended, and its destruction closed it.
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetClosesTheOldReleaseKeepsItOpen) {
  const int a = open_null();
  const int b = open_null();
  UniqueFd fd(a);
  fd.reset(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(fd.release(), b);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(is_open(b));
  ::close(b);
}

TEST(UniqueFd, CloseCheckedReportsAndLeavesNothingHeld) {
  UniqueFd fd(open_null());
  const int raw = fd.get();
  EXPECT_EQ(fd.close_checked(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(fd.close_checked(), 0);  // nothing held
  // 1 << 20 is not an open descriptor, so close() fails with EBADF and close_checked returns that
  // errno.
  UniqueFd not_a_descriptor(1 << 20);
  EXPECT_EQ(not_a_descriptor.close_checked(), EBADF);
}

}  // namespace
}  // namespace base
