// update_install.h
//
// Installing a signed release in place of the running application. The install root is the
// directory of the running executable (its real path; the bundle for
// <bundle>/Contents/MacOS/corvane), and only when it holds the marker ".corvane-install": an
// update never swaps a shared directory such as /usr/bin or a build tree.
//
// The package, a gzip tar of the root's content, is fetched into a private staging directory
// beside the root, verified (nothing is unpacked before its signature holds), extracted by the
// guarded extractor below into a new tree there, given the marker, and swapped with the root in
// one renameat2(RENAME_EXCHANGE); the old tree is then removed with the staging directory. Any
// failure before the swap removes the staging directory and leaves the root as it was.
//
// The guarded extractor refuses absolute names, "..", links that leave the tree (absolute
// targets, or ".." beyond the link's depth or after a name), writing through a link, hard links,
// devices, FIFOs and sockets, duplicates, more than `max_entries` entries or `max_bytes` of file
// data; setuid and setgid bits are dropped. It writes through descriptors of the tree only, so
// it depends on no working directory and never follows a link of the package.
// Thread safety: functions are reentrant. Failure: fw::Error with the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/framework/minisign.h"

namespace fw::update {

inline constexpr std::string_view kInstallMarker = ".corvane-install";
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

struct InstallRoot {
  std::filesystem::path root;        // real path of the directory that is replaced
  std::filesystem::path executable;  // the program inside it, relative ("<program>", or
                                     // "Contents/MacOS/<program>" in a bundle)
};

// The install root of `executable`, the application's program file named `program` (the
// package name from the Context); throws when it is not inside a marked installation.
InstallRoot install_root_for(const std::filesystem::path& executable, std::string_view program);

struct ExtractLimits {
  std::uint64_t max_bytes = 1ull << 30;
  std::size_t max_entries = 10000;
};

// Extracts the gzip tar `package` into `dest`, an existing empty directory.
void extract_package(std::string_view package, const std::filesystem::path& dest,
                     const ExtractLimits& limits = {});

// Writes all of `data` to `fd`; throws fw::Error("cannot write the package: ...") otherwise.
void write_all(int fd, std::string_view data);

struct InstallPlan {
  InstallRoot root;
  std::string version;    // the release's version, which the signature must name
  std::string signature;  // the whole signature file
  minisign::PublicKey key;
  // Writes the package into the descriptor (a new private file in the staging directory).
  std::function<void(int fd)> fetch;
  ExtractLimits limits;
};

// Runs the whole installation; on return the root holds the new release. Returns the new
// program's path.
std::filesystem::path install_package(const InstallPlan& plan);

}  // namespace fw::update
