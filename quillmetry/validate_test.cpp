/*
 * Tests the deployment validator against a fake HTTP service inside a temporary working directory,
 * injecting the report printer, sleeper, benchmark, temp folder and C library version through
 * ValidatorDeps. The fixture writes a configuration that points at the fake service and answers
 * its routes; each test then runs the full validation, a single check, or a table of arranged
 * cases, and compares messages and details exactly. Teardown stops any client still running and
 * restores the previous working directory, and the tests also assert that checks never leave a
 * client active.
 */
#include "quillmetry/validate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmetry/quillmetry.h"
#include "quillmetry/testing_log.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"

namespace quillmetry {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Value;
using corvane_test::FakeHttpService;
using corvane_test::ScopedEnv;

// More than 24 characters long, so the report shows its first 8 and last 4 characters:
// "qmk_live...BCDE".
constexpr const char* kValidateKey = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

// A deployment in a temporary folder that is also the working directory (the checks that start
// the client without a file find it there), with the fake service as its server.
class ValidatorFixture : public ::testing::Test {
 protected:
  ValidatorFixture() : previous_cwd_(fs::current_path()) {
    std::string tmpl = (fs::temp_directory_path() / "qm-validate-XXXXXX").string();
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder.
    dir_ = ::mkdtemp(tmpl.data());
    fs::current_path(dir_);
    // Each test starts from a configuration aimed at the fake service; tests overwrite it as
    // needed.
    write_config("");
    // These routes answer with success, so a healthy run passes connectivity and the started
    // client can send its events.
    service_.answer("/health", {200, R"({"status":"ok"})", {}, 0});
    service_.answer("/auth/session", {200, R"({"session_token":"t","expires_in":3600})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
  }
  ~ValidatorFixture() override {
    // Stops a client a failed test may have left running before the folder it reads is removed.
    stop(1.0);
    fs::current_path(previous_cwd_);
    fs::remove_all(dir_);
  }

  fs::path config_file() const { return dir_ / "quillmetry.yaml"; }
  void write_config(const std::string& extra, const std::string& server_url = "") {
    // The extra settings are appended after the sender block, and an empty server_url means the
    // fake service's origin.
    std::ofstream(config_file()) << "server_url: "
                                 << (server_url.empty() ? service_.origin() : server_url)
                                 << "\nsender:\n  max_batch_wait: 0.05\n"
                                 << extra;
  }

  ValidatorDeps deps() {
    ValidatorDeps d;
    d.print = [this](const std::string& line) { lines_.push_back(line); };
    // Throws when benchmark_error_ is set, so the failure path is reached without running the real
    // benchmark.
    d.benchmark = [this] {
      if (benchmark_error_) throw std::runtime_error(*benchmark_error_);
      return benchmark_;
    };
    // The manual clock stands in for the real sleeper during the test event's wait.
    d.sleeper = &clock_;
    // 2.36 equals the supported minimum, so the runtime check passes on the boundary.
    d.libc_version = "2.36";
    // Puts the permission probe file inside the test folder, which teardown removes.
    d.temp_dir = dir_;
    return d;
  }
  std::string report() const {
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }
  // The result of one check, run on its own.
  ValidationResult run(void (DeploymentValidator::*check)(),
                       std::optional<fs::path> path = std::nullopt) {
    // Uses the fixture's configuration file unless a path is given.
    DeploymentValidator validator(path ? path : std::optional<fs::path>(config_file()), deps());
    (validator.*check)();
    EXPECT_EQ(validator.results().size(), 1u);
    return validator.results().back();
  }

  ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  ScopedEnv key_{"QUILLMETRY_API_KEY", kValidateKey};
  testing::RecordedLog log_;
  corvane_test::ManualClock clock_;
  fs::path previous_cwd_;
  fs::path dir_;
  FakeHttpService service_;
  std::vector<std::string> lines_;
  // 1.25% and 4.56 MB are under both limits and print as 1.2% and 4.6MB.
  Json benchmark_ = Json{{"baseline_ms", 0.001},
                         {"instrumented_ms", 0.00101},
                         {"overhead_ms", 0.00001},
                         {"overhead_percent", 1.25},
                         {"memory_overhead_mb", 4.56}};
  std::optional<std::string> benchmark_error_;
};

TEST_F(ValidatorFixture, HealthyDeploymentPassesEveryCheckAndSendsTheTestEvent) {
  EXPECT_TRUE(validate_deployment(config_file(), deps()));
  const std::string origin = service_.origin();
  EXPECT_EQ(report(),
            "Quillmetry Deployment Validation\n"
            "\n"
            "==================================================\n"
            "\n"
            "\xe2\x8f\xb1\xef\xb8\x8f  Running performance benchmark...\n"
            "\n"
            "==================================================\n"
            "Validation Summary\n"
            "\n"
            "[PASS] C++ Runtime: glibc 2.36\n"
            "[PASS] Quillmetry Installation: Version 0.1.5 installed\n"
            "[PASS] Dependencies: All required dependencies installed\n"
            "[PASS] Configuration File: Found at " +
                config_file().string() +
                "\n"
                "[PASS] API Key: Configured (qmk_live...BCDE)\n"
                "[PASS] Server Connectivity: Connected to " +
                origin +
                "\n"
                "[PASS] File Permissions: All required permissions OK\n"
                "[PASS] Instrumentation: Successfully instrumenting code\n"
                "[PASS] Test Event: Successfully sent 1 events\n"
                "[PASS] Performance: Overhead: 1.2% CPU, 4.6MB memory\n"
                "\n"
                "Result: 10/10 checks passed\n");
  bool seen = false;
  // The test event may travel in any of the ingest batches, so every request body is searched.
  for (const auto& request : service_.requests_to("/ingest")) {
    seen = seen || request.body.find("\"validation_test\"") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  // The checks that started the client have also stopped it.
  EXPECT_FALSE(is_active());
  // Only the connectivity check probes /health, once.
  EXPECT_EQ(service_.requests_to("/health").size(), 1u);
  // The probe file has been unlinked after the write.
  EXPECT_FALSE(fs::exists(dir_ / ("quillmetry_test_" + std::to_string(::getpid()) + ".tmp")));
}

TEST_F(ValidatorFixture, FailuresAreReportedWithTheirDetails) {
  service_.answer("/health", {503, "{}", {}, 0});
  // 7.04% is above the 5% limit and prints as 7.0%.
  benchmark_["overhead_percent"] = 7.04;
  DeploymentValidator validator(config_file(), [&] {
    ValidatorDeps d = deps();
    // 2.31 is below the 2.36 minimum.
    d.libc_version = "2.31";
    // A folder that does not exist makes the /proc dependency look missing.
    d.proc_dir = dir_ / "no-proc";
    return d;
  }());
  EXPECT_FALSE(validator.validate_all());
  const std::string text = report();
  for (const char* expected :
       {"[FAIL] C++ Runtime: glibc 2.31 (2.36 or newer required)\n"
        "   Details: Upgrade the system's C library (glibc) to 2.36 or newer\n",
        "[FAIL] Dependencies: Missing: /proc (System monitoring)\n"
        "   Details: Install the missing libraries: mount -t proc proc /proc\n",
        "[FAIL] Server Connectivity: Server returned 503\n   Details: Check server status\n",
        "[FAIL] Performance: High overhead: 7.0% CPU, 4.6MB memory\n"
        "   Details: Consider adjusting sampling rate or configuration\n",
        "\nResult: 6/10 checks passed\n"}) {
    // Four checks fail here (runtime, dependencies, connectivity, performance), which gives 6/10.
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
}

TEST_F(ValidatorFixture, CheckMessages) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    void (DeploymentValidator::*check)();
    bool passed;
    std::string message;
    Json details;
  };
  const std::string refused_url = [] {
    // The service is destroyed when the lambda returns, leaving an origin the test expects to
    // refuse connections.
    FakeHttpService closed;
    return closed.origin();
  }();
  const std::vector<Case> cases = {
      {"no file found", [&] { fs::remove(config_file()); }, &DeploymentValidator::check_config_file,
       true, "Using defaults (no config file found)", nullptr},
      {"key of 23 characters", [] { ::setenv("QUILLMETRY_API_KEY", "qmk_live_0123456789abcd", 1); },
       &DeploymentValidator::check_api_key, true, "Configured (***)", nullptr},
      {"key of 24 characters",
       [] { ::setenv("QUILLMETRY_API_KEY", "qmk_live_0123456789abcde", 1); },
       &DeploymentValidator::check_api_key, true, "Configured (qmk_live...bcde)", nullptr},
      {"no key", [] { ::unsetenv("QUILLMETRY_API_KEY"); }, &DeploymentValidator::check_api_key,
       false, "Error: Environment variable QUILLMETRY_API_KEY not set",
       "Check api_key_source configuration"},
      {"empty key file",
       [&] {
         // A key file holding only whitespace yields an empty key, the "Not configured" case
         // rather than an error.
         std::ofstream(dir_ / "key") << "  \n";
         fs::permissions(dir_ / "key", fs::perms::owner_read | fs::perms::owner_write);
         write_config("api_key_source: file:" + (dir_ / "key").string() + "\n");
       },
       &DeploymentValidator::check_api_key, false, "Not configured",
       "Set QUILLMETRY_API_KEY environment variable"},
      {"closed port", [&] { write_config("", refused_url); },
       &DeploymentValidator::check_server_connectivity, false, "Cannot connect to server",
       "Check if server is running at " + refused_url},
      {"remote plain http", [&] { write_config("", "http://telemetry.example.com"); },
       &DeploymentValidator::check_server_connectivity, false,
       "Error: server_url http://telemetry.example.com is neither https:// nor http:// to a "
       "loopback host",
       "Check network and server configuration"},
      {"missing temp folder", [] {}, &DeploymentValidator::check_file_permissions, false,
       "Cannot write to temp directory: No such file or directory", nullptr},
      {"benchmark error", [&] { benchmark_error_ = "Quillmetry is already started."; },
       &DeploymentValidator::check_performance, false,
       "Could not benchmark: Quillmetry is already started.", nullptr},
      {"memory at the limit", [&] { benchmark_["memory_overhead_mb"] = 50.0; },
       &DeploymentValidator::check_performance, false, "High overhead: 1.2% CPU, 50.0MB memory",
       "Consider adjusting sampling rate or configuration"},
      {"client disabled by its file", [&] { write_config("enabled: false\n"); },
       &DeploymentValidator::check_test_event, false,
       "Error: Quillmetry is not started. Call start() first.", nullptr},
  };
  for (const auto& c : cases) {
    // Each case restores the key, rewrites the default configuration and clears the benchmark
    // error before its own arrange step, so one case cannot leak into the next.
    ScopedEnv key("QUILLMETRY_API_KEY", kValidateKey);
    write_config("");
    benchmark_error_.reset();
    c.arrange();
    DeploymentValidator validator(config_file(), [&] {
      ValidatorDeps d = deps();
      // Only this case points the temp folder at a directory that does not exist.
      if (std::string(c.what) == "missing temp folder") d.temp_dir = dir_ / "missing";
      return d;
    }());
    (validator.*c.check)();
    ASSERT_EQ(validator.results().size(), 1u) << c.what;
    const ValidationResult& result = validator.results()[0];
    EXPECT_EQ(result.passed, c.passed) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
    EXPECT_EQ(result.details, c.details) << c.what;
    // Holds even for the disabled-client case, where the check fails without a running client.
    EXPECT_FALSE(is_active()) << c.what;
  }
}

TEST_F(ValidatorFixture, BrokenConfigFileFailsTheConfigurationCheck) {
  // An unclosed flow sequence makes the loader fail to parse.
  std::ofstream(config_file()) << "server_url: [unclosed\n";
  const ValidationResult result = run(&DeploymentValidator::check_config_file);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.message.rfind("Error loading config: ", 0), 0u) << result.message;
  EXPECT_EQ(result.details, "Check YAML syntax and file permissions");

  // Well-formed YAML whose top level is a list reaches the "not a mapping" rejection.
  std::ofstream(config_file()) << "- a list\n- not a mapping\n";
  EXPECT_EQ(
      run(&DeploymentValidator::check_config_file).message,
      "Error loading config: the document in " + config_file().string() + " is not a mapping");

  // Parses fine but fails the loader's range check on the value.
  std::ofstream(config_file()) << "sampling_rate: 1.5\n";
  EXPECT_EQ(run(&DeploymentValidator::check_config_file).message,
            "Error loading config: sampling_rate must be between 0.0 and 1.0, got 1.5");
}

TEST_F(ValidatorFixture, PlantedLinkInTheTempFolderIsNeverFollowed) {
  const fs::path target = dir_ / "precious";
  std::ofstream(target) << "keep me";
  // Plants a link under the probe's exact name, pointing at a file that must survive.
  fs::create_symlink(target, dir_ / ("quillmetry_test_" + std::to_string(::getpid()) + ".tmp"));
  const ValidationResult result = run(&DeploymentValidator::check_file_permissions);
  EXPECT_FALSE(result.passed);
  // O_EXCL refuses the existing name, so no write reaches the link's target.
  EXPECT_EQ(result.message, "Cannot write to temp directory: File exists");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
}

TEST_F(ValidatorFixture, AClientAlreadyStartedFailsTheChecksThatStartOneAndKeepsRunning) {
  StartOptions options;
  options.config_file = config_file();
  // Started by the test itself, as a host would start its own client.
  start(options);
  ASSERT_TRUE(is_active());
  const ValidationResult instrumentation = run(&DeploymentValidator::check_instrumentation);
  // start throws inside StartedClient's constructor, so no stop runs and the client started above
  // survives.
  EXPECT_EQ(instrumentation.message, "Error: Quillmetry is already started. Call stop() first.");
  EXPECT_EQ(run(&DeploymentValidator::check_test_event).message,
            "Error: Quillmetry is already started. Call stop() first.");
  // The validator's failed starts did not stop the running client.
  EXPECT_TRUE(is_active());
}

TEST(DiagnoseIssue, FirstMatchingKeyInTableOrder) {
  // The cases fix the table order and the lower-casing; an empty message matches no key and gets
  // the fallback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Connection refused by 127.0.0.1", "Check if Quillmetry server is running and accessible"},
      {"bad CONFIG and missing api_key",
       "Set QUILLMETRY_API_KEY environment variable or configure api_key_source in "
       "quillmetry.yaml"},
      {"API key missing", "Check the documentation or contact support"},
      {"ImportError: no module",
       "Reinstall the Quillmetry client: rebuild and link the quillmetry library into the "
       "program"},
      {"Permission denied", "Check file permissions and ensure the process has write access"},
      {"invalid config value", "Check YAML syntax in quillmetry.yaml"},
      {"", "Check the documentation or contact support"},
  };
  for (const auto& [message, advice] : cases) EXPECT_EQ(diagnose_issue(message), advice) << message;
}

TEST(ValidateCommand, DiagnoseAndBadOptions) {
  std::vector<std::string> lines;
  ValidatorDeps deps;
  deps.print = [&](const std::string& line) { lines.push_back(line); };
  const char* diagnose[] = {"quillmetry-validate", "--diagnose", "Permission denied"};
  // A diagnosis returns 0 and prints one line without running any check.
  EXPECT_EQ(validate_command(3, diagnose, deps), 0);
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "Diagnosis: Check file permissions and ensure the process has write access"});
  const char* bad[] = {"quillmetry-validate", "--verbose"};
  // An unknown option is a parse error, so the status is 2.
  EXPECT_EQ(validate_command(2, bad, deps), 2);
}

}  // namespace
}  // namespace quillmetry
