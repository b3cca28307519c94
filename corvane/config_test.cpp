/*
 * Tests LocalConfig against real files in a temporary home, with the logger's lines captured by
 * the fixture. The tests cover each layer of load(): defaults, file keys, environment overrides
 * and the identity-derived db_path, plus what wins when layers disagree. They also cover how wrong
 * types, bad intervals, unsafe identities and unreadable files are handled, and what the log says
 * about them. Table-driven tests loop over cases under SCOPED_TRACE, comparing the log's line
 * count before and after each load so a case can demand exactly one warning or none. The last
 * tests check ensure_dirs() modes and the exact text save() writes, and that a saved record loads
 * back unchanged.
 */
#include "corvane/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using corvane::ConfigError;
using corvane::LocalConfig;
using corvane_test::mode_of;
using corvane_test::ScopedEnv;
using corvane_test::TempHome;

// A temp home without the three override variables, with the log captured.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    // Every formatted log line is appended under the mutex, so assertions can count lines and
    // search their text, including the "[corvane.config] WARNING: " prefix.
    base::log::set_line_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  // Clears the sink so a later test does not call into this destroyed fixture.
  ~ConfigTest() override { base::log::set_line_sink({}); }

  std::string data(std::string_view name) const { return home_.data_file(name).string(); }
  // Returns a copy taken under the lock, so callers may keep it while more lines arrive.
  std::vector<std::string> log_lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string all_log() const {
    std::string all;
    for (const auto& l : log_lines()) all += l + "\n";
    return all;
  }

  TempHome home_;
  ScopedEnv server_{"CORVANE_SERVER_URL", std::nullopt};
  ScopedEnv api_key_{"CORVANE_API_KEY", std::nullopt};
  ScopedEnv device_{"CORVANE_DEVICE_ID", std::nullopt};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigTest, NoFileGivesEveryDefault) {
  LocalConfig c = LocalConfig::load();
  EXPECT_EQ(c.server_url, "http://127.0.0.1:8001");
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.device_id, "");
  EXPECT_EQ(c.user_id, "");
  EXPECT_EQ(c.data_dir, home_.data_dir().string());
  EXPECT_EQ(c.db_path, data("activity.db"));
  EXPECT_EQ(c.sync_interval_seconds, 30);
  EXPECT_EQ(c.settings_poll_interval_seconds, 300);
  EXPECT_EQ(c.check_interval_seconds, 5.0);
  EXPECT_EQ(c.idle_threshold_seconds, 120);
  EXPECT_FALSE(c.screenshot_enabled);
  EXPECT_EQ(c.screenshot_dir, data("screenshots"));
  EXPECT_EQ(c.app_version, "");
  EXPECT_FALSE(c.ipc_mode);
  // A missing file must not produce a single log line, not even a warning.
  EXPECT_TRUE(log_lines().empty()) << all_log();
  // load() only reads; creating the data directory is left to ensure_dirs().
  EXPECT_FALSE(fs::exists(home_.data_dir())) << "load must not create anything";
}

// What load() makes of one config.json and environment.
struct PrecedenceCase {
  const char* name;
  const char* file;  // nullptr: no config.json
  std::vector<std::pair<const char*, const char*>> env;
  // Gets the case's own TempHome so paths can be compared inside that home.
  std::function<void(const LocalConfig&, const TempHome&)> check;
};

