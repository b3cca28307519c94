/*
 * Runs a fixed series of deployment checks, each adding one ValidationResult to results_, then
 * prints a PASS/FAIL summary and returns whether every check passed. The checks that need
 * configuration share one ConfigLoader built lazily by loader(), which keeps either the loader or
 * the exception from building it, so a broken configuration is rethrown to each check that asks.
 * The checks that touch configuration, the network or the client catch their own exceptions and
 * record a failure, so the later checks still run. The instrumentation and test-event checks start
 * the process-wide client through StartedClient and read get_stats() before it stops.
 * validate_command parses the command line, then either prints one diagnosis or runs the checks
 * and turns the outcome into an exit status.
 */
#include "quillmetry/validate.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/line_writer.h"
#include "base/text.h"
#include "base/time.h"
#include "quillmetry/performance_monitor.h"
#include "quillmetry/process_metrics.h"
#include "quillmetry/quillmetry.h"
#include "quillmetry/version.h"
#include "quillmetry/yaml_reader.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;
namespace fs = std::filesystem;

// Used both as the connect timeout and as the whole-request timeout of the health probe, in
// seconds.
constexpr double kHealthTimeoutSeconds = 5.0;
// How long the test-event check waits through the sleeper before it reads the client's stats,
// giving the event time to be sent.
constexpr double kTestEventWaitSeconds = 2.0;
// With 8 leading and 4 trailing characters shown, a key of this length still keeps at least 12
// characters hidden.
constexpr std::size_t kMaskMinLength = 24;
const char* const kRule = "==================================================";

// The error and the errors it was raised from, one per line: what C++ has of a traceback.
std::string error_chain(const std::exception& e) {
  std::string text = e.what();
  try {
    // Does nothing for an exception that carries no nested cause, so the recursion ends at the
    // first plain error.
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    text += "\nCaused by: " + error_chain(cause);
  } catch (...) {
    // A nested cause that is not a std::exception has no text to add, so the chain stops here.
    text += "\nCaused by: an unknown error";
  }
  return text;
}

std::string format_overhead(const char* prefix, double percent, double memory) {
  char buffer[160];
  // Example: prefix "Overhead: ", 1.25 and 4.56 print as "Overhead: 1.2% CPU, 4.6MB memory", which
  // the tests expect; snprintf truncates rather than overrunning the buffer.
  std::snprintf(buffer, sizeof(buffer), "%s%.1f%% CPU, %.1fMB memory", prefix, percent, memory);
  return buffer;
}

// Stops the client that a check started, however the check ends.
class StartedClient final {
 public:
  // Starting in the constructor and stopping in the destructor pairs each successful start with a
  // stop, even when the check throws; if start throws, no object exists and no stop runs.
  explicit StartedClient(const StartOptions& options) { start(options); }
  ~StartedClient() { stop(); }
  // Not copyable, so a copy can never stop the client a second time.
  StartedClient(const StartedClient&) = delete;
  StartedClient& operator=(const StartedClient&) = delete;
};

// Stands for a function of the host the instrumentation would watch.
[[gnu::noinline]] int validation_test_function(int a, int b) { return a + b; }

// The configuration file must also parse: the loader falls back to its defaults on a broken
// file, which would pass a file the client then ignores.
void verify_config_parses(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a read failure after a successful open; an empty file only sets eof and goes on
  // to parsing.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  // Environment references are expanded before parsing, so the text checked is the substituted
  // text.
  const Json document = parse_yaml(expand_env_references(text.str()));
  // A null document is accepted, while any other non-mapping, such as a top-level list, is
  // rejected.
  if (!document.is_null() && !document.is_object()) {
    throw std::runtime_error("the document in " + path.string() + " is not a mapping");
  }
}

bool glibc_supported(const std::string& version) {
  int major = 0;
  int minor = 0;
  // Both numbers must be read: "2.36" gives major 2 and minor 36, while a string like "2" counts
  // as unsupported.
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return false;
  // Against 2.36, "3.0" passes on the major alone and "2.35" fails on the minor.
  return major > MIN_GLIBC_MAJOR || (major == MIN_GLIBC_MAJOR && minor >= MIN_GLIBC_MINOR);
}

