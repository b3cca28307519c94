// Black-box tests of the telemetry client's tools: the built quillmetry-validate against the fake
// telemetry service, and a host program linked with the automatic start.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fake_http_service.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

namespace fs = std::filesystem;

// Given to the tool and the host as QUILLMETRY_API_KEY. The report shows it masked to its first
// eight and last four characters.
constexpr const char* kKey = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

// Counts overlapping hits, because each search resumes one character after the previous hit: "aa"
// is found twice in "aaa". It returns 0 when there is no hit.
std::size_t occurrences(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// A deployment folder, also the working directory the programs start in, and the fake service.
class QuillmetryToolsTest : public ::testing::Test {
 protected:
  // The programs start in the deploy folder because the working directory is switched here. The
  // destructor puts it back before the members go, so the temp home is removed only after the test
  // has left it. Each endpoint has a ready answer: a healthy status, a session token and an
  // accepted ingest.
  QuillmetryToolsTest() : previous_cwd_(fs::current_path()) {
    dir_ = home_.path() / "deploy";
    fs::create_directories(dir_);
    fs::current_path(dir_);
    service_.answer("/health", {200, R"({"status":"ok","version":"1.4"})", {}, 0});
    service_.answer("/auth/session", {200, R"({"session_token":"t","expires_in":3600})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
  }
  ~QuillmetryToolsTest() override { fs::current_path(previous_cwd_); }

  // The short default batch wait lets tracked events leave soon, and the single retry keeps
  // failing runs short. Mode 0600 matters because the automatic start refuses a file that others
  // may write, as the last test shows.
  fs::path write_config(const std::string& server_url, double max_batch_wait = 0.05) {
    const fs::path path = dir_ / "quillmetry.yaml";
    std::ofstream(path) << "server_url: " << server_url
                        << "\nsender:\n  max_batch_wait: " << max_batch_wait
                        << "\n  retry_attempts: 1\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  // The benchmark variable fixes the Performance line's numbers; the report prints 0.25 and 1.25
  // as 0.2% and 1.2MB.
  Environment validate_env() const {
    Environment env = child_environment(home_.path());
    env["QUILLMETRY_API_KEY"] = kKey;
    env["QUILLMETRY_VALIDATE_TEST_BENCHMARK"] =
        R"({"overhead_percent": 0.25, "memory_overhead_mb": 1.25})";
    return env;
  }

  // Searches every request body sent to /ingest. Callers pass the event name in quotes so that it
  // matches the JSON string and not a longer name that contains it.
  bool ingested(const std::string& fragment) const {
    for (const auto& request : service_.requests_to("/ingest")) {
      if (request.body.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  TempHome home_;
  fs::path previous_cwd_;
  fs::path dir_;
  FakeHttpService service_;
};

// The expected standard output of one validation run. Only the server check and the final tally
// differ between a passing and a failing service. The glibc version is read at run time so the
// runtime line matches the machine, and the configuration path is the one given with --config.
std::string report(const std::string& server_check, const std::string& tail,
                   const fs::path& config) {
  return std::string(
             "Quillmetry Deployment Validation\n"
             "\n"
             "==================================================\n"
             "\n"
             "\xe2\x8f\xb1\xef\xb8\x8f  Running performance benchmark...\n"
             "\n"
             "==================================================\n"
             "Validation Summary\n"
             "\n"
             "[PASS] C++ Runtime: glibc ") +
         gnu_get_libc_version() +
         "\n"
         "[PASS] Quillmetry Installation: Version 0.1.5 installed\n"
         "[PASS] Dependencies: All required dependencies installed\n"
         "[PASS] Configuration File: Found at " +
         config.string() +
         "\n"
         "[PASS] API Key: Configured (qmk_live...BCDE)\n" +
         server_check +
         "[PASS] File Permissions: All required permissions OK\n"
         "[PASS] Instrumentation: Successfully instrumenting code\n"
         "[PASS] Test Event: Successfully sent 1 events\n"
         "[PASS] Performance: Overhead: 0.2% CPU, 1.2MB memory\n"
         "\n" +
         tail;
}

// A healthy service gives exit status 0 and all ten checks passed, and the test event must reach
// /ingest.
TEST_F(QuillmetryToolsTest, ValidateAgainstAHealthyServiceSendsTheTestEvent) {
  const fs::path config = write_config(service_.origin());
  ChildProcess tool(
      {{bin("quillmetry-validate").string(), "--config", config.string()}, validate_env()});
  EXPECT_EQ(tool.wait(60), 0) << tool.stderr_text();
  EXPECT_EQ(tool.stdout_text(),
            report("[PASS] Server Connectivity: Connected to " + service_.origin() + "\n",
                   "Result: 10/10 checks passed\n", config));
  EXPECT_TRUE(ingested("\"validation_test\""));
  // Log lines go to standard error only.
  EXPECT_NE(tool.stderr_text().find("Using explicit config file: " + config.string()),
            std::string::npos);
}

TEST_F(QuillmetryToolsTest, ValidateReportsAnUnhealthyOrUnreachableService) {
  // The service exists only long enough to take its origin; it is destroyed on return, which
  // leaves an origin that nothing serves.
  const std::string closed_origin = [] {
    FakeHttpService closed;
    return closed.origin();
  }();
  // Overrides the fixture's healthy /health answer; the closed origin never reaches it.
  service_.answer("/health", {503, R"({"status":"down"})", {}, 0});
  struct Case {
    std::string server_url;
    std::string server_check;
  };
  const std::vector<Case> cases = {
      {service_.origin(),
       "[FAIL] Server Connectivity: Server returned 503\n   Details: Check server status\n"},
      {closed_origin,
       "[FAIL] Server Connectivity: Cannot connect to server\n"
       "   Details: Check if server is running at " +
           closed_origin + "\n"},
  };
  // Each case rewrites the configuration at the same path. One failed check means nine of ten
  // checks pass and exit status 1.
  for (const auto& c : cases) {
    const fs::path config = write_config(c.server_url);
    ChildProcess tool(
        {{bin("quillmetry-validate").string(), "--config", config.string()}, validate_env()});
    EXPECT_EQ(tool.wait(60), 1) << c.server_url << "\n" << tool.stderr_text();
    EXPECT_EQ(tool.stdout_text(), report(c.server_check, "Result: 9/10 checks passed\n", config))
        << c.server_url;
  }
}

// --diagnose maps an error message to one line of advice and exits 0, with neither a key nor a
// configuration set. The last case shows that any message matching no entry gets the general
// advice.
TEST_F(QuillmetryToolsTest, DiagnoseEveryKeyOfTheTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invalid api_key",
       "Set QUILLMETRY_API_KEY environment variable or configure api_key_source in "
       "quillmetry.yaml"},
      {"Connection refused", "Check if Quillmetry server is running and accessible"},
      {"import failed",
       "Reinstall the Quillmetry client: rebuild and link the quillmetry library into the "
       "program"},
      {"Permission denied: /var/log",
       "Check file permissions and ensure the process has write access"},
      {"bad config", "Check YAML syntax in quillmetry.yaml"},
      {"something else", "Check the documentation or contact support"},
  };
  for (const auto& [message, advice] : cases) {
    ChildProcess tool({{bin("quillmetry-validate").string(), "--diagnose", message},
                       child_environment(home_.path())});
    EXPECT_EQ(tool.wait(30), 0) << message;
    EXPECT_EQ(tool.stdout_text(), "Diagnosis: " + advice + "\n") << message;
  }
}

// The switch, key and configuration path all come from the environment, because the host never
// starts the client itself. The start message appears exactly once and there is a single session
// request, which shows that the automatic start ran only once.
TEST_F(QuillmetryToolsTest, AutomaticStartRunsOnceAndStopsAtExit) {
  // Batches wait 30 seconds, so the event leaves only through the stop at exit.
  const fs::path config = write_config(service_.origin(), 30.0);
  Environment env = child_environment(home_.path());
  env["QUILLMETRY_ENABLED"] = "yes";
  env["QUILLMETRY_API_KEY"] = kKey;
  env["QUILLMETRY_CONFIG_FILE"] = config.string();
  ChildProcess host({{bin("quillmetry_auto_host").string(), "track"}, env});
  EXPECT_EQ(host.wait(30), 0) << host.stderr_text();
  EXPECT_EQ(host.stdout_text(), "tracked\nactive=1\n");
  EXPECT_EQ(occurrences(host.stderr_text(), "Quillmetry auto-instrumentation started (config: " +
                                                config.string() + ")"),
            1u)
      << host.stderr_text();
  EXPECT_EQ(service_.count("/auth/session"), 1u);
  EXPECT_TRUE(ingested("\"auto_host_event\""));
}

TEST_F(QuillmetryToolsTest, StopAtExitEndsTheSenderBeforeTheProgramsObjectsGo) {
  // The final batch's answer never comes in time: the stop's time-out passes with the sender
  // inside its transfer, and the exit must not tear down what that thread still uses.
  service_.answer("/ingest", {200, "{}", {}, 60.0});
  const fs::path config = write_config(service_.origin(), 30.0);
  Environment env = child_environment(home_.path());
  env["QUILLMETRY_ENABLED"] = "yes";
  env["QUILLMETRY_API_KEY"] = kKey;
  env["QUILLMETRY_CONFIG_FILE"] = config.string();
  // exit=7 makes the host leave through std::exit, which runs the exit handlers, including the
  // host's watcher that reports a sender thread still alive.
  ChildProcess host({{bin("quillmetry_auto_host").string(), "track", "exit=7"}, env});
  EXPECT_EQ(host.wait(30), 7) << host.stderr_text();
  EXPECT_EQ(host.stdout_text(), "tracked\nactive=1\n");
  EXPECT_EQ(host.stderr_text().find("sender still running during teardown"), std::string::npos)
      << host.stderr_text();
  // A sanitizer build's report would appear here if the sender touched objects already torn down.
  EXPECT_EQ(host.stderr_text().find("Sanitizer"), std::string::npos) << host.stderr_text();
  EXPECT_EQ(host.stderr_text().find("runtime error"), std::string::npos) << host.stderr_text();
  // The delayed answer does not stop the body from arriving, so the event is recorded even though
  // the stop's time-out passed.
  EXPECT_TRUE(ingested("\"auto_host_event\"")) << "the final batch was on its way";
}

TEST_F(QuillmetryToolsTest, AutomaticStartSkipsAFileOthersMayWriteAndStaysOffWithoutTheSwitch) {
  const fs::path config = write_config(service_.origin());
  // Adds write permission for others to the otherwise 0600 file, which is the condition for the
  // skip message below.
  fs::permissions(config, fs::perms::others_write, fs::perm_options::add);
  Environment env = child_environment(home_.path());
  env["QUILLMETRY_ENABLED"] = "1";
  env["QUILLMETRY_CONFIG_FILE"] = config.string();
  {
    ChildProcess host({{bin("quillmetry_auto_host").string()}, env});
    EXPECT_EQ(host.wait(30), 0);
    EXPECT_EQ(host.stdout_text(), "active=0\n");
    EXPECT_NE(host.stderr_text().find("Quillmetry auto-instrumentation skipped: config file " +
                                      config.string() +
                                      " is not owned by the user or root, or is writable by "
                                      "others"),
              std::string::npos)
        << host.stderr_text();
  }
  // Without QUILLMETRY_ENABLED the host prints nothing on stderr at all, not even a skip message.
  env.erase("QUILLMETRY_ENABLED");
  {
    ChildProcess host({{bin("quillmetry_auto_host").string()}, env});
    EXPECT_EQ(host.wait(30), 0);
    EXPECT_EQ(host.stdout_text(), "active=0\n");
    EXPECT_EQ(host.stderr_text(), "");
  }
  // Neither run sent anything to the service.
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace corvane_test
