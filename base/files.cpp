#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace base {
namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int err) {
  throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A name no other writer in this or another process picks at the same time; O_EXCL still guards
// against a leftover file of that name.
std::filesystem::path temp_name_for(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::string name = "." + path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1));
  return path.parent_path() / name;
}

void sync_directory(const std::filesystem::path& dir) {
  // Makes the rename itself durable; a file system that cannot sync directories loses nothing
  // but that guarantee, so errors are ignored.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode,
                       Flush flush) {
  if (path.empty() || path.filename().empty()) {
    throw FileError("Cannot write file: empty file name in '" + path.string() + "'");
  }
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_name_for(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) fail("Cannot create temporary file for", path, errno);
  }
  if (fd < 0) fail("Cannot create temporary file for", path, EEXIST);

  UniqueFd file(fd);
  auto abandon = [&](std::string_view what, int err) {
    ::unlink(temp.c_str());
    fail(what, path, err);
  };
  // open() applied the umask; the file must carry exactly the requested mode.
  if (::fchmod(file.get(), mode) != 0) abandon("Cannot set the mode of", errno);
  if (int err = write_all(file.get(), content)) abandon("Cannot write", err);
  if (flush == Flush::kDurable && ::fsync(file.get()) != 0) abandon("Cannot flush", errno);
  if (int err = file.close_checked()) abandon("Cannot close", err);
  if (::rename(temp.c_str(), path.c_str()) != 0) abandon("Cannot replace", errno);
  if (flush == Flush::kDurable) sync_directory(path.parent_path());
}

std::optional<std::string> read_file(const std::filesystem::path& path, ReadLimits limits) {
  // O_NONBLOCK: opening a FIFO with no writer, or a device, returns at once instead of waiting;
  // O_NOCTTY: a terminal at the path never becomes the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!limits.follow_links) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == ELOOP && !limits.follow_links) {
      throw FileRefused("Refused " + path.string() + ": it is a symbolic link");
    }
    fail("Cannot open", path, err);
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) fail("Cannot inspect", path, errno);
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    throw FileRefused("Refused " + path.string() + ": it is " + kind);
  }
  if (limits.single_link && st.st_nlink > 1) {
    throw FileRefused("Refused " + path.string() + ": it has " + std::to_string(st.st_nlink) +
                      " hard links");
  }
  const auto too_large = [&] {
    throw FileRefused("Refused " + path.string() + ": larger than " +
                      std::to_string(limits.max_bytes) + " bytes");
  };
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > limits.max_bytes) too_large();
  std::string content;
  char buffer[65536];
  while (true) {
    // The size seen by fstat may grow while we read: the limit holds for what is read.
    const std::size_t room = limits.max_bytes - content.size() + 1;
    ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limits.max_bytes) too_large();
  }
  return content;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  std::error_code ec;
  if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found) {
    return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool remove_file(const std::filesystem::path& path) noexcept {
  if (::unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}

void create_directories(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) throw FileError("Cannot create directory: empty path");
  // Walk up to the first existing ancestor, then create downwards, so that only the directories
  // made here get `mode` and existing ones keep theirs.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir.lexically_normal(); !p.empty();) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail("Cannot create directory", p, ENOTDIR);
      break;
    }
    if (errno != ENOENT) fail("Cannot create directory", p, errno);
    missing.push_back(p);
    auto parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const auto& p = *it;
    if (p.filename().empty()) continue;  // "a/b/" normalises to a trailing empty component
    if (::mkdir(p.c_str(), mode) != 0) {
      struct stat st {};
      // Another process may have made it in the meantime; that one is not ours to chmod.
      if (errno == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      fail("Cannot create directory", p, errno);
    }
    if (::chmod(p.c_str(), mode) != 0) fail("Cannot set the mode of", p, errno);
  }
}

void touch_private(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    fail("Cannot create", path, errno);
  }
  UniqueFd file(fd);
  if (::fchmod(file.get(), mode) != 0) fail("Cannot set the mode of", path, errno);
}

}  // namespace base