std::string minimum_glibc() {
  return std::to_string(MIN_GLIBC_MAJOR) + "." + std::to_string(MIN_GLIBC_MINOR);
}

}  // namespace

std::string ValidationResult::to_string() const {
  return std::string("[") + (passed ? "PASS" : "FAIL") + "] " + name + ": " + message;
}

std::string mask_api_key(std::string_view key) {
  if (key.size() < kMaskMinLength) return "***";
  // Both substrings are in range because the size is at least kMaskMinLength here.
  return std::string(key.substr(0, 8)) + "..." + std::string(key.substr(key.size() - 4));
}

DeploymentValidator::DeploymentValidator(std::optional<fs::path> config_path, ValidatorDeps deps)
    : config_path_(std::move(config_path)), deps_(std::move(deps)) {}

void DeploymentValidator::add(std::string name, bool passed, std::string message, Json details) {
  results_.push_back(
      ValidationResult{std::move(name), passed, std::move(message), std::move(details)});
}

void DeploymentValidator::print(const std::string& line) const {
  if (deps_.print) {
    deps_.print(line);
  } else {
    base::stdout_writer().write_line(line);
  }
}

const ConfigLoader& DeploymentValidator::loader() {
  // Only the first call builds; a failed build is remembered, so later calls rethrow the same
  // error instead of retrying, and each check reports it in its own terms.
  if (!loader_ && !loader_error_) {
    try {
      loader_.emplace(config_path_);
    } catch (...) {
      loader_error_ = std::current_exception();
    }
  }
  if (loader_error_) std::rethrow_exception(loader_error_);
  return *loader_;
}

void DeploymentValidator::check_runtime_version() {
  // An injected version replaces the running library's, so both outcomes can be exercised.
  const std::string version =
      deps_.libc_version.empty() ? std::string(gnu_get_libc_version()) : deps_.libc_version;
  if (glibc_supported(version)) {
    add("C++ Runtime", true, "glibc " + version);
  } else {
    add("C++ Runtime", false, "glibc " + version + " (" + minimum_glibc() + " or newer required)",
        "Upgrade the system's C library (glibc) to " + minimum_glibc() + " or newer");
  }
}

void DeploymentValidator::check_installation() {
  const std::string version = get_version();
  // Passes whenever get_version returns; an empty version only changes the text to "unknown".
  add("Quillmetry Installation", true,
      "Version " + (version.empty() ? std::string("unknown") : version) + " installed");
}

void DeploymentValidator::check_dependencies() {
  std::vector<std::string> missing;
  std::vector<std::string> advice;
  // A null version-info pointer is taken to mean libcurl is unusable.
  if (curl_version_info(CURLVERSION_NOW) == nullptr) {
    missing.emplace_back("libcurl (HTTP client)");
    advice.emplace_back("apt-get install libcurl4");
  }
  if (!ProcProcessMetrics(deps_.proc_dir).readable()) {
    missing.emplace_back("/proc (System monitoring)");
    advice.emplace_back("mount -t proc proc /proc");
  }
  try {
    // Parsing a one-line document shows the YAML parser works; any exception counts as the parser
    // missing.
    parse_yaml("probe: 1");
  } catch (const std::exception&) {
    missing.emplace_back("yaml-cpp (Configuration)");
    advice.emplace_back("apt-get install libyaml-cpp0.7");
  }
  if (missing.empty()) {
    add("Dependencies", true, "All required dependencies installed");
    return;
  }
  std::string joined;
  // Two gaps read "A, B", while the advice below is joined with "; ".
  for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
  std::string how;
  for (const auto& a : advice) how += (how.empty() ? "" : "; ") + a;
  add("Dependencies", false, "Missing: " + joined, "Install the missing libraries: " + how);
}

