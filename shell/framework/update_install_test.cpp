/*
 * Tests the guarded extractor, the search for the install root and the whole installation against
 * real directories under /tmp. Packages come from the release fixtures (entries made by dir_entry,
 * file_entry and link_entry, signed with a SodiumSigner), and results are compared by content,
 * mode and inode. The Installation fixture builds a marked root for each test and records its
 * snapshot and inode. After every failing case, expect_untouched checks that the root is the same
 * directory with the same content and that no staging directory is left beside it. One test
 * installs in a forked child under a file-size limit, so the limit never reaches the test process.
 */
#include "shell/framework/update_install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/framework/app.h"
#include "tests/support/release_fixtures.h"

namespace fw::update {
namespace {

namespace fs = std::filesystem;
using corvane_test::dir_entry;
using corvane_test::file_entry;
using corvane_test::link_entry;
using corvane_test::make_package;
using corvane_test::PackageEntry;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, because nothing is inserted into the
// stream.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set after writing, so the umask does not decide it; the default is 0644.
void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// lstat reports a link's own mode rather than its target's. The mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type, so results compare directly with values such as
// 0755u.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An unchanged inode shows that the root directory was left in place; a new one shows it was
// swapped.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A directory of the test's own under /tmp, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the X's with a unique suffix and creates the directory.
  TempDir() {
    char pattern[] = "/tmp/corvane-update-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // Owner rwx is added to every directory before removal, because a tree such as the 0555 "ro"
  // would otherwise refuse the deletion of its entries. Links are skipped, so nothing outside the
  // tree changes, and errors go to ec so the destructor never throws.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink())
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Everything under `dir` as relative name -> content (links as "-> target").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not descend through links, so a link is recorded by its target text. The map
  // is ordered by name, so two snapshots are equal only with the same names, kinds, contents and
  // modes. A 0755 file is recorded as "<content> mode 493".
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[name] = read_text(e.path()) + " mode " + std::to_string(mode_of(e.path()));
    } else {
      out[name] = "dir";
    }
  }
  return out;
}