TEST_F(ConfigTest, LoadPrecedence) {
  auto in_data = [](const TempHome& h, const char* name) { return h.data_file(name).string(); };
  // Each case sets up one file and environment and checks only the fields its layering decides.
  const PrecedenceCase cases[] = {
      {"identity gives the per-identity database",
       R"({"user_id": "u1", "device_id": "d1"})",
       {},
       [&](const LocalConfig& c, const TempHome& h) {
         EXPECT_EQ(c.db_path, in_data(h, "u1_d1_activity.db"));
       }},
      {"identity wins over the file's db_path and data_dir",
       R"({"db_path": "/elsewhere/x.db", "data_dir": "/elsewhere", "user_id": "u1",
           "device_id": "d1"})",
       {},
       [&](const LocalConfig& c, const TempHome& h) {
         // The identity path is built under the data directory, not the file's data_dir, which is
         // still taken as given.
         EXPECT_EQ(c.db_path, in_data(h, "u1_d1_activity.db"));
         EXPECT_EQ(c.data_dir, "/elsewhere");
       }},
      {"file's db_path stays without a full identity",
       R"({"db_path": "/elsewhere/x.db", "user_id": "u1"})",
       {},
       [&](const LocalConfig& c, const TempHome&) { EXPECT_EQ(c.db_path, "/elsewhere/x.db"); }},
      {"user_id in the file, device id from the environment",
       R"({"user_id": "u1", "device_id": "file-device"})",
       {{"CORVANE_DEVICE_ID", "env-device"}},
       [&](const LocalConfig& c, const TempHome& h) {
         EXPECT_EQ(c.device_id, "env-device");
         // The environment is applied before the identity step, so the overriding device id
         // reaches the file name.
         EXPECT_EQ(c.db_path, in_data(h, "u1_env-device_activity.db"));
       }},
      {"empty environment values leave the file's",
       R"({"api_key": "file-key", "server_url": "https://file.example", "device_id": "d"})",
       {{"CORVANE_API_KEY", ""}, {"CORVANE_SERVER_URL", ""}, {"CORVANE_DEVICE_ID", ""}},
       [&](const LocalConfig& c, const TempHome&) {
         EXPECT_EQ(c.api_key, "file-key");
         EXPECT_EQ(c.server_url, "https://file.example");
         EXPECT_EQ(c.device_id, "d");
       }},
      {"set environment values win over the file",
       R"({"api_key": "file-key", "server_url": "https://file.example"})",
       {{"CORVANE_API_KEY", "env-key"}, {"CORVANE_SERVER_URL", "https://env.example"}},
       [&](const LocalConfig& c, const TempHome&) {
         EXPECT_EQ(c.api_key, "env-key");
         EXPECT_EQ(c.server_url, "https://env.example");
       }},
      {"environment without a file",
       nullptr,
       {{"CORVANE_API_KEY", "env-key"}, {"CORVANE_DEVICE_ID", "d9"}},
       [&](const LocalConfig& c, const TempHome& h) {
         EXPECT_EQ(c.api_key, "env-key");
         EXPECT_EQ(c.device_id, "d9");
         // Only user_id would complete the identity, and no variable sets it, so db_path keeps
         // activity.db.
         EXPECT_EQ(c.db_path, in_data(h, "activity.db"));  // no user_id override exists
       }},
      {"unknown keys are ignored, the desktop's five keys are read",
       R"({"theme": "dark", "api_key": "k", "app_version": "2.9.7", "device_id": "d",
           "server_url": "https://s.example", "user_id": "u"})",
       {},
       [&](const LocalConfig& c, const TempHome& h) {
         EXPECT_EQ(c.api_key, "k");
         EXPECT_EQ(c.app_version, "2.9.7");
         EXPECT_EQ(c.server_url, "https://s.example");
         EXPECT_EQ(c.db_path, in_data(h, "u_d_activity.db"));
       }},
      {"every other field is taken from the file",
       R"({"sync_interval_seconds": 10, "settings_poll_interval_seconds": 60,
           "check_interval_seconds": 2.5, "idle_threshold_seconds": 90,
           "screenshot_enabled": true, "screenshot_dir": "/shots", "ipc_mode": true,
           "data_dir": "/d"})",
       {},
       [&](const LocalConfig& c, const TempHome&) {
         EXPECT_EQ(c.sync_interval_seconds, 10);
         EXPECT_EQ(c.settings_poll_interval_seconds, 60);
         EXPECT_EQ(c.check_interval_seconds, 2.5);
         EXPECT_EQ(c.idle_threshold_seconds, 90);
         EXPECT_TRUE(c.screenshot_enabled);
         EXPECT_EQ(c.screenshot_dir, "/shots");
         EXPECT_TRUE(c.ipc_mode);
         EXPECT_EQ(c.data_dir, "/d");
       }},
      {"an integer for the float field, an integral float for an integer field",
       R"({"check_interval_seconds": 3, "idle_threshold_seconds": 300.0})",
       {},
       [&](const LocalConfig& c, const TempHome&) {
         // 3 goes through take_number and 300.0 through take_integer's integral-float branch.
         EXPECT_EQ(c.check_interval_seconds, 3.0);
         EXPECT_EQ(c.idle_threshold_seconds, 300);
       }},
      {"null keeps the default",
       R"({"api_key": null, "check_interval_seconds": null, "ipc_mode": null})",
       {},
       [&](const LocalConfig& c, const TempHome&) {
         EXPECT_EQ(c.api_key, "");
         EXPECT_EQ(c.check_interval_seconds, 5.0);
         EXPECT_FALSE(c.ipc_mode);
       }},
      {"non-ASCII text survives",
       R"({"app_version": "2.0 \u00e9t\u00e9"})",
       {},
       [&](const LocalConfig& c, const TempHome&) { EXPECT_EQ(c.app_version, "2.0 été"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;  // each case on its own home
    if (c.file != nullptr) home.write_data_file("config.json", c.file);
    // Each ScopedEnv lives until the end of this loop pass, so one case's variables do not leak
    // into the next.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    c.check(LocalConfig::load(), home);
  }
}

TEST_F(ConfigTest, WrongTypesKeepDefaultsAndWarnWithoutTheValue) {
  home_.write_data_file("config.json", R"({
    "api_key": 12345,
    "server_url": ["https://x"],
    "check_interval_seconds": "5",
    "idle_threshold_seconds": 1.5,
    "sync_interval_seconds": true,
    "screenshot_enabled": "yes",
    "ipc_mode": 1,
    "db_path": {"p": 1},
    "user_id": "u"
  })");
  // Eight keys have the wrong type and user_id is the only valid one. Without a device_id the
  // identity step does nothing, so the whole record must equal the defaults plus user_id.
  LocalConfig c = LocalConfig::load();
  LocalConfig defaults;
  defaults.user_id = "u";
  // Covers idle_threshold_seconds 1.5 (not integral), sync_interval_seconds true (a boolean is no
  // integer) and ipc_mode 1 (an integer is no boolean).
  EXPECT_EQ(c, defaults);

  std::string log = all_log();
  for (const char* field :
       {"api_key", "server_url", "check_interval_seconds", "idle_threshold_seconds",
        "sync_interval_seconds", "screenshot_enabled", "ipc_mode", "db_path"}) {
    EXPECT_NE(
        log.find(std::string("[corvane.config] WARNING: Ignoring config value for ") + field + ":"),
        std::string::npos)
        << field << "\n"
        << log;
  }
  // api_key was the number 12345; its text must not appear in the log.
  EXPECT_EQ(log.find("12345"), std::string::npos) << "a value reached the log";
  // Exactly one warning per wrong field. The kept intervals are the positive defaults, so
  // bound_intervals adds nothing.
  EXPECT_EQ(log_lines().size(), 8u) << log;
}

