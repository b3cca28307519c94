// paths.h
//
// The per-user data directory "~/.corvane" and the files directly in it. Paths are built per use
// from HOME (else the password database), so tests that change HOME see the change.
// Thread safety: thread-safe (reads the environment). Failure: when no home can be found,
// home_dir() returns nullopt and the callers use their own fallback.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace base::paths {

inline constexpr std::string_view kDataDirName = ".corvane";

// HOME when set and non-empty, else the password database's home; made absolute.
std::optional<std::filesystem::path> home_dir();

// home / ".corvane"; `fallback_home` when no home can be found (default: the current directory).
std::filesystem::path data_dir(const std::filesystem::path& fallback_home = ".");

// data_dir() / name.
std::filesystem::path data_file(std::string_view name);

// Whether `id` (a user or device id) may become part of a file name: [A-Za-z0-9._-]{1,128},
// not starting with ".". The companions build the store's name from both ids, and the desktop
// application refuses a sign-in link whose ids fail this, so no id can lead out of the data
// directory.
bool is_safe_identity(std::string_view id);

}  // namespace base::paths