// Returns the message of a failed extraction, or "" on success, so an unexpected success shows up
// as a HasSubstr mismatch. Only fw::Error is caught.
std::string extract_failure(const std::string& package, const fs::path& dest,
                            ExtractLimits limits = {}) {
  try {
    extract_package(package, dest, limits);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(GuardedExtractor, UnpacksFilesDirectoriesAndInnerLinksWithoutSetIdBits) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "tree";
  fs::create_directory(dest);
  // "lib/deep/x.so" is listed without its parents, so the extractor must create them. The 0555
  // "ro" is followed by "ro/inside", so the extractor must still be able to write into it.
  extract_package(make_package({
                      dir_entry("./"),
                      file_entry("./corvane", "#!/bin/sh\n", 04755),
                      file_entry("lib/deep/x.so", "elf", 02755),  // parents not listed
                      dir_entry("ro", 0555),
                      file_entry("ro/inside", "r", 0444),
                      link_entry("lib/current", "deep/x.so"),
                      link_entry("lib/deep/up", "../../corvane"),
                      file_entry("empty", ""),
                  }),
                  dest);
  EXPECT_EQ(read_text(dest / "corvane"), "#!/bin/sh\n");
  // 04755 in the package comes out as 0755, with setuid dropped.
  EXPECT_EQ(mode_of(dest / "corvane"), 0755u);
  // 02755 comes out as 0755, with setgid dropped.
  EXPECT_EQ(mode_of(dest / "lib/deep/x.so"), 0755u);
  EXPECT_EQ(mode_of(dest / "ro"), 0555u);
  EXPECT_EQ(read_text(dest / "ro/inside"), "r");
  EXPECT_EQ(fs::read_symlink(dest / "lib/current"), "deep/x.so");
  // "lib/deep/up" sits two directories deep, so its two ".." reach the tree's top and the link
  // resolves to the program.
  EXPECT_EQ(read_text(dest / "lib/deep/up"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::is_regular_file(dest / "empty"));
}

TEST(GuardedExtractor, RefusesWhatCouldLeaveTheTreeOrIsNoPlainFile) {
  struct Case {
    const char* what;
    std::vector<PackageEntry> entries;
    const char* reason;
    ExtractLimits limits = {};
    bool gzip = true;
  };
  PackageEntry hard{PackageEntry::Kind::kHardlink, "h", "corvane", 0644};
  PackageEntry device{PackageEntry::Kind::kCharDevice, "null", "", 0666};
  PackageEntry fifo{PackageEntry::Kind::kFifo, "pipe", "", 0644};
  // Each reason is a substring of the expected message. "a/b/l" is two levels deep, so three ".."
  // leave the tree. The limits {1u << 20, 3} allow three entries and four are given; {10, 100}
  // allows 10 bytes and the files carry 5 + 6 = 11.
  const std::vector<Case> cases = {
      {"absolute name", {file_entry("/tmp/corvane-evil", "x")}, "absolute name"},
      {"dot-dot at the start", {file_entry("../evil", "x")}, "\"..\" in the name"},
      {"dot-dot inside", {file_entry("a/../../evil", "x")}, "\"..\" in the name"},
      {"link to an absolute path", {link_entry("l", "/etc/passwd")}, "absolute path"},
      {"link climbing out", {link_entry("l", "../outside")}, "leaving the package"},
      {"deeper link climbing out", {link_entry("a/b/l", "../../../x")}, "leaving the package"},
      {"dot-dot after a name", {link_entry("a/l", "x/../..")}, "after a name"},
      {"written through a link",
       {dir_entry("d"), link_entry("l", "d"), file_entry("l/f", "x")},
       "through a link"},
      {"hard link", {file_entry("corvane", "x"), hard}, "hard link"},
      {"device", {device}, "device, FIFO or socket"},
      {"fifo", {fifo}, "device, FIFO or socket"},
      {"duplicate file", {file_entry("f", "1"), file_entry("f", "2")}, "duplicate entry"},
      {"file over a directory", {dir_entry("d"), file_entry("d", "2")}, "duplicate entry"},
      {"too many entries",
       {file_entry("1", ""), file_entry("2", ""), file_entry("3", ""), file_entry("4", "")},
       "more than 3 entries",
       {1u << 20, 3}},
      {"too many bytes",
       {file_entry("a", "12345"), file_entry("b", "678901")},
       "more than 10 bytes",
       {10, 100}},
      {"plain tar", {file_entry("corvane", "x")}, "not a gzip tar", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dest = tmp.path() / "tree";
    fs::create_directory(dest);
    EXPECT_THAT(extract_failure(make_package(c.entries, c.gzip), dest, c.limits),
                HasSubstr(c.reason));
    // Nothing landed beside the tree.
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(tmp.path())) beside.push_back(e.path());
    EXPECT_EQ(beside, std::vector<fs::path>{dest});
    EXPECT_FALSE(fs::exists("/tmp/corvane-evil"));
  }
}

TEST(GuardedExtractor, DamagedOrForeignBytesFail) {
  // Half of a valid package, non-gzip bytes and no bytes at all must each fail with some message;
  // the text is not checked.
  const std::string good = make_package({file_entry("corvane", std::string(100000, 'a'))});
  for (const std::string& bytes :
       {good.substr(0, good.size() / 2), std::string("garbage"), std::string()}) {
    TempDir tmp;
    EXPECT_FALSE(extract_failure(bytes, tmp.path()).empty()) << bytes.size() << " bytes";
  }
}

TEST(InstallRoot, OnlyAMarkedDirectoryOfTheRealExecutable) {
  TempDir tmp;
  const fs::path root = tmp.path() / "app";
  fs::create_directories(root);
  write_text(root / "corvane", "old", fs::perms(0755));
  // The launcher is a link, so install_root_for must resolve it to the real program before looking
  // for the marker.
  fs::create_symlink(root / "corvane", tmp.path() / "launcher");
  EXPECT_THROW(install_root_for(tmp.path() / "launcher", "corvane"), Error);  // no marker yet
  write_text(root / ".corvane-install", "");
  const InstallRoot found = install_root_for(tmp.path() / "launcher", "corvane");
  EXPECT_EQ(found.root, fs::canonical(root));
  EXPECT_EQ(found.executable, "corvane");

  const fs::path bundle = tmp.path() / "corvane.app";
  fs::create_directories(bundle / "Contents/MacOS");
  write_text(bundle / "Contents/MacOS/corvane", "old", fs::perms(0755));
  write_text(bundle / ".corvane-install", "");
  // Inside a bundle the root is the bundle directory, and the executable is given relative to it.
  const InstallRoot in_bundle = install_root_for(bundle / "Contents/MacOS/corvane", "corvane");
  EXPECT_EQ(in_bundle.root, fs::canonical(bundle));
  EXPECT_EQ(in_bundle.executable, "Contents/MacOS/corvane");

  // A marker that is a link is no marker.
  const fs::path other = tmp.path() / "other";
  fs::create_directories(other);
  write_text(other / "corvane", "old", fs::perms(0755));
  // A link to a real marker does not mark "other", so the marker must be a file of the directory
  // itself.
  fs::create_symlink(root / ".corvane-install", other / ".corvane-install");
  EXPECT_THROW(install_root_for(other / "corvane", "corvane"), Error);
}

// An installation in a temp directory: the root with marker, program and a data file.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "app";
    fs::create_directories(root_ / "share");
    // The marker holds text so that a later test can check that the new tree receives the old
    // marker's content.
    write_text(root_ / ".corvane-install", "installed by the test\n");
    write_text(root_ / "corvane", "#!/bin/sh\necho old\n", fs::perms(0755));
    write_text(root_ / "share/VERSION", "2.9.7");
    // The snapshot and inode form the baseline that expect_untouched compares against.
    before_ = snapshot(root_);
    inode_ = inode_of(root_);
  }

  InstallPlan plan(std::string package, std::string signature, std::string version = "3.0.0") {
    InstallPlan p;
    p.root = install_root_for(root_ / "corvane", "corvane");
    p.version = std::move(version);
    p.signature = std::move(signature);
    p.key = minisign::parse_public_key(signer_.pubkey_setting());
    // The package is moved into the lambda, so the plan owns its bytes and outlives the argument.
    p.fetch = [package = std::move(package)](int fd) { write_all(fd, package); };
    return p;
  }

  std::string sign(const std::string& package, const std::string& version = "3.0.0") {
    // The signature's comment names the version, which the installation compares with
    // plan.version. The "relabelled" case signs 2.9.8 against a plan for 3.0.0.
    return signer_.sign(package, "timestamp:1 version:" + version);
  }

  // The root exactly as before and nothing left beside it.
  void expect_untouched() {
    // The same inode shows that no swap happened, the same snapshot shows that nothing changed,
    // and "app" alone in the temporary directory shows that the staging was removed.
    EXPECT_EQ(inode_of(root_), inode_);
    EXPECT_EQ(snapshot(root_), before_);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      beside.push_back(e.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"app"});
  }

  TempDir tmp_;
  fs::path root_;
  std::map<std::string, std::string> before_;
  ino_t inode_ = 0;
  corvane_test::SodiumSigner signer_;
};