// Every interval: none that is not positive is taken, and none shorter than the floor.
TEST_F(ConfigTest, IntervalsArePositiveAndNoShorterThanTheFloor) {
  struct Case {
    const char* field;
    const char* value;
    double expected;
    const char* warning;  // nullptr: none
  };
  const char* const kNotPositive = "it must be a positive number of seconds; keeping the default";
  const char* const kBelowFloor = "is below the floor of 0.5 seconds; using 0.5";
  const Case cases[] = {
      {"check_interval_seconds", "0", 5.0, kNotPositive},
      {"check_interval_seconds", "-1", 5.0, kNotPositive},
      {"check_interval_seconds", "-0.5", 5.0, kNotPositive},
      {"check_interval_seconds", "1e-9", 0.5, kBelowFloor},
      {"check_interval_seconds", "0.25", 0.5, kBelowFloor},
      {"check_interval_seconds", "0.5", 0.5, nullptr},
      {"check_interval_seconds", "2", 2.0, nullptr},
      {"sync_interval_seconds", "0", 30, kNotPositive},
      {"sync_interval_seconds", "-30", 30, kNotPositive},
      {"sync_interval_seconds", "1", 1, nullptr},
      {"settings_poll_interval_seconds", "0", 300, kNotPositive},
      {"settings_poll_interval_seconds", "10", 10, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value);
    home_.write_data_file("config.json", "{\"" + std::string(c.field) + "\": " + c.value + "}");
    const std::size_t lines_before = log_lines().size();
    const LocalConfig loaded = LocalConfig::load();
    // Picks the field the case names and widens the integer ones to double, so one expected column
    // serves all three.
    const double got = std::string(c.field) == "check_interval_seconds"
                           ? loaded.check_interval_seconds
                       : std::string(c.field) == "sync_interval_seconds"
                           ? static_cast<double>(loaded.sync_interval_seconds)
                           : static_cast<double>(loaded.settings_poll_interval_seconds);
    EXPECT_EQ(got, c.expected);
    if (c.warning == nullptr) {
      EXPECT_EQ(log_lines().size(), lines_before);
      continue;
    }
    // ASSERT stops this case before back() is read from a log that gained no line.
    ASSERT_EQ(log_lines().size(), lines_before + 1);
    EXPECT_NE(log_lines().back().find("[corvane.config] WARNING: "), std::string::npos);
    EXPECT_NE(log_lines().back().find(c.field), std::string::npos) << log_lines().back();
    EXPECT_NE(log_lines().back().find(c.warning), std::string::npos) << log_lines().back();
  }
  // A literal out of a double's range: refused by the parser or kept out as not finite.
  home_.write_data_file("config.json", R"({"check_interval_seconds": 1e999})");
  // Either outcome is allowed: the parser may reject the literal, which load() reports as
  // ConfigError, or it may yield infinity, which bound_interval replaces with 5.0.
  try {
    EXPECT_EQ(LocalConfig::load().check_interval_seconds, 5.0);
  } catch (const ConfigError&) {
  }
}

