#include "base/line_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace base {
namespace {

// Writes both pieces whole with writev (one call in the usual case, so a line reaches a pipe
// in one piece), going on after partial writes, EINTR and, for a non-blocking descriptor,
// EAGAIN. Returns 0 or the errno.
int write_all(int fd, std::string_view first, std::string_view second) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  int index = iov[0].iov_len == 0 ? 1 : 0;
  while (index < 2 && iov[index].iov_len > 0) {
    const ssize_t n = ::writev(fd, iov + index, 2 - index);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
    auto done = static_cast<std::size_t>(n);
    while (index < 2 && done >= iov[index].iov_len) {
      done -= iov[index].iov_len;
      iov[index].iov_len = 0;
      ++index;
    }
    if (index < 2) {
      iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + done;
      iov[index].iov_len -= done;
    }
  }
  return 0;
}

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

bool LineWriter::write_line(std::string_view line, std::string* error) {
  return write_text(line, "\n", error);
}

bool LineWriter::write_raw(std::string_view text, std::string* error) {
  return write_text(text, {}, error);
}

bool LineWriter::write_text(std::string_view text, std::string_view tail, std::string* error) {
  std::shared_ptr<const Observer> observer;
  try {
    std::lock_guard<std::mutex> lock(mu_);
    if (capture_) {
      std::string bytes;
      bytes.reserve(text.size() + tail.size());
      bytes.append(text).append(tail);
      capture_(bytes);
    } else if (const int e = write_all(fd_, text, tail); e != 0) {
      set_error(error, std::generic_category().message(e));
      return false;
    }
    observer = observer_;
  } catch (const std::exception& e) {
    set_error(error, e.what());
    return false;
  }
  if (observer && *observer) {
    try {
      (*observer)(text);
    } catch (...) {
      // The text is out; an observer's failure does not make the write fail.
    }
  }
  return true;
}

void LineWriter::set_capture(std::function<void(std::string_view)> capture) {
  std::lock_guard<std::mutex> lock(mu_);
  capture_ = std::move(capture);
}

void LineWriter::set_observer(std::function<void(std::string_view)> observer) {
  auto shared = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(shared);
}

LineWriter& stdout_writer() {
  // Leaked: threads that outlive main may still print until _exit.
  static LineWriter* const writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

}  // namespace base