TEST_F(Installation, AGoodReleaseReplacesTheRootWhole) {
  const std::string package = corvane_test::make_release_package("3.0.0");
  const fs::path program = install_package(plan(package, sign(package)));
  // The returned path is the canonical root joined with the relative executable.
  EXPECT_EQ(program, fs::canonical(root_) / "corvane");
  // A new inode shows that the root was exchanged rather than rewritten.
  EXPECT_NE(inode_of(root_), inode_);
  EXPECT_EQ(read_text(root_ / "corvane"), "#!/bin/sh\necho corvane 3.0.0\n");
  EXPECT_EQ(read_text(root_ / "share/VERSION"), "3.0.0");
  // The new tree carries the old marker's content.
  EXPECT_EQ(read_text(root_ / ".corvane-install"), "installed by the test\n");
  EXPECT_EQ(mode_of(root_ / "corvane"), 0755u);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"app"});  // the old tree went with the staging
}

TEST_F(Installation, EveryFailureLeavesTheRootAndNoStaging) {
  const std::string good = corvane_test::make_release_package("3.0.0");
  std::string tampered = good;
  // Flipping bit 0x20 of the middle byte breaks the match with the signature, which is still made
  // over the original.
  tampered[tampered.size() / 2] ^= 0x20;
  const corvane_test::SodiumSigner other;
  const std::string unsafe =
      make_package({file_entry("corvane", "#!/bin/sh\n", 0755), file_entry("../escape", "x")});
  const std::string no_program = make_package({file_entry("corvane", "not executable", 0644)});
  const std::string program_is_link =
      make_package({file_entry("real", "#!/bin/sh\n", 0755), link_entry("corvane", "real")});

  struct Case {
    const char* what;
    InstallPlan plan;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"tampered", plan(tampered, sign(good)), "does not match its signature"});
  cases.push_back({"other key", plan(good, other.sign(good, "version:3.0.0")), "another key"});
  cases.push_back({"relabelled", plan(good, sign(good, "2.9.8")), "signed as version 2.9.8"});
  // The last 7 bytes are cut while the signature still covers the whole package.
  cases.push_back({"truncated", plan(good.substr(0, good.size() - 7), sign(good)),
                   "does not match its signature"});
  // This package passes the signature check and is then refused by the extractor. The root must
  // survive a failure during extraction as well.
  cases.push_back({"unsafe entry", plan(unsafe, sign(unsafe)), "\"..\" in the name"});
  cases.push_back({"no executable", plan(no_program, sign(no_program)), "no executable corvane"});
  cases.push_back(
      {"program is a link", plan(program_is_link, sign(program_is_link)), "no executable corvane"});
  cases.push_back({"not a signature", plan(good, "hello"), "not a minisign signature"});
  Case failed_download{"download failed", plan(good, sign(good)), "connection reset"};
  // The fetch writes part of the package and then throws. The error reaches the caller with its
  // own message, and the partial staging must be gone.
  failed_download.plan.fetch = [](int fd) {
    write_all(fd, "partial");
    throw Error("connection reset");
  };
  cases.push_back(std::move(failed_download));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      install_package(c.plan);
      ADD_FAILURE() << "installed";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    expect_untouched();
  }
}