TEST_F(ConfigTest, IdentityThatIsNoPlainFileNameKeepsActivityDb) {
  struct Case {
    std::string user_id;
    std::string device_id;
    const char* bad_field;  // nullptr: accepted
  };
  // Rejected cases cover path separators, a leading dot, a space, 129 characters and a non-ASCII
  // byte. 128 characters and a mix of letters, digits, '.', '_' and '-' are accepted.
  const Case cases[] = {
      {"../../tmp/x", "d", "user_id"}, {"u", "a/b", "device_id"},
      {".hidden", "d", "user_id"},     {"..", "d", "user_id"},
      {"u", "d e", "device_id"},       {"u", std::string(129, 'a'), "device_id"},
      {"u\xc3\xa9", "d", "user_id"},   {"u", std::string(128, 'a'), nullptr},
      {"A-z_0.9", "d.-_", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_id + " / " + c.device_id);
    // The file also sets db_path, so a rejected identity must also discard that value and fall
    // back to activity.db.
    base::json::Value file = {
        {"user_id", c.user_id}, {"device_id", c.device_id}, {"db_path", "/elsewhere/x.db"}};
    home_.write_data_file("config.json", file.dump());
    const std::size_t warnings_before = log_lines().size();
    LocalConfig loaded = LocalConfig::load();
    if (c.bad_field == nullptr) {
      EXPECT_EQ(loaded.db_path, data(c.user_id + "_" + c.device_id + "_activity.db"));
      EXPECT_EQ(log_lines().size(), warnings_before);
    } else {
      EXPECT_EQ(loaded.db_path, data("activity.db"));
      // One warning per case: the check stops at the first bad identity.
      ASSERT_EQ(log_lines().size(), warnings_before + 1);
      EXPECT_NE(log_lines().back().find(std::string("WARNING: Invalid ") + c.bad_field),
                std::string::npos)
          << log_lines().back();
    }
  }
}

