/*
 * Locates the user's home from HOME or, when that is unset or empty, from the password database
 * entry of the real user id, and makes it absolute. The data directory and its files are built
 * from that on every call, with nothing cached. Identity checks limit ids to short ASCII words.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace base::paths {
namespace {

std::optional<std::string> password_db_home() {
  // sysconf returns -1 when the system sets no limit, hence the 16384-byte default.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE doubles the buffer, 16384 to 32768 and on, until it reaches 1 MiB; an ERANGE after
    // that falls to the failure below.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

std::filesystem::path make_absolute(const std::filesystem::path& p) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(p, ec);
  // When absolute() fails, the path is returned as given, possibly still relative.
  return ec ? p : absolute;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return make_absolute(home);
  if (auto from_db = password_db_home()) return make_absolute(*from_db);
  return std::nullopt;
}

std::filesystem::path data_dir(const std::filesystem::path& fallback_home) {
  auto home = home_dir();
  return (home ? *home : make_absolute(fallback_home)) / kDataDirName;
}

std::filesystem::path data_file(std::string_view name) { return data_dir() / name; }

bool is_safe_identity(std::string_view id) {
  constexpr std::size_t kMaxIdentityLength = 128;
  // A leading dot rules out ".", ".." and hidden names; dots later on are allowed by the loop.
  if (id.empty() || id.size() > kMaxIdentityLength || id.front() == '.') return false;
  for (char ch : id) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace base::paths
