/*
 * Exercises the automatic start: the switch and test-framework rules, the search order for the
 * configuration file, the trust check on it, a start from a found file, and the cases that refuse
 * to start together with what each one logs. The fixture builds a temporary root holding a home
 * and a nested working directory. It also gives a fake HTTP service canned answers, and each
 * written configuration points the client at that service. Each test runs inside that root.
 * Teardown stops any started client first, then restores the working directory and deletes the
 * root.
 */
#include "quillmetry/auto_instrument.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillmetry/quillmetry.h"
#include "quillmetry/testing_log.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/scoped_env.h"

namespace quillmetry::auto_instrument {
namespace {

namespace fs = std::filesystem;
using corvane_test::ScopedEnv;

// Every variable the automatic start reads, cleared; a temporary home and working directory.
class AutoStartFixture : public ::testing::Test {
 protected:
  // previous_cwd_ is read before the working directory moves, so the destructor can go back to it.
  // The working directory is work/app so that its parent, work, is the second place find_config
  // searches.
  AutoStartFixture() : previous_cwd_(fs::current_path()) {
    std::string tmpl = (fs::temp_directory_path() / "qm-auto-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl in place and returns that same buffer as the new
    // directory's name.
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work" / "app");
    fs::current_path(root_ / "work" / "app");
    // Canned 200 answers for the session and ingest paths, so a client started against this
    // service gets replies.
    service_.answer("/auth/session", {200, R"({"session_token":"t","expires_in":3600})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
  }
  // The body runs before any member is destroyed, so stop reaches the client while service_ is
  // still answering and before the configuration file is deleted.
  ~AutoStartFixture() override {
    stop(1.0);
    fs::current_path(previous_cwd_);
    fs::remove_all(root_);
  }

  fs::path write_config(const fs::path& path, const std::string& extra = "") {
    fs::create_directories(path.parent_path());
    // extra is appended after the base settings, which lets a test add a setting that the start
    // then rejects.
    std::ofstream(path) << "server_url: " << service_.origin()
                        << "\nsender:\n  max_batch_wait: 0.05\n"
                        << extra;
    // Owner read and write only, so the file passes config_file_trusted for the user who runs the
    // tests.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  ScopedEnv enabled_{"QUILLMETRY_ENABLED", std::nullopt};
  ScopedEnv config_{"QUILLMETRY_CONFIG_FILE", std::nullopt};
  ScopedEnv disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  ScopedEnv tests_{"QUILLMETRY_INSTRUMENT_TESTS", std::nullopt};
  ScopedEnv key_{"QUILLMETRY_API_KEY", std::nullopt};
  ScopedEnv debug_{"QUILLMETRY_DEBUG", std::nullopt};
  ScopedEnv home_env_{"HOME", std::nullopt};
  fs::path previous_cwd_;
  fs::path root_;
  corvane_test::FakeHttpService service_;
  testing::RecordedLog log_;
};

TEST_F(AutoStartFixture, SwitchDisableAndTestFramework) {
  EXPECT_TRUE(test_framework_loaded());  // this binary links GoogleTest
  struct Case {
    std::optional<std::string> enabled;
    std::optional<std::string> disable;
    std::optional<std::string> instrument_tests;
    bool expected;
  };
  // Where QUILLMETRY_INSTRUMENT_TESTS is "1", only the switch decides: Yes, ON, 1 and True pass in
  // any case, while unset and "enabled" do not. A DISABLE_AUTO of "1" blocks the start, but an
  // empty one does not. An unset or empty INSTRUMENT_TESTS blocks, because GoogleTest is linked.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "1", false},
      {"Yes", std::nullopt, "1", true},
      {"enabled", std::nullopt, "1", false},
      {"ON", std::nullopt, "1", true},
      {"1", std::nullopt, "1", true},
      {"True", std::nullopt, "1", true},
      {"true", "1", "1", false},
      {"true", "", "1", true},
      {"true", std::nullopt, std::nullopt, false},  // GoogleTest is linked
      {"true", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    // These scopes cover one iteration, so no case's variables carry into the next.
    ScopedEnv enabled("QUILLMETRY_ENABLED", c.enabled);
    ScopedEnv disable("QUILLMETRY_DISABLE_AUTO", c.disable);
    ScopedEnv tests("QUILLMETRY_INSTRUMENT_TESTS", c.instrument_tests);
    // An unset variable prints as "-", which names the failing case.
    EXPECT_EQ(should_instrument(), c.expected)
        << c.enabled.value_or("-") << " " << c.disable.value_or("-") << " "
        << c.instrument_tests.value_or("-");
  }
}

TEST_F(AutoStartFixture, ConfigSearchOrder) {
  // HOME moves into the root so that the ~/.quillmetry candidate lies inside it. The first
  // expectation also needs /etc/quillmetry to hold no such file.
  ScopedEnv home("HOME", (root_ / "home").string());
  EXPECT_EQ(find_config(), std::nullopt);
  // Files are added from the lowest priority upward, and each new one wins: home, then parent,
  // then the working directory.
  const fs::path in_home = write_config(root_ / "home" / ".quillmetry" / "quillmetry.yaml");
  EXPECT_EQ(find_config(), in_home);
  const fs::path in_parent = write_config(root_ / "work" / "quillmetry.yaml");
  EXPECT_EQ(find_config(), in_parent);
  const fs::path in_cwd = write_config(root_ / "work" / "app" / "quillmetry.yaml");
  EXPECT_EQ(find_config(), in_cwd);
  {
    // The name replaces the default in every search folder, so the three quillmetry.yaml files no
    // longer match.
    ScopedEnv name("QUILLMETRY_CONFIG_FILE", "other.yaml");
    EXPECT_EQ(find_config(), std::nullopt);
    const fs::path other = write_config(root_ / "home" / ".quillmetry" / "other.yaml");
    EXPECT_EQ(find_config(), other);
  }
  {
    // An absolute path that does not exist finds nothing, though files of that name exist in
    // the search folders.
    ScopedEnv absolute("QUILLMETRY_CONFIG_FILE", (root_ / "nowhere" / "quillmetry.yaml").string());
    EXPECT_EQ(find_config(), std::nullopt);
    // An existing absolute path is returned as it stands, without any search.
    ScopedEnv existing("QUILLMETRY_CONFIG_FILE", in_home.string());
    EXPECT_EQ(find_config(), in_home);
  }
}

TEST_F(AutoStartFixture, OnlyFilesOfTheUserOrRootThatOthersCannotWriteAreTrusted) {
  const fs::path file = write_config(root_ / "quillmetry.yaml");
  EXPECT_TRUE(config_file_trusted(file));
  // Group write is allowed; only the others' write bit is checked.
  fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
  EXPECT_TRUE(config_file_trusted(file));
  fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(config_file_trusted(file));
  fs::permissions(file, fs::perms::others_write, fs::perm_options::remove);
  // Only root can give the file away, so this check runs only then; the new owner is neither root
  // nor the runner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 54321, 54321), 0);
    EXPECT_FALSE(config_file_trusted(file));
  }
  // stat fails on a missing file, which counts as untrusted.
  EXPECT_FALSE(config_file_trusted(root_ / "missing.yaml"));
}

TEST_F(AutoStartFixture, StartsFromTheFoundFileAndLogsIt) {
  ScopedEnv enabled("QUILLMETRY_ENABLED", "yes");
  ScopedEnv tests("QUILLMETRY_INSTRUMENT_TESTS", "1");
  ScopedEnv key("QUILLMETRY_API_KEY", "qmk_live_auto");
  const fs::path file = write_config(root_ / "work" / "app" / "quillmetry.yaml");
  auto_start();
  EXPECT_TRUE(is_active());
  EXPECT_TRUE(
      log_.contains("INFO quillmetry.auto: Quillmetry auto-instrumentation started "
                    "(config: " +
                    file.string() + ")"));
  // A second start finds the client already active and logs nothing, so exactly one "started" line
  // remains.
  auto_start();  // already active: nothing
  int started = 0;
  for (const auto& line : log_.lines())
    started += line.find("started (config") != std::string::npos;
  EXPECT_EQ(started, 1);
}

TEST_F(AutoStartFixture, WhenItDoesNotStart) {
  // HOME points at the empty temporary home, so nothing under the real ~/.quillmetry is found.
  ScopedEnv tests("QUILLMETRY_INSTRUMENT_TESTS", "1");
  ScopedEnv home("HOME", (root_ / "home").string());
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"switch off", [] { ::unsetenv("QUILLMETRY_ENABLED"); }, {}},
      {"disabled", [] { ::setenv("QUILLMETRY_DISABLE_AUTO", "1", 1); }, {}},
      {"no file and no key",
       [] {},
       {"WARNING quillmetry.auto: Quillmetry auto-instrumentation enabled but no config found "
        "and QUILLMETRY_API_KEY not set"}},
      {"file writable by others",
       [&] {
         // Found through the parent-folder candidate; the added others_write bit makes the trust
         // check refuse it.
         const fs::path f = write_config(root_ / "work" / "quillmetry.yaml");
         fs::permissions(f, fs::perms::others_write, fs::perm_options::add);
       },
       {"WARNING quillmetry.auto: Quillmetry auto-instrumentation skipped: config file " +
        (root_ / "work" / "quillmetry.yaml").string() +
        " is not owned by the user or root, or is writable by others"}},
      {"invalid file",
       [&] {
         // The file passes the trust check, but the start itself throws on the setting; its
         // message is logged as the error line.
         write_config(root_ / "work" / "quillmetry.yaml", "sampling_rate: 1.5\n");
         ::setenv("QUILLMETRY_API_KEY", "qmk_live_auto", 1);
       },
       {"ERROR quillmetry.auto: Failed to auto-start Quillmetry: sampling_rate must be between "
        "0.0 and 1.0, got 1.5"}},
  };
  for (const auto& c : cases) {
    // Each case starts from the switch on and DISABLE_AUTO and the key unset, with no file in
    // work. arrange then changes one of these.
    ScopedEnv enabled("QUILLMETRY_ENABLED", "on");
    ScopedEnv disable("QUILLMETRY_DISABLE_AUTO", std::nullopt);
    ScopedEnv key("QUILLMETRY_API_KEY", std::nullopt);
    fs::remove(root_ / "work" / "quillmetry.yaml");
    // A recorder for this case alone, so lines from earlier cases do not count.
    testing::RecordedLog log;
    c.arrange();
    auto_start();
    EXPECT_FALSE(is_active()) << c.what;
    std::vector<std::string> auto_lines;
    // Only quillmetry.auto lines are compared, so other loggers' output cannot fail the case.
    for (const auto& line : log.lines()) {
      if (line.find(" quillmetry.auto: ") != std::string::npos) auto_lines.push_back(line);
    }
    EXPECT_EQ(auto_lines, c.lines) << c.what;
  }
}

}  // namespace
}  // namespace quillmetry::auto_instrument
