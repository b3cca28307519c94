/*
 * Exercises the configuration layer through its public entry points: Config built from a mapping
 * with environment overrides, ConfigLoader reading a quillmetry.yaml placed in a private temporary
 * directory, the YAML reader, the API key sources and config_integer. ConfigTest unsets every
 * variable the configuration reads and records log output, so each test checks both the values
 * that come out and the exact log lines. Files are written through TempDir with a chosen mode,
 * because the loader skips or refuses files that others could write. Table-driven loops tag each
 * failed expectation with the input that produced it.
 */
#include "quillmetry/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmetry/testing_log.h"
#include "quillmetry/yaml_reader.h"
#include "tests/support/scoped_env.h"

namespace quillmetry {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Value;
using corvane_test::ScopedEnv;

// A private directory that exists for one test; every file a test plants lives under it, and the
// directory and its contents are removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-config-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in the buffer itself, which is why a mutable std::string is
    // passed; POSIX creates the directory with mode 0700, so the loader's check for directories
    // others can write passes for it.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates any missing parent directories, writes the text, then sets the mode with chmod; chmod
  // ignores the umask, so a test can make a file group- or world-writable on purpose.
  fs::path write(const fs::path& relative, const std::string& text, mode_t mode = 0600) const {
    const fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream flushes and closes at the end of this statement, before chmod runs.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  fs::path path_;
};

// Clears every variable the configuration reads, so the host environment cannot leak in.
class ConfigTest : public ::testing::Test {
 protected:
  // Each ScopedEnv built with nullopt unsets one variable for as long as the fixture lives;
  // holding them through unique_ptr lets the vector grow without moving a ScopedEnv.
  ConfigTest() {
    for (const char* name :
         {"QUILLMETRY_SAMPLE_RATE", "QUILLMETRY_CAPTURE_CAUGHT_EXCEPTIONS", "QUILLMETRY_BATCH_SIZE",
          "QUILLMETRY_QUEUE_SIZE", "QUILLMETRY_ENABLE_LOGGING", "QUILLMETRY_LOG_LEVEL",
          "QUILLMETRY_API_KEY"}) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  // Overwrites the same quillmetry.yaml on each call and loads it as an explicit path, with the
  // search root set to the temporary directory.
  ConfigLoader load_text(const std::string& yaml) {
    const fs::path file = dir_.write("quillmetry.yaml", yaml);
    return ConfigLoader(file, dir_.path());
  }

  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  TempDir dir_;
  // Captures log lines; as used here, contains matches a whole "LEVEL logger: message" line and
  // mentions matches any substring.
  testing::RecordedLog log_;
};

// Only batch_size replaces its default in the sender section; the other sender keys keep theirs,
// and the unknown deduplication section passes through unchanged.
TEST_F(ConfigTest, DefaultsAndTheCallersMappingMergeBySection) {
  const Config config(Json{{"sender", {{"batch_size", 10}}}, {"deduplication", {{"window", 5}}}});
  EXPECT_EQ(config.get_sender_config(), (Json{{"batch_size", 10},
                                              {"max_batch_wait", 2.0},
                                              {"retry_attempts", 3},
                                              {"backoff_factor", 1.0},
                                              {"circuit_breaker_threshold", 5},
                                              {"circuit_breaker_timeout", 60},
                                              {"request_timeout", 10},
                                              {"exceptions_only", true}}));
  EXPECT_EQ(config.get_queue_config(), (Json{{"maxsize", 10000},
                                             {"max_bytes", 8388608},
                                             {"max_event_bytes", 262144},
                                             {"drop_strategy", "oldest"}}));
  EXPECT_EQ(config.get("deduplication", "window"), 5);
  EXPECT_EQ(config.get("missing"), Json::object());
  EXPECT_TRUE(config.get("queue", "nothing").is_null());
  EXPECT_FALSE(config.is_logging_enabled());
  EXPECT_EQ(config.get_log_level(), "WARNING");
  EXPECT_TRUE(config.is_strategic_sampling_enabled());
  // The defaults themselves never change.
  EXPECT_EQ(Config::defaults()["sender"]["batch_size"], 50);
  // A section replaced by a scalar reads as empty instead of failing its reader.
  EXPECT_EQ(Config(Json{{"sender", 5}}).get_sender_config(), Json::object());
}

// Integer variables accept surrounding spaces, underscores and a leading plus, while zero,
// negatives, fractions and words keep the default (50, 10000). The sample rate takes decimals and
// exponents but not hex. Booleans read YES and On regardless of case; any other word, and the
// empty string, give false.
TEST_F(ConfigTest, EnvironmentOverrides) {
  struct Case {
    const char* variable;
    const char* value;
    const char* section;  // nullptr: top level
    const char* key;
    Json expected;
  };
  const Case cases[] = {
      {"QUILLMETRY_BATCH_SIZE", "abc", "sender", "batch_size", 50},
      {"QUILLMETRY_BATCH_SIZE", " 7 ", "sender", "batch_size", 7},
      {"QUILLMETRY_BATCH_SIZE", "1_000", "sender", "batch_size", 1000},
      {"QUILLMETRY_BATCH_SIZE", "0", "sender", "batch_size", 50},
      {"QUILLMETRY_BATCH_SIZE", "-3", "sender", "batch_size", 50},
      {"QUILLMETRY_QUEUE_SIZE", "+20", "queue", "maxsize", 20},
      {"QUILLMETRY_QUEUE_SIZE", "2.5", "queue", "maxsize", 10000},
      {"QUILLMETRY_SAMPLE_RATE", "0.25", "instrumentation", "sample_rate", 0.25},
      {"QUILLMETRY_SAMPLE_RATE", "1e-1", "instrumentation", "sample_rate", 0.1},
      {"QUILLMETRY_SAMPLE_RATE", "half", "instrumentation", "sample_rate", 1.0},
      {"QUILLMETRY_SAMPLE_RATE", "0x10", "instrumentation", "sample_rate", 1.0},
      {"QUILLMETRY_CAPTURE_CAUGHT_EXCEPTIONS", "On", "instrumentation", "capture_caught_exceptions",
       true},
      {"QUILLMETRY_ENABLE_LOGGING", "YES", nullptr, "enable_logging", true},
      {"QUILLMETRY_ENABLE_LOGGING", "enabled", nullptr, "enable_logging", false},
      {"QUILLMETRY_ENABLE_LOGGING", "", nullptr, "enable_logging", false},
      {"QUILLMETRY_LOG_LEVEL", "debug", nullptr, "log_level", "debug"},
  };
  for (const auto& c : cases) {
    // Each case's variable lives only for one iteration, so no case sees another's value.
    ScopedEnv set(c.variable, std::string(c.value));
    // The mapping sets enable_logging to true, so the cases that expect false show the environment
    // overriding the caller's mapping, not just the default.
    const Config config(Json{{"enable_logging", true}});
    // Top-level keys are read through to_dict, since get always names a section.
    const Json got = c.section ? config.get(c.section, c.key) : config.to_dict()[c.key];
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value;
  }
  {
    ScopedEnv level("QUILLMETRY_LOG_LEVEL", std::string("debug"));
    // get_log_level returns the name in upper case, although the stored value keeps "debug" as
    // written.
    EXPECT_EQ(Config().get_log_level(), "DEBUG");
  }
  {
    ScopedEnv empty("QUILLMETRY_LOG_LEVEL", std::string(""));
    EXPECT_EQ(Config().get_log_level(), "WARNING") << "an empty level falls back";
  }
}

// The search climbs from the temporary directory to the root; the test relies on none of those
// ancestors holding a quillmetry.yaml.
TEST_F(ConfigTest, NoFileAnywhereUsesTheLoaderDefaults) {
  const ConfigLoader loader(std::nullopt, dir_.path());
  EXPECT_TRUE(log_.contains("WARNING quillmetry.config: No quillmetry.yaml found (searched from " +
                            dir_.path().string() +
                            " upwards). Using defaults - git_repositories will be empty!"));
  EXPECT_EQ(loader.config(), ConfigLoader::defaults());
  EXPECT_EQ(loader.config()["git_repositories"], Json::array());
  EXPECT_EQ(loader.to_string(), "ConfigLoader(config_path=None)");
  EXPECT_TRUE(loader.is_enabled());
  // The loader defaults enable the client but do not auto-start it.
  EXPECT_FALSE(loader.should_auto_start());
}

// A file in the root and a nearer one in a/; searching from a/b/c must take a/ and stop there.
TEST_F(ConfigTest, SearchFindsTheNearestFileUpwards) {
  dir_.write("quillmetry.yaml", "environment: far\n");
  const fs::path near =
      dir_.write("a/quillmetry.yaml", "environment: near\ntracking:\n  mode: all\n");
  fs::create_directories(dir_.path() / "a/b/c");
  const ConfigLoader loader(std::nullopt, dir_.path() / "a/b/c");
  EXPECT_TRUE(log_.contains("INFO quillmetry.config: Found config file: " + near.string()));
  EXPECT_EQ(loader.get("environment"), "near");
  EXPECT_EQ(loader.get("tracking.mode"), "all");
  EXPECT_EQ(loader.get("tracking.capture_locals"), true) << "merged over the defaults";
  // tracking.mode is text, a non-mapping on the way, so the deeper lookup returns the fallback.
  EXPECT_EQ(loader.get("tracking.mode.deeper", "fallback"), "fallback");
  EXPECT_EQ(loader.to_string(), "ConfigLoader(config_path=" + near.string() + ")");
}

// The directory does have a quillmetry.yaml, but an explicit missing path never falls back to a
// search, so environment keeps the default "development".
TEST_F(ConfigTest, MissingExplicitFileDoesNotSearch) {
  dir_.write("quillmetry.yaml", "environment: found\n");
  const fs::path missing = dir_.path() / "nope.yaml";
  const ConfigLoader loader(missing, dir_.path());
  EXPECT_TRUE(
      log_.contains("WARNING quillmetry.config: Config file not found: " + missing.string()));
  EXPECT_EQ(loader.get("environment"), "development");
}

TEST_F(ConfigTest, BrokenFileFallsBackToDefaults) {
  // An unterminated flow sequence that does not parse, and a document that parses but is a list
  // instead of a mapping; both are logged and replaced by the defaults.
  const std::string texts[] = {"a: [1, 2\n", "- just\n- a list\n"};
  for (const auto& text : texts) {
    const ConfigLoader loader = load_text(text);
    EXPECT_EQ(loader.config(), ConfigLoader::defaults()) << text;
    EXPECT_TRUE(log_.mentions("Error loading config from " +
                              (dir_.path() / "quillmetry.yaml").string() + ": "));
    EXPECT_TRUE(log_.contains("WARNING quillmetry.config: Using default configuration"));
  }
  EXPECT_EQ(load_text("").config(), ConfigLoader::defaults())
      << "an empty document is an empty mapping";
}

// Each invalid value throws ConfigError with the exact text shown; values are quoted through
// display_text, so -1 reads as "-1" and an empty value as "None".
TEST_F(ConfigTest, Validation) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"sampling_rate: 1.5\n", "sampling_rate must be between 0.0 and 1.0, got 1.5"},
      {"sampling_rate: -1\n", "sampling_rate must be between 0.0 and 1.0, got -1"},
      {"sampling_rate: abc\n", "sampling_rate must be between 0.0 and 1.0, got abc"},
      {"sampling_rate:\n", "sampling_rate must be between 0.0 and 1.0, got None"},
      {"tracking:\n  mode: everything\n", "Invalid tracking mode: everything"},
      {"api_key_source: ''\n", "api_key_source is required in configuration"},
  };
  for (const auto& c : cases) {
    try {
      load_text(c.yaml);
      ADD_FAILURE() << "accepted " << c.yaml;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.yaml;
    }
  }
  // A literal api_key in the file only draws a warning; loading still succeeds.
  load_text("api_key: qmk_abc\n");
  EXPECT_TRUE(
      log_.contains("WARNING quillmetry.config: API key found directly in config! Use "
                    "api_key_source with environment variables instead"));
}

