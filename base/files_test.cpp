/*
 * Exercises the base file helpers against a fresh temporary directory per test:
 * write_file_atomic's modes, whole replacement, symlink handling and failure cleanup; read_file's
 * missing, refused and size-limited cases; then remove_file, create_directories and touch_private.
 * Each test makes a TempHome and builds its paths under it. mode_of reads permission bits back,
 * and ScopedUmask pins the process umask wherever the ambient one could decide the result. entries
 * lists a directory so that a leftover temporary file shows up as an extra name. Tests that rely
 * on a permission being denied run only when not root.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using corvane_test::mode_of;
using corvane_test::TempHome;

// Entries of `dir` other than the ones named, to catch a leftover temp file.
std::vector<std::string> entries(const fs::path& dir) {
  // Every entry is collected, hidden ones included, so a leftover temp file of any name makes the
  // list differ from the expected one.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorting makes the comparison independent of the order in which the filesystem yields entries.
  std::sort(names.begin(), names.end());
  return names;
}

// Restores the process umask, which the mode tests widen and narrow.
class ScopedUmask final {
 public:
  // umask sets the new mask and returns the old one in the same call, so the previous value is
  // captured here without a separate read.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  // Restoring in the destructor undoes the mask even when an assertion fails partway through a
  // loop iteration.
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Root bypasses permission bits, so reading a 0000 file or creating inside a 0500 directory would
// succeed and the refusal checks would not hold.
bool running_as_root() { return ::geteuid() == 0; }

TEST(WriteFileAtomic, GivesTheExactModeWhateverTheUmask) {
  TempHome home;
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The umasks both narrow (077 against 0644) and widen (0 against 0600); with 0777, an umask
  // applied to the mode would clear every bit, so 0640 can only come from an explicit mode set.
  const Case cases[] = {{022, 0600}, {077, 0644}, {0, 0600}, {0777, 0640}};
  for (const auto& c : cases) {
    ScopedUmask mask(c.umask);
    // Each case writes its own file, named after the umask in decimal: 022 gives "f18", 077 gives
    // "f63", 0777 gives "f511".
    fs::path target = home.path() / ("f" + std::to_string(c.umask));
    base::write_file_atomic(target, "x", c.mode);
    // std::oct prints the umask in octal in a failure message, matching how the cases are written.
    EXPECT_EQ(mode_of(target), static_cast<int>(c.mode)) << "umask " << std::oct << c.umask;
  }
}

TEST(WriteFileAtomic, ReplacesWholeAndTakesTheNewMode) {
  TempHome home;
  fs::path target = home.path() / "config.json";
  // The first content is longer, so any tail left by an in-place overwrite would show in the
  // read-back of "short".
  base::write_file_atomic(target, "a much longer first version", 0644);
  base::write_file_atomic(target, "short", base::kPrivateFileMode);
  EXPECT_EQ(base::read_file(target), "short");
  EXPECT_EQ(mode_of(target), 0600);
  // Only the target may remain: neither write may leave its temporary file beside it.
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteFileAtomic, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempHome home;
  fs::path elsewhere = home.path() / "elsewhere";
  base::write_file_atomic(elsewhere, "keep", 0600);
  fs::path link = home.path() / "link";
  fs::create_symlink(elsewhere, link);
  base::write_file_atomic(link, "new", 0600);
  // The link name itself becomes a regular file, while the file it pointed at keeps its old
  // content.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(base::read_file(link), "new");
  EXPECT_EQ(base::read_file(elsewhere), "keep");
}

TEST(WriteFileAtomic, FailureLeavesTheOldFileAndNoTempFile) {
  TempHome home;
  // A directory in the target's place makes the final rename fail after the temp file is written.
  fs::create_directory(home.path() / "target");
  EXPECT_THROW(base::write_file_atomic(home.path() / "target", "data"), base::FileError);
  // After the failed rename, the directory is still the only entry, so the temp file was removed
  // on failure.
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{"target"});

  // With no parent directory, the write fails before anything is renamed.
  EXPECT_THROW(base::write_file_atomic(home.path() / "missing" / "f", "data"), base::FileError);
}

TEST(WriteFileAtomic, WritesEmptyAndBinaryContent) {
  TempHome home;
  // The length is given explicitly because the literal holds a NUL, where the const char*
  // constructor would stop.
  const std::string binary("a\0b\xff\n", 5);
  base::write_file_atomic(home.path() / "bin", binary);
  base::write_file_atomic(home.path() / "empty", "");
  EXPECT_EQ(base::read_file(home.path() / "bin"), binary);
  EXPECT_EQ(base::read_file(home.path() / "empty"), "");
}

TEST(ReadFile, MissingIsNulloptOtherErrorsThrow) {
  TempHome home;
  EXPECT_EQ(base::read_file(home.path() / "nope"), std::nullopt);
  EXPECT_THROW(base::read_file(home.path()), base::FileError);  // a directory
  if (!running_as_root()) {
    fs::path locked = home.path() / "locked";
    // Mode 0000 is applied exactly, so opening the file for reading fails for a non-root user.
    base::write_file_atomic(locked, "secret", 0000);
    EXPECT_THROW(base::read_file(locked), base::FileError);
  }
}

// Each kind of thing that can sit at a small file's name, and what read_file makes of it. None may
// block (a FIFO without a writer), grow without end (/dev/zero), or follow a forbidden link.
TEST(ReadFile, TakesOnlyARegularFileUnderTheLimit) {
  TempHome home;
  const fs::path dir = home.path();
  base::write_file_atomic(dir / "plain", "hello");
  // 101 bytes is one over the limit of 100 used below; "exact" sits at the limit and is accepted.
  base::write_file_atomic(dir / "big", std::string(101, 'x'));
  base::write_file_atomic(dir / "exact", std::string(100, 'x'));
  // ASSERT rather than EXPECT: the fifo cases below cannot run without the FIFO.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "subdir");
  // After this, "plain" and "hard" each have a link count of 2, which the single_link cases
  // refuse.
  fs::create_hard_link(dir / "plain", dir / "hard");

  struct Case {
    const char* name;
    bool follow_links;
    bool single_link;
    std::optional<std::string> content;  // nullopt: refused
    const char* reason;
  } const cases[] = {
      {"plain", false, false, "hello", ""},
      {"exact", false, true, std::string(100, 'x'), ""},
      {"big", true, false, std::nullopt, "larger than 100 bytes"},
      {"fifo", true, false, std::nullopt, "it is a FIFO"},
      {"link", true, false, "hello", ""},
      {"link", false, false, std::nullopt, "it is a symbolic link"},
      {"zero", true, false, std::nullopt, "it is a character device"},
      {"subdir", true, false, std::nullopt, "it is a directory"},
      {"hard", false, false, "hello", ""},
      // Either name of a file with two: neither can tell which one is the file's own.
      {"hard", false, true, std::nullopt, "it has 2 hard links"},
      {"plain", true, true, std::nullopt, "it has 2 hard links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow_links ? " (links followed)" : " (no links)") +
                 (c.single_link ? " (one name)" : ""));
    const fs::path path = dir / c.name;
    // The limit is 100 bytes for every case; the two flags come straight from the case.
    const base::ReadLimits limits{100, c.follow_links, c.single_link};
    if (c.content) {
      EXPECT_EQ(base::read_file(path, limits), c.content);
      continue;
    }
    try {
      base::read_file(path, limits);
      // Reached only when read_file returned instead of throwing; any exception other than
      // FileRefused escapes and fails the test.
      ADD_FAILURE() << "not refused";
    } catch (const base::FileRefused& e) {
      // The message must name the path exactly as given, then the reason after a colon.
      EXPECT_EQ(std::string(e.what()), "Refused " + path.string() + ": " + c.reason);
    }
  }
  // A refused link names only itself: the file it points at is still there.
  EXPECT_EQ(base::read_file(dir / "plain"), "hello");
}

TEST(RemoveFile, MissingIsFineAndNothingThrows) {
  TempHome home;
  fs::path f = home.path() / "f";
  base::write_file_atomic(f, "x");
  // A successful removal and a missing file (the second call) both return true.
  EXPECT_TRUE(base::remove_file(f));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(base::remove_file(f));
  // A directory yields false instead of an exception, and it stays in place.
  EXPECT_FALSE(base::remove_file(home.path()));  // a directory is not removed
  EXPECT_TRUE(fs::exists(home.path()));
}

TEST(CreateDirectories, NewDirectoriesGetTheModeExistingOnesAreUntouched) {
  TempHome home;
  // The umask is fixed so that the modes checked below do not depend on the environment the tests
  // run in.
  ScopedUmask mask(022);
  fs::path existing = home.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);

  // Both "a" and "b" are new and get 0700; "existing" keeps the 0755 set above.
  base::create_directories(existing / "a" / "b", 0700);
  EXPECT_EQ(mode_of(existing), 0755);
  EXPECT_EQ(mode_of(existing / "a"), 0700);
  EXPECT_EQ(mode_of(existing / "a" / "b"), 0700);

  // Already there: no error, no mode change.
  ::chmod((existing / "a").c_str(), 0750);
  base::create_directories(existing / "a", 0700);
  EXPECT_EQ(mode_of(existing / "a"), 0750);

  // The trailing separator must not make the call fail or skip setting the mode.
  base::create_directories(existing / "c/", 0711);  // trailing separator
  EXPECT_EQ(mode_of(existing / "c"), 0711);
}

TEST(CreateDirectories, FileInTheWayOrNoPermissionThrows) {
  TempHome home;
  base::write_file_atomic(home.path() / "file", "x");
  EXPECT_THROW(base::create_directories(home.path() / "file"), base::FileError);
  EXPECT_THROW(base::create_directories(home.path() / "file" / "sub"), base::FileError);
  // An empty path is an error, not a no-op.
  EXPECT_THROW(base::create_directories(""), base::FileError);
  if (!running_as_root()) {
    fs::path ro = home.path() / "ro";
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    // The parent is readable but not writable, so creating "sub" is denied.
    EXPECT_THROW(base::create_directories(ro / "sub"), base::FileError);
  }
}

TEST(TouchPrivate, CreatesWithTheModeAndLeavesAnExistingFileAlone) {
  TempHome home;
  // With umask 0, a 0600 result can only come from the mode touch_private asks for.
  ScopedUmask mask(0);
  fs::path db = home.path() / "activity.db";
  base::touch_private(db);
  EXPECT_EQ(mode_of(db), 0600);
  EXPECT_EQ(base::read_file(db), "");

  fs::path existing = home.path() / "existing";
  base::write_file_atomic(existing, "content", 0644);
  // An existing file is neither truncated nor re-moded.
  base::touch_private(existing);
  EXPECT_EQ(base::read_file(existing), "content");
  EXPECT_EQ(mode_of(existing), 0644);

  // The parent is missing, and touch_private does not create it.
  EXPECT_THROW(base::touch_private(home.path() / "missing" / "f"), base::FileError);
}

}  // namespace
