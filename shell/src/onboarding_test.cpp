/*
 * Tests show_if_needed through fake OnboardingEnv hooks that only count window builds and sign-in
 * openings. Each test uses a temporary home, so the two flag files start absent unless a case
 * writes them. The remaining tests check the flag files, the permissions of the data directory,
 * log lines, the working-directory fallback and the window spec.
 */
#include "shell/src/onboarding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// Inputs of one run: the two flags, whether credentials exist and whether the window is already
// open.
struct World {
  bool complete = false;
  bool prompted = false;
  bool credentials = false;
  bool window_open = false;
};

struct Seen {
  int windows_built = 0;
  int sign_ins = 0;
};

// The env lambdas capture w, seen and window_fails by reference. This holds because show_if_needed
// finishes before they go out of scope. A failing window throws before it is counted.
Seen run_once(const World& w, bool window_fails = false) {
  Seen seen;
  corvane_lib::OnboardingEnv env;
  env.has_config = [&] { return w.credentials; };
  env.window_open = [&] { return w.window_open; };
  env.build_window = [&] {
    if (window_fails) throw fw::Error("no display");
    ++seen.windows_built;
  };
  env.open_sign_in = [&] { ++seen.sign_ins; };
  corvane_lib::show_if_needed(env);
  return seen;
}

TEST(ShowIfNeeded, FlagsCredentialsAndAnOpenWindow) {
  struct Case {
    World world;
    int windows;
    int sign_ins;
    bool prompted_after;
  };
  // Only the no-credentials branch writes signin_prompted. The credentials rows therefore leave it
  // absent unless it was written beforehand.
  const Case cases[] = {
      {{false, false, false, false}, 0, 1, true},  // first run: the web sign-in, once
      {{false, true, false, false}, 0, 0, true},   // already prompted
      {{false, false, true, false}, 1, 0, false},  // credentials: the window
      {{false, true, true, false}, 1, 0, true},
      {{false, false, true, true}, 0, 0, false},   // the window is already open
      {{true, false, false, false}, 0, 0, false},  // onboarding done: nothing at all
      {{true, false, true, false}, 0, 0, false},
  };
  for (const Case& c : cases) {
    corvane_test::TempHome home;
    if (c.world.complete) home.write_data_file("onboarding_complete", "1");
    if (c.world.prompted) home.write_data_file("signin_prompted", "1");
    const Seen seen = run_once(c.world);
    EXPECT_EQ(seen.windows_built, c.windows);
    EXPECT_EQ(seen.sign_ins, c.sign_ins);
    EXPECT_EQ(home.data_file_exists("signin_prompted"), c.prompted_after);
    if (c.prompted_after) {
      EXPECT_EQ(home.read_data_file("signin_prompted"), "1");
    }
  }
}

TEST(ShowIfNeeded, FirstRunPromptsOnceThenNeverAgain) {
  corvane_test::TempHome home;
  corvane_test::LogCapture logs(base::log::Level::kInfo);
  // The second call finds the flag the first one wrote, so it opens nothing and logs nothing.
  EXPECT_EQ(run_once({}).sign_ins, 1);
  EXPECT_EQ(run_once({}).sign_ins, 0);
  EXPECT_EQ(
      logs.count("First run, no credentials \xe2\x80\x94 opening web sign-in before permissions"),
      1);
  struct stat st {};
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  // The data directory created for the flag must be accessible to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ShowIfNeeded, ADanglingFlagLinkCountsAsAbsentAndAFailedWindowIsLogged) {
  corvane_test::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  // The link points at a path that does not exist. The completion flag therefore reads as absent,
  // and the credentials branch runs.
  std::filesystem::create_symlink(home.data_dir() / "gone", home.data_file("onboarding_complete"));
  corvane_test::LogCapture logs(base::log::Level::kInfo);
  World w;
  w.credentials = true;
  // The build throws, so nothing is counted. The failure is logged with the exception's text
  // instead.
  EXPECT_EQ(run_once(w, true).windows_built, 0);
  EXPECT_EQ(logs.count("Showing permissions onboarding window"), 1);
  EXPECT_EQ(logs.count("Failed to open onboarding window: no display"), 1);
}

TEST(ShowIfNeeded, WithoutAHomeTheFlagsLiveInTheWorkingDirectory) {
  corvane_test::TempHome home;
  const std::filesystem::path cwd = home.path() / "cwd";
  std::filesystem::create_directories(cwd);
  // Lets the home-less child user traverse the temporary home to reach cwd.
  std::filesystem::permissions(home.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // The child's answer: 0 when the first call prompted and the second one read the flag back.
  const auto status = corvane_test::run_without_home(cwd, [] {
    // Each nonzero code names the check that failed: 2 means a home was still found, 3 means the
    // first run did not prompt, and 4 means the second run prompted again.
    if (base::paths::home_dir()) return 2;
    if (run_once({}).sign_ins != 1) return 3;
    return run_once({}).sign_ins == 0 ? 0 : 4;
  });
  // An empty status means the child could not be run as a home-less user.
  if (!status) GTEST_SKIP() << "needs root to run as a user without a home";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(base::read_file(cwd / ".corvane" / "signin_prompted"), "1");
  EXPECT_EQ(corvane_test::mode_of(cwd / ".corvane"), 0700);
}

TEST(Onboarding, TheWindowOfThePage) {
  const fw::WindowSpec spec = corvane_lib::onboarding_window_spec();
  EXPECT_EQ(spec.label, "onboarding");
  EXPECT_EQ(spec.page, "/onboarding.html");
  EXPECT_EQ(spec.title, "Welcome to corvane");
  EXPECT_EQ(spec.width, 480);
  EXPECT_EQ(spec.height, 778);
  EXPECT_FALSE(spec.resizable);
  EXPECT_TRUE(spec.centered);
  EXPECT_TRUE(spec.focused);
  EXPECT_EQ(spec.title_bar, fw::TitleBarStyle::kTransparent);
  EXPECT_TRUE(spec.title_hidden);
}

}  // namespace