// The cases show that a default applies only when the variable is unset (set but empty gives empty
// text), that an unset reference without a default and an empty ${} stay literally, and that the
// default runs to the closing brace, so "a:-b" is one default: x then a:-b gives "xa:-b".
TEST_F(ConfigTest, ReferencesExpandInTheRawText) {
  // Kept unset for the whole test, unlike QM_TEST_VAR, which each case sets or clears.
  ScopedEnv unset("QM_TEST_UNSET", std::nullopt);
  struct Case {
    std::optional<std::string> value;
    const char* text;
    const char* expanded;
  };
  const Case cases[] = {
      {std::nullopt, "env: ${QM_TEST_VAR:-staging}", "env: staging"},
      {"", "env: ${QM_TEST_VAR:-staging}", "env: "},
      {"prod", "env: ${QM_TEST_VAR:-staging}", "env: prod"},
      {"prod", "env: ${QM_TEST_VAR}", "env: prod"},
      {std::nullopt, "env: ${QM_TEST_UNSET} and ${}", "env: ${QM_TEST_UNSET} and ${}"},
      {"x", "${QM_TEST_VAR:-a:-b}${QM_TEST_UNSET:-a:-b}", "xa:-b"},
  };
  for (const auto& c : cases) {
    ScopedEnv var("QM_TEST_VAR", c.value);
    EXPECT_EQ(expand_env_references(c.text), c.expanded) << c.text;
  }
  // The substituted text is read as YAML.
  ScopedEnv flag("QM_TEST_VAR", std::string("false"));
  // Substitution happens before parsing, so the text false becomes a boolean and disables the
  // client.
  EXPECT_FALSE(load_text("enabled: ${QM_TEST_VAR}\n").is_enabled());
}