TEST_F(Installation, AFileSizeLimitDuringTheExtractionFails) {
  // Compresses well, so the package itself stays under the limit the extraction runs into.
  const std::string package = make_package(
      {file_entry("corvane", "#!/bin/sh\n", 0755), file_entry("big", std::string(1 << 20, 'z'))});
  // The package is written into the staging during the fetch, so it must stay under the 64 KiB
  // limit for the failure to come from the extraction.
  ASSERT_LT(package.size(), 64u << 10);
  InstallPlan p = plan(package, sign(package));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The limit and the ignored SIGXFSZ apply only to the child. With SIGXFSZ ignored, a write past
  // the limit fails with "File too large" instead of killing the process, and the child reports
  // the message through the pipe. _exit skips destructors, so the child never removes the
  // fixture's directory.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      64u << 10, 64u << 10
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string message = "installed";
    try {
      install_package(p);
    } catch (const Error& e) {
      message = e.what();
    }
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buf[512];
  // Reading ends at EOF once the child exits, since the parent closed its own write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    message.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(message, HasSubstr("cannot write \"big\": File too large"));
  // The child shares the filesystem, so its failed installation must have left the root as it was.
  expect_untouched();
}

TEST_F(Installation, NoRootWithoutMarker) {
  // Without the marker, the lookup throws before any installation can start.
  fs::remove(root_ / ".corvane-install");
  EXPECT_THROW(install_root_for(root_ / "corvane", "corvane"), Error);
}

}  // namespace
}  // namespace fw::update