void DeploymentValidator::check_config_file() {
  try {
    // Building the loader can throw for invalid settings (a sampling_rate of 1.5 is rejected),
    // which lands in the catch below.
    const ConfigLoader& config = loader();
    if (config.config_path()) {
      // Only a file the loader actually found is parsed again; with no file, running on defaults
      // is a pass.
      verify_config_parses(*config.config_path());
      add("Configuration File", true, "Found at " + config.config_path()->string());
    } else {
      add("Configuration File", true, "Using defaults (no config file found)");
    }
  } catch (const std::exception& e) {
    add("Configuration File", false, std::string("Error loading config: ") + e.what(),
        "Check YAML syntax and file permissions");
  }
}

void DeploymentValidator::check_api_key() {
  try {
    // An empty key, such as one from a key file holding only whitespace, fails with advice; a key
    // source that cannot be resolved throws and is reported with its error text.
    const std::string key = loader().get_api_key();
    if (key.empty()) {
      add("API Key", false, "Not configured", "Set QUILLMETRY_API_KEY environment variable");
    } else {
      add("API Key", true, "Configured (" + mask_api_key(key) + ")");
    }
  } catch (const std::exception& e) {
    add("API Key", false, std::string("Error: ") + e.what(), "Check api_key_source configuration");
  }
}

void DeploymentValidator::check_server_connectivity() {
  // Set before the try so the connect-failure advice can still name a URL when reading the
  // configuration throws.
  std::string server_url(DEV_SERVER_URL);
  try {
    const Json configured = loader().get("server_url", std::string(DEV_SERVER_URL));
    // A server_url that is not a string is ignored and the default stays.
    if (configured.is_string()) server_url = configured.get<std::string>();
    // The key and the reports may only go to https://, or to http:// on this machine.
    if (!base::http::is_permitted_origin(server_url)) {
      throw std::runtime_error("server_url " + base::http::redact_url(server_url) +
                               " is neither https:// nor http:// to a loopback host");
    }
    std::string base_url = server_url;
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    base::http::Request request;
    request.method = "GET";
    request.url = base_url + "/health";
    request.connect_timeout_seconds = kHealthTimeoutSeconds;
    request.timeout_seconds = kHealthTimeoutSeconds;
    std::shared_ptr<base::http::Client> http = deps_.http;
    // Without an injected client, a new curl client is made for this call.
    if (!http) http = std::make_shared<base::http::CurlClient>();
    const base::http::Response response = http->send(request);
    // Any status other than 200 fails, including other 2xx codes; a 503 reads "Server returned
    // 503".
    if (response.status != 200) {
      add("Server Connectivity", false, "Server returned " + std::to_string(response.status),
          "Check server status");
      return;
    }
    add("Server Connectivity", true, "Connected to " + base::http::redact_url(server_url),
        Json::parse(response.body));
  } catch (const base::http::HttpError& e) {
    // Only a connect failure gets the server-running advice; other transport errors report their
    // own text.
    if (e.kind() == base::http::ErrorKind::kConnect) {
      add("Server Connectivity", false, "Cannot connect to server",
          "Check if server is running at " + base::http::redact_url(server_url));
    } else {
      add("Server Connectivity", false, std::string("Error: ") + e.what(),
          "Check network and server configuration");
    }
  } catch (const std::exception& e) {
    add("Server Connectivity", false, std::string("Error: ") + e.what(),
        "Check network and server configuration");
  }
}