// Each of these once crashed or stalled a companion at every start; now each is refused with a
// clear error and the defaults apply.
TEST_F(ConfigTest, AliasCyclesAndDeepNestingAreRefused) {
  // Sixty-three brackets inside the top-level mapping make 64 levels, the most allowed; the third
  // case below adds one more, making 65.
  const std::string deep_ok = std::string(63, '[') + std::string(63, ']');
  EXPECT_NO_THROW(parse_yaml("a: " + deep_ok + "\n")) << "64 levels read (the mapping is one)";
  struct Case {
    std::string yaml;
    const char* error;
  } const cases[] = {
      {"a: &a [*a]", "YAML alias refers to a node that contains it"},
      {"a: &a {b: [1, *a]}", "YAML alias refers to a node that contains it"},
      {"a: " + std::string(64, '[') + std::string(64, ']') + "\n",
       "YAML document nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    try {
      parse_yaml(c.yaml);
      ADD_FAILURE() << "accepted";
    } catch (const YamlError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // The same text through the loader gives the defaults, and the log quotes the parser's message
    // after a colon.
    EXPECT_EQ(load_text(c.yaml).config(), ConfigLoader::defaults());
    EXPECT_TRUE(log_.mentions(std::string(": ") + c.error));
  }
  // Shared aliases that are not cycles still read.
  EXPECT_EQ(parse_yaml("x: &x [1]\ny: [*x, *x]\n"), Json::parse(R"({"x":[1],"y":[[1],[1]]})"));
}

// 99,998 keys and a repeated one (the node limit less the root) convert in linear time; a repeated
// key keeps its first place and takes its last value, as before.
TEST_F(ConfigTest, AMappingWithManyKeysLoadsInOnePass) {
  // Distinct keys k0 to k99997, each with the value i % 10, then k5 again with text.
  std::string yaml;
  for (int i = 0; i < 99998; ++i)
    yaml += "k" + std::to_string(i) + ": " + std::to_string(i % 10) + "\n";
  yaml += "k5: last\n";
  ASSERT_LT(yaml.size(), kConfigFileLimit);
  const ConfigLoader loader = load_text(yaml);
  // The repeated k5 adds no entry, so the count is the defaults plus 99,998.
  ASSERT_EQ(loader.config().size(), ConfigLoader::defaults().size() + 99998);
  EXPECT_EQ(loader.get("k5"), "last");
  // 99997 % 10 is 7.
  EXPECT_EQ(loader.get("k99997"), 7);
  // Loaded keys follow the default keys in insertion order, and k5 stays at its first place, index
  // 5 among them, though it holds its last value.
  EXPECT_EQ(std::next(loader.config().begin(), ConfigLoader::defaults().size() + 5).key(), "k5");
  EXPECT_THROW(parse_yaml(yaml + "k100000: 1\n"), YamlError) << "past the node limit";
}

// Each case clears the path, plants something different there and loads it as an explicit file, so
// the refusal comes from the read itself, not from the search.
TEST_F(ConfigTest, OnlyARegularFileUnderTheLimitIsRead) {
  const fs::path file = dir_.path() / "quillmetry.yaml";
  const fs::path good = dir_.write("real.yaml", "environment: linked\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* outcome;  // nullptr: read
  } const cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is a FIFO"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
       "it is a character device"},
      {"over 1 MiB", [&] { dir_.write("quillmetry.yaml", std::string(kConfigFileLimit + 1, '#')); },
       "larger than 1048576 bytes"},
      {"link to a file", [&] { fs::create_symlink(good, file); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case planted; for the first case nothing is there yet, and remove
    // then just returns false.
    fs::remove(file);
    c.plant();
    const ConfigLoader loader(file, dir_.path());
    if (c.outcome == nullptr) {
      EXPECT_EQ(loader.get("environment"), "linked");
      continue;
    }
    EXPECT_EQ(loader.config(), ConfigLoader::defaults());
    // A refusal surfaces as an ERROR naming the file twice, the second time with the reason.
    // Opening a FIFO for reading can block until a writer appears, and /dev/zero never ends, which
    // is why both are refused before reading.
    EXPECT_TRUE(log_.contains("ERROR quillmetry.config: Error loading config from " +
                              file.string() + ": Refused " + file.string() + ": " + c.outcome));
  }
}

// A file that someone else could have written is never taken: the search goes on upwards.
TEST_F(ConfigTest, TheSearchSkipsFilesOthersCanWrite) {
  // The fallback the search must reach: mode 0600 in the private root.
  const fs::path trusted = dir_.write("quillmetry.yaml", "environment: trusted\n");
  const fs::path open_dir = dir_.path() / "shared";
  const fs::path in_open_dir = dir_.write("shared/quillmetry.yaml", "environment: planted\n");
  ::chmod(open_dir.c_str(), 01777);
  // Mode 0620 gives the group write access, and its directory is 0700, so only the file's own mode
  // causes this skip; the search then skips shared for its 01777 directory and lands on the root
  // file.
  const fs::path loose = dir_.write("shared/own/quillmetry.yaml", "environment: loose\n", 0620);
  ::chmod(loose.parent_path().c_str(), 0700);

  const ConfigLoader loader(std::nullopt, loose.parent_path());
  EXPECT_EQ(loader.config_path(), trusted);
  EXPECT_EQ(loader.get("environment"), "trusted");
  EXPECT_TRUE(log_.contains("WARNING quillmetry.config: Skipping config file " + loose.string() +
                            ": other users can write to it"));
  EXPECT_TRUE(log_.contains("WARNING quillmetry.config: Skipping config file " +
                            in_open_dir.string() + ": other users can write to its directory " +
                            open_dir.string()));
  // A link is judged by its target's directory too.
  const fs::path linked = dir_.write("safe/quillmetry.yaml", "", 0600);
  fs::remove(linked);
  fs::create_symlink(in_open_dir, linked);
  // The link's own directory is private, but its target sits in the world-writable shared
  // directory, so the link is skipped too and the search again reaches the root file.
  EXPECT_EQ(ConfigLoader(std::nullopt, linked.parent_path()).config_path(), trusted);
}

// Out-of-range durations and counts become their defaults in one place, before any component
// turns them into an integer or a wait; the warning never shows the value.
TEST_F(ConfigTest, NumbersOutsideTheirRangeTakeTheDefault) {
  // Covers values that are huge, negative, NaN, infinite, zero, beyond long long (1e19) and in
  // range (0.25 seconds, zero retries); a non-number is passed through for the component to
  // ignore.
  struct Case {
    const char* section;
    const char* key;
    Json value;
    Json expected;  // null: the key is dropped, so the component's own default applies
  } const cases[] = {
      {"sender", "request_timeout", 1e300, 10},
      {"sender", "max_batch_wait", 1e300, 2.0},
      {"sender", "max_batch_wait", -1, 2.0},
      {"sender", "request_timeout", std::numeric_limits<double>::quiet_NaN(), 10},
      {"sender", "circuit_breaker_timeout", std::numeric_limits<double>::infinity(), 60},
      {"sender", "max_batch_bytes", 1e300, nullptr},
      {"queue", "maxsize", 0, 10000},
      {"queue", "max_bytes", 1e19, 8388608},
      {"sender", "request_timeout", 0.25, 0.25},
      {"sender", "retry_attempts", 0, 0},
      {"sender", "batch_size", "many", "many"},  // not a number: the component ignores it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key + " = " + c.value.dump());
    const Config config(Json{{c.section, {{c.key, c.value}}}});
    EXPECT_EQ(config.get(c.section, c.key), c.expected);
  }
  // The warning names the key, the allowed range and the default, never the value it replaced.
  EXPECT_TRUE(
      log_.contains("WARNING quillmetry.config: sender.request_timeout is outside 0.001 "
                    "to 3600; using the default 10"));
  EXPECT_FALSE(log_.mentions("1e+300"));
  {
    ScopedEnv env("QUILLMETRY_QUEUE_SIZE", std::string("0"));
    EXPECT_EQ(Config().get("queue", "maxsize"), 10000) << "the environment is clamped too";
  }
}

// The telemetry key, expanded into any part of the file, never reaches a log line or an error,
// by any path the loader has.
TEST_F(ConfigTest, AKeyFromTheEnvironmentIsNeverQuoted) {
  // The key has the live shape: the prefix plus 43 characters, 51 in all.
  const std::string key = "qmk_live" + std::string(43, 'K');
  ScopedEnv set("QUILLMETRY_VELLUM_API_KEY", key);
  const char* const ref = "${QUILLMETRY_VELLUM_API_KEY}";
  // The reference lands in every place the loader may quote: validated keys, each key-source form,
  // a sender number, broken YAML at different points, an alias cycle and a complex mapping key.
  const std::string documents[] = {
      std::string("sampling_rate: ") + ref + "\n",
      std::string("tracking:\n  mode: ") + ref + "\n",
      std::string("api_key_source: x") + ref + "\n",
      std::string("api_key_source: env:") + ref + "\n",
      std::string("api_key_source: file:/nowhere/") + ref + "\n",
      std::string("api_key_source: ") + ref + "\n",
      std::string("sender:\n  request_timeout: ") + ref + "\n",
      std::string("a: [") + ref + "\n",
      std::string("a: \"") + ref + "\n  b: [\n",
      std::string("a: &a [*a, ") + ref + "]\n",
      std::string("? [") + ref + "]\n: 1\n",
  };
  std::vector<std::string> errors;
  for (const std::string& yaml : documents) {
    try {
      const ConfigLoader loader = load_text(yaml);
      // Building a Config from the loaded mapping also runs its range checks and warnings over the
      // expanded values.
      const Config config(loader.config());
      (void)loader.get_api_key();
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
  }
  // At least five documents must fail, so the error paths, and not only the successful loads, are
  // searched for the key.
  EXPECT_GE(errors.size(), 5u);
  for (const std::string& error : errors)
    EXPECT_EQ(error.find("KKKKKKKK"), std::string::npos) << error;
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find("KKKKKKKK"), std::string::npos) << line;
  }
  // The placeholder text stands where the value would be quoted in the sampling_rate message.
  try {
    load_text(std::string("sampling_rate: ") + ref + "\n");
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(),
                 "sampling_rate must be between 0.0 and 1.0, got (a value from the "
                 "environment, not shown)");
  }
}

