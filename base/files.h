// files.h
//
// Whole-file reads and writes for the shared files. Writes go to a temp file in the same
// directory, are flushed, then renamed over the target, so a reader never sees a torn file and a
// crash never leaves a half one. Modes: private directories 0700, private files 0600.
// Thread safety: thread-safe. Failure: FileError (a std::runtime_error naming the path and the
// OS error) unless the function says otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kSharedFileMode = 0644;

// kDurable flushes the file and its directory to the disk; kWholeOnly skips both flushes, for a
// view of state that is rewritten anyway and only has to be read whole (the rename sees to that),
// not to survive a power loss.
enum class Flush { kDurable, kWholeOnly };

// Writes `content` whole at `path` through a temp file and rename. The file gets `mode` (also
// when it existed with another). The parent directory must exist.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       mode_t mode = kPrivateFileMode, Flush flush = Flush::kDurable);

// A file read_file would not take: not a regular file, a link where none is allowed, or larger
// than the caller's limit. what() gives the path and the reason, never any of the content.
class FileRefused : public FileError {
 public:
  using FileError::FileError;
};

// Small files the programs read from their data directory or a config search.
inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;

struct ReadLimits {
  // More than this many bytes refuses the file instead of reading part of it.
  std::size_t max_bytes = kSmallFileLimit;
  // False for files only our own programs write: a link at that name is refused, never followed.
  bool follow_links = true;
  // True for files only our own programs write, whole and through a rename: such a file has one
  // name, so a second hard link means the name was made to point at some other file of the user
  // (its content is not ours to read), and the file is refused.
  bool single_link = false;
};

// The whole file, or nullopt when it does not exist. The open never blocks (a FIFO or a device
// at the path is refused, not waited on) and only a regular file is read: anything else, a link
// when `limits` allow none, a file with more than one hard link when `limits` ask for a single
// one, or a file over the limit throws FileRefused. Other errors throw FileError.
std::optional<std::string> read_file(const std::filesystem::path& path, ReadLimits limits = {});

// Removes the file; a missing file is fine. Returns false (never throws) on other errors.
bool remove_file(const std::filesystem::path& path) noexcept;

// rename(2) that fails with EEXIST instead of replacing `to`: 0, or the errno of the failure.
// Where the file system lacks the kernel's no-replace flag, the check before the rename leaves
// a window, which only a program outside the caller's own locks could use.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Creates `dir` with missing parents; directories it creates get `mode`. Throws FileError.
void create_directories(const std::filesystem::path& dir, mode_t mode = kPrivateDirMode);

// Creates the file if missing with `mode` (no content change otherwise); used before a library
// (SQLite) opens a file so it never appears with a wider mode. Throws FileError.
void touch_private(const std::filesystem::path& path, mode_t mode = kPrivateFileMode);

}  // namespace base