void DeploymentValidator::check_file_permissions() {
  std::vector<std::string> problems;
  // The process id in the name keeps runs of different processes from sharing one probe file.
  const fs::path probe =
      deps_.temp_dir / ("quillmetry_test_" + std::to_string(::getpid()) + ".tmp");
  // A new file only, never through a link: the folder is writable by everyone, and the tool is
  // often run by an administrator.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // With O_EXCL, an existing name, including a planted symlink, fails with "File exists", and the
  // file behind it is never touched.
  if (fd < 0) {
    problems.push_back(std::string("Cannot write to temp directory: ") + std::strerror(errno));
  } else {
    const bool written = ::write(fd, "test", 4) == 4;
    // errno is saved before close and unlink can overwrite it.
    const int write_errno = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) {
      problems.push_back(std::string("Cannot write to temp directory: ") +
                         std::strerror(write_errno));
    }
  }
  try {
    const auto& found = loader().config_path();
    // access() checks read permission on the file the loader found; no file means nothing to
    // check.
    if (found && ::access(found->c_str(), R_OK) != 0) {
      problems.push_back("Cannot read config file: " + found->string());
    }
  } catch (const std::exception&) {
    // The configuration check reports a loader that cannot be built.
  }
  if (problems.empty()) {
    add("File Permissions", true, "All required permissions OK");
    return;
  }
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  // This failure carries no details, so the summary prints only the joined problems.
  add("File Permissions", false, joined);
}

void DeploymentValidator::check_instrumentation() {
  try {
    Json stats;
    {
      // Default options, not the validator's path, so the client finds its configuration by
      // itself; the stats are read while it runs, and the block's end stops it before the result
      // is judged.
      StartedClient client(StartOptions{});
      // Gives the running client a call to observe; noinline keeps it a real call rather than
      // folded arithmetic.
      validation_test_function(1, 2);
      stats = get_stats();
    }
    const Json instrumentation = stats.value("instrumentation", Json::object());
    // Prefers the "active" flag and falls back to "hooks_installed"; anything but JSON true,
    // including a missing section, fails and attaches the whole stats as details.
    const Json active = instrumentation.contains("active")
                            ? instrumentation["active"]
                            : instrumentation.value("hooks_installed", Json(false));
    if (active == Json(true)) {
      add("Instrumentation", true, "Successfully instrumenting code");
    } else {
      add("Instrumentation", false, "Instrumentation not active", stats);
    }
  } catch (const std::exception& e) {
    // The details hold the nested causes, one per line, while the message keeps only the top
    // error.
    add("Instrumentation", false, std::string("Error: ") + e.what(), error_chain(e));
  }
}

void DeploymentValidator::check_test_event() {
  try {
    Json stats;
    {
      StartOptions options;
      // Unlike the instrumentation check, this start uses the validator's configuration path, so a
      // file with enabled set to false leaves the client unstarted and get_stats throws.
      options.config_file = config_path_;
      StartedClient client(options);
      try {
        throw std::invalid_argument("Test exception for validation");
      } catch (const std::invalid_argument& e) {
        // A caught exception reaches the client only when raised-exception tracing is on; the
        // custom event makes sure one event travels either way.
        track_event("validation_test", Json{{"message", e.what()}});
      }
      (deps_.sleeper != nullptr ? *deps_.sleeper : base::uninterruptible_sleeper())
          .sleep_for(kTestEventWaitSeconds);
      // Read before the block ends, while the client is still running.
      stats = get_stats();
    }
    // A missing queue section or counter reads as 0, so only a positive numeric count passes; a
    // count of 1 gives "Successfully sent 1 events".
    const Json pushed = stats.value("queue", Json::object()).value("total_pushed", Json(0));
    const long long count = pushed.is_number() ? pushed.get<long long>() : 0;
    if (count > 0) {
      add("Test Event", true, "Successfully sent " + std::to_string(count) + " events");
    } else {
      add("Test Event", false, "No events captured", "Check instrumentation configuration");
    }
  } catch (const std::exception& e) {
    add("Test Event", false, std::string("Error: ") + e.what());
  }
}