// Plain scalars follow YAML 1.1: yes/Off are booleans, ~ is null, a leading 0 means octal (08 is
// no octal and stays text), and 0x, 0b and underscores are read. A float needs a dot and a signed
// exponent, so 1.5e+3 is a number while 1e5 and 1.5e3 stay text; y and dates stay text.
TEST(YamlReader, PlainScalarsFollowYaml11) {
  struct Case {
    const char* text;
    Json value;
  };
  const Case cases[] = {
      {"yes", true},      {"Off", false},     {"~", nullptr},
      {"null", nullptr},  {"010", 8},         {"0x1f", 31},
      {"0b101", 5},       {"1_000", 1000},    {"-7", -7},
      {"1.5", 1.5},       {"1.5e+3", 1500.0}, {"1e5", "1e5"},
      {"1.5e3", "1.5e3"}, {".5", 0.5},        {"2024-01-01", "2024-01-01"},
      {"y", "y"},         {"08", "08"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_plain_scalar(c.text), c.value) << c.text;
  }
  // Quoted scalars and the !!str tag stay text even where the plain form would resolve.
  EXPECT_EQ(parse_yaml("a: '1'\nb: \"yes\"\nc: !!str 5\nd: [1, x]\n"),
            (Json{{"a", "1"}, {"b", "yes"}, {"c", "5"}, {"d", {1, "x"}}}));
  EXPECT_TRUE(std::isinf(resolve_plain_scalar(".inf").get<double>()));
  // Aliases that multiply a document are refused instead of expanded without end.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // a holds ten x's and each later letter lists ten aliases of the one before, so b expands to 100
  // and h to 100,000,000 scalars; the parser must refuse this, not build it.
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // The first alias gets no comma before it; the alias names the previous letter.
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), YamlError);
}