TEST_F(ConfigTest, UnreadableFilesRaiseConfigError) {
  struct Case {
    const char* content;
    const char* message_part;
  };
  const Case cases[] = {
      {"{not json", "is not valid JSON"},
      {"", "is not valid JSON"},
      {"[1, 2]", "must hold a JSON object, not an array"},
      {"\"text\"", "must hold a JSON object, not a string"},
      {"null", "must hold a JSON object, not null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    home_.write_data_file("config.json", c.content);
    try {
      LocalConfig::load();
      ADD_FAILURE() << "no ConfigError";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // Every message must name the file, even though the content is never quoted.
      EXPECT_NE(std::string(e.what()).find("config.json"), std::string::npos) << e.what();
    }
  }
  // Exists but cannot be read.
  fs::create_directories(home_.path() / "dir.json");
  // A directory given as the config path exists but cannot be read, which is an error, not an
  // absent file.
  EXPECT_THROW(LocalConfig::load((home_.path() / "dir.json").string()), ConfigError);
}

// At a program's start, a file that cannot be read or parsed counts as absent: one error line
// naming the file and why, never what it holds, then the defaults with the environment's
// overrides; the file itself stays for a sign-in to rewrite.
TEST_F(ConfigTest, AtStartADamagedFileIsTakenAsAbsent) {
  const fs::path path = home_.data_file("config.json");
  // One byte over the limit, to hit the size refusal.
  const std::string big(corvane::CONFIG_FILE_LIMIT + 1, ' ');
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  } const cases[] = {
      {"cut short",
       [&] { home_.write_data_file("config.json", R"({"api_key": "k-secret", "device_id": )"); },
       "Config file " + path.string() + " is not valid JSON: "},
      {"not an object", [&] { home_.write_data_file("config.json", R"(["k-secret"])"); },
       "Config file " + path.string() + " must hold a JSON object, not an array"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "Cannot read config file: Refused " + path.string() + ": it is a FIFO"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
       "Cannot read config file: Refused " + path.string() + ": it is a character device"},
      {"over the limit", [&] { home_.write_data_file("config.json", big); },
       "Cannot read config file: Refused " + path.string() + ": larger than 1048576 bytes"},
      {"a directory", [&] { fs::create_directory(path); },
       "Cannot read config file: Refused " + path.string() + ": it is a directory"},
  };
  // The environment override must still apply when the file is rejected.
  ScopedEnv device("CORVANE_DEVICE_ID", "env-device");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.plant();
    const auto before = fs::symlink_status(path).type();
    // Reads only a regular, unlinked file, with twice the limit, so even the oversized case can be
    // compared before and after. Anything else yields nullopt and is compared by type alone.
    const auto content = [&] {
      return fs::is_symlink(path) || !fs::is_regular_file(path)
                 ? std::nullopt
                 : base::read_file(path, {2 * corvane::CONFIG_FILE_LIMIT});
    };
    const std::optional<std::string> content_before = content();
    const std::size_t lines_before = log_lines().size();
    LocalConfig loaded;
    ASSERT_NO_THROW(loaded = LocalConfig::load_at_start());
    LocalConfig expected;
    expected.device_id = "env-device";
    // The result must equal defaults plus the environment's device id, with nothing taken from the
    // damaged file.
    EXPECT_EQ(loaded, expected);
    ASSERT_EQ(log_lines().size(), lines_before + 1) << all_log();
    const std::string line = log_lines().back();
    EXPECT_NE(line.find("[corvane.config] ERROR: " + c.reason), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; starting with the defaults")) << line;
    // The damaged files hold this marker; it must not leak into the error line.
    EXPECT_EQ(line.find("k-secret"), std::string::npos) << line;
    // The file must stay exactly as planted, both its type and its content.
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    EXPECT_EQ(content(), content_before);
  }

  // A file that reads and parses is taken as load() takes it, a missing one gives the defaults.
  fs::remove_all(path);
  home_.write_data_file("config.json", R"({"api_key": "k"})");
  const std::size_t lines_before = log_lines().size();
  EXPECT_EQ(LocalConfig::load_at_start().api_key, "k");
  fs::remove(path);
  EXPECT_EQ(LocalConfig::load_at_start().api_key, "");
  // Neither a good file nor a missing one logs anything at start.
  EXPECT_EQ(log_lines().size(), lines_before);
}

// A configuration file may be a link to a regular file elsewhere.
TEST_F(ConfigTest, ALinkToARegularFileIsRead) {
  const fs::path target = home_.path() / "elsewhere.json";
  base::write_file_atomic(target, R"({"app_version": "linked"})");
  // The data directory does not exist yet in a fresh home, and the link needs it as its parent.
  base::create_directories(home_.data_dir());
  fs::create_symlink(target, home_.data_file("config.json"));
  EXPECT_EQ(LocalConfig::load().app_version, "linked");
  // Both entry points follow the link to the regular file.
  EXPECT_EQ(LocalConfig::load_at_start().app_version, "linked");
}