void DeploymentValidator::check_performance() {
  // Printed before the benchmark runs, so this header comes ahead of the summary in the report.
  print("");
  print("\xe2\x8f\xb1\xef\xb8\x8f  Running performance benchmark...");
  try {
    const Json result = deps_.benchmark ? deps_.benchmark() : benchmark_instrumentation_overhead();
    const double percent = result.at("overhead_percent").get<double>();
    const double memory = result.at("memory_overhead_mb").get<double>();
    // Both limits are strict: 5.0% or 50.0 MB already fails, while 1.25% with 4.56 MB passes.
    if (percent < 5.0 && memory < 50.0) {
      add("Performance", true, format_overhead("Overhead: ", percent, memory));
    } else {
      add("Performance", false, format_overhead("High overhead: ", percent, memory),
          "Consider adjusting sampling rate or configuration");
    }
  } catch (const std::exception& e) {
    add("Performance", false, std::string("Could not benchmark: ") + e.what());
  }
}

bool DeploymentValidator::validate_all() {
  print("Quillmetry Deployment Validation");
  print("");
  print(kRule);
  // The checks run in this order, and results_ keeps it, so the summary lists them the same way.
  check_runtime_version();
  check_installation();
  check_dependencies();
  check_config_file();
  check_api_key();
  check_server_connectivity();
  check_file_permissions();
  check_instrumentation();
  check_test_event();
  check_performance();
  print("");
  print(kRule);
  print("Validation Summary");
  print("");
  std::size_t passed = 0;
  for (const auto& result : results_) {
    print(result.to_string());
    if (result.passed) {
      ++passed;
    } else if (!result.details.is_null()) {
      print("   Details: " + display_text(result.details));
    }
  }
  print("");
  print("Result: " + std::to_string(passed) + "/" + std::to_string(results_.size()) +
        " checks passed");
  // With ten checks, a single failure gives "9/10" and false.
  return passed == results_.size();
}

bool validate_deployment(std::optional<fs::path> config_path, ValidatorDeps deps) {
  DeploymentValidator validator(std::move(config_path), std::move(deps));
  return validator.validate_all();
}

std::string diagnose_issue(std::string_view error_message) {
  // Lower-casing makes the match case-insensitive; keys are tried in order and the first substring
  // hit wins, so "bad CONFIG and missing api_key" gets the API-key advice, while "API key" with a
  // space matches nothing.
  const std::string text = base::text::lower(error_message);
  if (text.find("api_key") != std::string::npos) {
    return "Set QUILLMETRY_API_KEY environment variable or configure api_key_source in "
           "quillmetry.yaml";
  }
  if (text.find("connection") != std::string::npos) {
    return "Check if Quillmetry server is running and accessible";
  }
  if (text.find("import") != std::string::npos) {
    return "Reinstall the Quillmetry client: rebuild and link the quillmetry library into the "
           "program";
  }
  if (text.find("permission") != std::string::npos) {
    return "Check file permissions and ensure the process has write access";
  }
  if (text.find("config") != std::string::npos) return "Check YAML syntax in quillmetry.yaml";
  return "Check the documentation or contact support";
}

int validate_command(int argc, const char* const* argv, ValidatorDeps deps) {
  CLI::App app("Validate a Quillmetry deployment", "quillmetry-validate");
  std::optional<std::string> config;
  std::optional<std::string> diagnose;
  app.add_option("--config", config, "Path to quillmetry.yaml");
  app.add_option("--diagnose", diagnose, "Diagnose an error message");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    base::LineWriter stderr_writer(STDERR_FILENO);
    // CLI11 signals --help through a ParseError whose exit code is Success; that prints the help
    // and returns 0, and any other parse error goes to standard error with status 2.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      base::stdout_writer().write_raw(app.help());
      return 0;
    }
    stderr_writer.write_line(std::string("quillmetry-validate: error: ") + e.what());
    return 2;
  }
  // A diagnosis runs no check and prints through the same injected printer as the report.
  if (diagnose) {
    const std::string line = "Diagnosis: " + diagnose_issue(*diagnose);
    if (deps.print) {
      deps.print(line);
    } else {
      base::stdout_writer().write_line(line);
    }
    return 0;
  }
  std::optional<fs::path> config_path;
  if (config) config_path = fs::path(*config);
  // 0 when every check passed, 1 when any failed.
  return validate_deployment(config_path, std::move(deps)) ? 0 : 1;
}

}  // namespace quillmetry