TEST_F(ConfigTest, KeySources) {
  // A key file readable by others (0644) is still read, trimmed of the surrounding spaces and
  // newline, but warned about; the 0600 one is read silently.
  const fs::path loose = dir_.write("loose.key", "  qmk_from_file\n", 0644);
  const fs::path tight = dir_.write("tight.key", "qmk_tight", 0600);
  ScopedEnv key("QM_TEST_KEY", std::string("qmk_from_env"));
  ScopedEnv empty("QM_TEST_EMPTY", std::string(""));
  struct Case {
    std::string source;
    std::string key;    // expected key, or empty when an error is expected
    std::string error;  // expected error
  };
  const Case cases[] = {
      {"env:QM_TEST_KEY", "qmk_from_env", ""},
      {"env:QM_TEST_EMPTY", "", "Environment variable QM_TEST_EMPTY not set"},
      {"env:QM_TEST_NOPE", "", "Environment variable QM_TEST_NOPE not set"},
      {"file:" + loose.string(), "qmk_from_file", ""},
      {"file:" + tight.string(), "qmk_tight", ""},
      {"file:" + (dir_.path() / "none.key").string(), "",
       "Key file not found: " + (dir_.path() / "none.key").string()},
      {"aws:secret/x", "", "AWS Secrets Manager not yet implemented"},
      {"gcp:x", "", "GCP Secret Manager not yet implemented"},
      {"azure:x", "", "Azure Key Vault not yet implemented"},
      {"qmk_literal", "qmk_literal", ""},
      {"sesame", "", "Unknown api_key_source format: sesame"},
  };
  for (const auto& c : cases) {
    // The source is quoted so that a value holding a colon or a path stays one YAML string.
    const ConfigLoader loader = load_text("api_key_source: \"" + c.source + "\"\n");
    if (c.error.empty()) {
      EXPECT_EQ(loader.get_api_key(), c.key) << c.source;
      continue;
    }
    try {
      loader.get_api_key();
      ADD_FAILURE() << "no error for " << c.source;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.what(), c.error) << c.source;
      // Each failure is both thrown and logged at ERROR with the same message.
      EXPECT_TRUE(log_.contains("ERROR quillmetry.config: Failed to retrieve API key: " + c.error));
    }
  }
  EXPECT_TRUE(log_.contains("WARNING quillmetry.config: Key file " + loose.string() +
                            " has overly permissive permissions"));
  EXPECT_FALSE(log_.mentions("Key file " + tight.string() + " has"));
  EXPECT_TRUE(
      log_.contains("WARNING quillmetry.config: API key appears to be directly in config. Use "
                    "environment variables instead!"));
  EXPECT_FALSE(log_.mentions("qmk_from_env")) << "a key never reaches the log";

  try {
    // Only the message prefix is fixed; the rest depends on the keyring lookup that failed.
    load_text("api_key_source: keyring:corvane\n").get_api_key();
    ADD_FAILURE() << "keyring gave a key";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to retrieve key from keyring: ", 0), 0u)
        << e.what();
  }
}

// Integers pass unchanged, floating-point values are cut toward zero (7.9 to 7, -7.9 to -7), and
// booleans, text and null give nullopt. 2^63, whether unsigned or floating-point, is one past the
// largest long long and is refused, while -2^63 fits exactly as the smallest.
TEST(ConfigInteger, OneCheckedConversionForEveryNumber) {
  struct Case {
    Json value;
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {5, 5},
      {-5, -5},
      {7.9, 7},
      {-7.9, -7},
      {9223372036854775807LL, 9223372036854775807LL},
      {9223372036854775808ULL, std::nullopt},
      {-9223372036854775807LL - 1, -9223372036854775807LL - 1},
      {9.2233720368547758e18, std::nullopt},  // 2^63
      {-9.2233720368547758e18, -9223372036854775807LL - 1},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {true, std::nullopt},
      {"3", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_integer(c.value), c.expected) << c.value.dump();
  }
}

}  // namespace
}  // namespace quillmetry
