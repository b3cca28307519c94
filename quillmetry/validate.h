// validate.h
//
// The operator's deployment check of the telemetry client (the program quillmetry-validate):
// ten checks in a fixed order (runtime, installation, libraries, configuration file, API key,
// service reachability, file permissions, instrumentation, a test event, overhead), each adding
// exactly one ValidationResult, then a summary report. Every check catches its own errors and
// turns them into a failed result, so one failing check never stops the run. Checks 8 to 10
// start and stop the real client (always stopping what they started, also on an error), so
// they send what the client captures to the configured service.
//
// diagnose_issue maps an error message to a line of advice.
//
// The report goes to the injected printer (standard output by default); the client's and the
// loader's log lines go to standard error. Nothing secret is printed: the key is shown masked.
// Thread safety: one validator from one thread; it starts the process-wide client, so it must
// not run while the host's own client is started. Failure: nothing throws out of validate_all.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/time.h"
#include "quillmetry/config.h"

namespace quillmetry {

struct ValidationResult {
  std::string name;
  bool passed = false;
  std::string message;
  base::json::Value details = nullptr;

  // "[PASS] {name}: {message}" or "[FAIL] {name}: {message}".
  std::string to_string() const;
};

struct ValidatorDeps {
  // Receives each line of the report (without its "\n"); null: standard output.
  std::function<void(const std::string& line)> print;
  std::shared_ptr<base::http::Client> http;      // null: a CurlClient
  std::function<base::json::Value()> benchmark;  // null: benchmark_instrumentation_overhead()
  base::Sleeper* sleeper = nullptr;              // the test event's wait; null: a real one
  std::filesystem::path temp_dir = "/tmp";
  std::filesystem::path proc_dir = "/proc";
  std::string libc_version;  // empty: the running C library's
};

// The oldest C library the client supports.
inline constexpr int MIN_GLIBC_MAJOR = 2;
inline constexpr int MIN_GLIBC_MINOR = 36;

// The key as the report shows it: the first 8 characters, "..." and the last 4 for a key of 24
// characters or more, else "***".
std::string mask_api_key(std::string_view key);

class DeploymentValidator final {
 public:
  explicit DeploymentValidator(std::optional<std::filesystem::path> config_path = std::nullopt,
                               ValidatorDeps deps = {});

  // Prints the report; true when every check passed.
  bool validate_all();

  void check_runtime_version();
  void check_installation();
  void check_dependencies();
  void check_config_file();
  void check_api_key();
  void check_server_connectivity();
  void check_file_permissions();
  void check_instrumentation();
  void check_test_event();
  void check_performance();

  const std::vector<ValidationResult>& results() const { return results_; }

 private:
  // The loader for the configuration path, built once; rethrows its construction error.
  const ConfigLoader& loader();
  void add(std::string name, bool passed, std::string message, base::json::Value details = nullptr);
  void print(const std::string& line) const;

  const std::optional<std::filesystem::path> config_path_;
  ValidatorDeps deps_;
  std::vector<ValidationResult> results_;
  std::optional<ConfigLoader> loader_;
  std::exception_ptr loader_error_;
};

// Runs every check; true when all passed.
bool validate_deployment(std::optional<std::filesystem::path> config_path = std::nullopt,
                         ValidatorDeps deps = {});

// The advice for an error message (the first key of the table that its lower-cased text holds).
std::string diagnose_issue(std::string_view error_message);

// The command: "--config PATH", "--diagnose MESSAGE". Returns the exit status: 0 when all checks
// passed (or after a diagnosis), 1 when one failed, 2 for a bad command line.
int validate_command(int argc, const char* const* argv, ValidatorDeps deps = {});

}  // namespace quillmetry
