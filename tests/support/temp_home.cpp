/*
 * Gives each test its own HOME: the constructor sets a canonical mkdtemp directory as HOME, and
 * the destructor restores the old value and deletes the directory. Helpers read and write files
 * under its .corvane folder. run_without_home forks a child that runs under an unused user id with
 * HOME unset.
 */
#include "tests/support/temp_home.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace corvane_test {
namespace {

std::filesystem::path make_temp_dir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "corvane-home-XXXXXX").string();
  // mkdtemp rewrites the X's in place, so the pattern is copied into a writable, NUL-terminated
  // buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  // Canonical, so that paths the code under test builds compare equal to ours.
  return std::filesystem::canonical(buffer.data());
}

}  // namespace

TempHome::TempHome() : home_(make_temp_dir()) {
  if (const char* old = std::getenv("HOME")) previous_home_ = std::string(old);
  ::setenv("HOME", home_.c_str(), 1);
}

TempHome::~TempHome() {
  if (previous_home_) {
    ::setenv("HOME", previous_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // Tests may have made parts read-only to provoke errors; open them up so removal succeeds.
  std::error_code ec;
  // Directories get 0700 so remove_all can enter them and delete their contents; symlinks are
  // passed over because chmod would change their targets. The walk stops at its first error.
  for (auto it = std::filesystem::recursive_directory_iterator(
           home_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(home_.c_str(), 0700);
  std::filesystem::remove_all(home_, ec);
}

std::filesystem::path TempHome::data_dir() const { return home_ / ".corvane"; }

std::filesystem::path TempHome::data_file(std::string_view name) const { return data_dir() / name; }

void TempHome::write_data_file(std::string_view name, std::string_view content) const {
  // create_directories throws on failure; the stream check below catches a failed open or write.
  std::filesystem::create_directories(data_dir());
  std::ofstream out(data_file(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + data_file(name).string());
}

std::optional<std::string> TempHome::read_data_file(std::string_view name) const {
  std::ifstream in(data_file(name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempHome::data_file_exists(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::exists(data_file(name), ec);
}

int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a symlink itself, not its target. The mask keeps the setuid, setgid and sticky
  // bits along with the permissions, so a regular file with mode 0100644 gives 0644.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::optional<int> run_without_home(const std::filesystem::path& cwd,
                                    const std::function<int()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  uid_t uid = 0;
  // The first id from 54321 to 54399 with no password entry wins; uid 0 means none was found,
  // since 0 is never a candidate.
  for (uid_t candidate = 54321; candidate < 54400 && uid == 0; ++candidate) {
    if (::getpwuid(candidate) == nullptr) uid = candidate;
  }
  if (uid == 0 || ::chown(cwd.c_str(), uid, uid) != 0) return std::nullopt;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cwd)) {
    if (::lchown(entry.path().c_str(), uid, uid) != 0) return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::unsetenv("HOME");
    // Groups must be dropped before setuid, which takes away the right to change them; 120 and 121
    // mark a failed setup.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    if (::chdir(cwd.c_str()) != 0) ::_exit(121);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::nullopt;
  // A child ended by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace corvane_test
