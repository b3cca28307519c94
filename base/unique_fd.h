// unique_fd.h
//
// UniqueFd: the one owner of a file descriptor, closed when the owner goes away or is reset.
// Ownership moves; it is never shared or copied. A negative descriptor is "none" (what a failed
// open() returns can be stored as it is). close() errors are ignored except through
// close_checked(), which a writer calls to learn of a late write error.
// Thread safety: one UniqueFd is used by one thread at a time, like any value. Failure: nothing
// here throws.
#pragma once

#include <utility>

namespace base {

class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller closes what it returns.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and returns 0 or the errno close() gave (on some file systems a deferred write
  // error shows up only here); 0 when nothing was held. Nothing is held afterwards either way.
  int close_checked();

 private:
  int fd_ = -1;
};

}  // namespace base
