// temp_home.h
//
// TempHome: a fresh temporary directory set as HOME for the fixture's lifetime, so that every
// path built from the home directory (the data directory ~/.corvane and the files in it) lands
// in a place the test owns. The destructor restores HOME (or its absence) and removes the
// directory with everything in it.
// Thread safety: none; HOME is process-wide. One TempHome at a time per test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_test {

class TempHome final {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The temporary home directory (absolute).
  const std::filesystem::path& path() const { return home_; }
  // home / ".corvane" (not created until something is written there).
  std::filesystem::path data_dir() const;
  // data_dir() / name.
  std::filesystem::path data_file(std::string_view name) const;

  // Writes `content` whole to ~/.corvane/<name>, creating the data directory when missing.
  void write_data_file(std::string_view name, std::string_view content) const;
  // The content of ~/.corvane/<name>, or nullopt when there is no such file.
  std::optional<std::string> read_data_file(std::string_view name) const;
  bool data_file_exists(std::string_view name) const;

 private:
  std::filesystem::path home_;
  std::optional<std::string> previous_home_;
};

// The permission bits of `path` (for mode checks), or -1 when it cannot be examined.
int mode_of(const std::filesystem::path& path);

// Runs `body` in a forked child where no home directory can be found: HOME unset and a user id
// without a password entry, in `cwd` (handed to that user with everything in it; every directory
// above it must let others pass). Returns the child's exit status (body's result), or nullopt when
// this process cannot switch users (it is not root) or finds no free user id.
std::optional<int> run_without_home(const std::filesystem::path& cwd,
                                    const std::function<int()>& body);

}  // namespace corvane_test