TEST_F(ConfigTest, ExplicitPathIsReadAndEmptyMeansTheDefault) {
  home_.write_data_file("config.json", R"({"app_version": "default"})");
  const fs::path other = home_.path() / "other.json";
  base::write_file_atomic(other, R"({"app_version": "other"})");
  EXPECT_EQ(LocalConfig::load(other.string()).app_version, "other");
  // An empty string counts as no path and reads the data directory's file.
  EXPECT_EQ(LocalConfig::load(std::string()).app_version, "default");
  EXPECT_EQ(LocalConfig::load(std::nullopt).app_version, "default");
  // A named file that is missing gives the defaults, not the data directory's file.
  EXPECT_EQ(LocalConfig::load((home_.path() / "missing.json").string()).app_version, "");
}

TEST_F(ConfigTest, EnsureDirsCreatesDataDirElsewhereAndScreenshots) {
  LocalConfig c = LocalConfig::load();
  // Moves data_dir away from the default; db_path must not follow it.
  c.data_dir = (home_.path() / "other" / "data").string();
  c.ensure_dirs();
  EXPECT_TRUE(fs::is_directory(c.data_dir));
  EXPECT_EQ(mode_of(c.data_dir), 0700);
  EXPECT_FALSE(fs::exists(c.screenshot_dir));
  // db_path is built from base::paths, so changing data_dir does not move the store.
  EXPECT_EQ(c.db_path, data("activity.db")) << "the store stays in ~/.corvane";

  c.screenshot_enabled = true;
  // A second call on an existing data_dir must succeed and also create the now-enabled screenshot
  // directory.
  c.ensure_dirs();  // data_dir exists now: no error
  EXPECT_TRUE(fs::is_directory(c.screenshot_dir));
  EXPECT_TRUE(fs::is_empty(c.screenshot_dir));
  // The default data directory was created here as the parent of screenshot_dir and got the
  // private mode too.
  EXPECT_EQ(mode_of(home_.data_dir()), 0700);

  base::write_file_atomic(home_.path() / "file", "x");
  c.data_dir = (home_.path() / "file" / "sub").string();
  // A path under a regular file cannot be created, and the failure surfaces as base::FileError.
  EXPECT_THROW(c.ensure_dirs(), base::FileError);
}

TEST_F(ConfigTest, SaveWritesTheExactTextPrivately) {
  LocalConfig c;
  c.server_url = "https://corvane.example";
  // Holds a non-ASCII byte pair and a quote, so the expected text checks both ASCII escaping and
  // quote escaping.
  c.api_key = "k\xc3\xa9y\"";
  c.device_id = "d1";
  c.user_id = "u1";
  c.data_dir = "/data";
  c.db_path = "/data/u1_d1_activity.db";
  c.check_interval_seconds = 5.0;
  c.screenshot_dir = "/data/screenshots";
  c.app_version = "2.0.0";
  c.ipc_mode = true;
  const fs::path target = home_.path() / "new" / "dir" / "config.json";
  c.save(target.string());

  // Checks the table order, two-space indent, 5.0 kept as a float and the lack of a trailing
  // newline.
  EXPECT_EQ(base::read_file(target),
            "{\n"
            "  \"server_url\": \"https://corvane.example\",\n"
            "  \"api_key\": \"k\\u00e9y\\\"\",\n"
            "  \"device_id\": \"d1\",\n"
            "  \"user_id\": \"u1\",\n"
            "  \"data_dir\": \"/data\",\n"
            "  \"db_path\": \"/data/u1_d1_activity.db\",\n"
            "  \"sync_interval_seconds\": 30,\n"
            "  \"settings_poll_interval_seconds\": 300,\n"
            "  \"check_interval_seconds\": 5.0,\n"
            "  \"idle_threshold_seconds\": 120,\n"
            "  \"screenshot_enabled\": false,\n"
            "  \"screenshot_dir\": \"/data/screenshots\",\n"
            "  \"app_version\": \"2.0.0\",\n"
            "  \"ipc_mode\": true\n"
            "}");
  EXPECT_EQ(mode_of(target), 0600);
  // Missing parents are created with the private directory mode.
  EXPECT_EQ(mode_of(target.parent_path()), 0700);

  // A saved record loads back unchanged (the identity rule gives the same db_path here).
  c.db_path = data("u1_d1_activity.db");
  c.save();
  EXPECT_EQ(mode_of(home_.data_file("config.json")), 0600);
  EXPECT_EQ(LocalConfig::load(), c);
}

}  // namespace
