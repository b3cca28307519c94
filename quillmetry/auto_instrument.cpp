#include "quillmetry/auto_instrument.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "quillmetry/quillmetry.h"

// GoogleTest's unit-test registry accessor, referenced weakly: its address is null unless
// GoogleTest is linked into the program. Every GoogleTest program calls it to run its tests.
extern void* quillmetry_gtest_unit_test_instance() __asm__("_ZN7testing8UnitTest11GetInstanceEv")
    __attribute__((weak));

namespace quillmetry::auto_instrument {
namespace {

namespace fs = std::filesystem;

base::log::Logger& auto_instrument_logger() {
  static base::log::Logger* log = new base::log::Logger(base::log::get("quillmetry.auto"));
  return *log;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool env_true(const char* name, bool allow_yes_on) {
  const std::string value = base::text::lower(env(name));
  if (value == "true" || value == "1") return true;
  return allow_yes_on && (value == "yes" || value == "on");
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The error and the errors it was raised from, as a failed start prints them with debugging on.
void print_error_chain(const std::exception& e, int depth = 0) {
  std::fprintf(stderr, "%s%s\n",
               depth == 0 ? "Quillmetry auto-start error: " : "Caused by: ", e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    print_error_chain(cause, depth + 1);
  } catch (...) {
  }
}

// The sender thread's name in base's registry, which lists it until its body has returned.
constexpr const char* kSenderThread = "quillmetry-sender";
// How long the exit waits for a sender whose final batch outlived the stop's time-out and whose
// transfer the stop then aborted.
constexpr double kAbortedSenderSeconds = 2.0;

bool sender_running() {
  for (const auto& t : base::registered_threads()) {
    if (t.name == kSenderThread) return true;
  }
  return false;
}

bool sender_ended_within(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (sender_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs among the program's exit handlers, before the static objects made before the start are
// destroyed. A stop whose time-out passes leaves the sender thread detached; the exit goes on
// only once that thread has ended, so nothing it reaches is destroyed under it. When it does
// not end even after its transfer was aborted, the process ends here, with the program's own
// exit status and its output flushed, rather than tearing down objects a thread still uses.
void stop_at_exit(int status, void*) {
  quillmetry::stop();
  if (sender_ended_within(kAbortedSenderSeconds)) return;
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

bool test_framework_loaded() { return &quillmetry_gtest_unit_test_instance != nullptr; }

bool should_instrument() {
  if (!env_true("QUILLMETRY_ENABLED", true)) return false;
  if (!env("QUILLMETRY_DISABLE_AUTO").empty()) return false;
  return !test_framework_loaded() || !env("QUILLMETRY_INSTRUMENT_TESTS").empty();
}

std::optional<fs::path> find_config() {
  std::string name = env("QUILLMETRY_CONFIG_FILE");
  if (name.empty()) name = "quillmetry.yaml";
  const fs::path configured(name);
  if (configured.is_absolute()) {
    if (path_exists(configured)) return configured;
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  std::vector<fs::path> candidates;
  if (!ec) {
    candidates.push_back(cwd / configured);
    candidates.push_back(cwd.parent_path() / configured);
  }
  if (const auto home = base::paths::home_dir()) {
    candidates.push_back(*home / ".quillmetry" / configured);
  }
  candidates.push_back(fs::path("/etc/quillmetry") / configured);
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

bool config_file_trusted(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & S_IWOTH) == 0;
}

void auto_start() noexcept {
  try {
    if (!should_instrument()) return;
    if (is_active()) return;
    const std::optional<fs::path> config_path = find_config();
    if (!config_path && env("QUILLMETRY_API_KEY").empty()) {
      auto_instrument_logger().warning(
          "Quillmetry auto-instrumentation enabled but no config found and QUILLMETRY_API_KEY "
          "not set");
      return;
    }
    if (config_path && !config_file_trusted(*config_path)) {
      auto_instrument_logger().warning(
          "Quillmetry auto-instrumentation skipped: config file " + config_path->string() +
          " is not owned by the user or root, or is writable by others");
      return;
    }
    StartOptions options;
    options.config_file = config_path;
    options.enable_logging = env_true("QUILLMETRY_DEBUG", false);
    start(options);
    auto_instrument_logger().info("Quillmetry auto-instrumentation started (config: " +
                                  (config_path ? config_path->string() : std::string("None")) +
                                  ")");
    static std::once_flag registered;
    // on_exit, not atexit: the handler needs the program's exit status for its last resort.
    std::call_once(registered, [] { ::on_exit(stop_at_exit, nullptr); });
  } catch (const std::exception& e) {
    auto_instrument_logger().error(std::string("Failed to auto-start Quillmetry: ") + e.what());
    if (!env("QUILLMETRY_DEBUG").empty()) print_error_chain(e);
  } catch (...) {
    auto_instrument_logger().error("Failed to auto-start Quillmetry: unknown error");
  }
}

}  // namespace quillmetry::auto_instrument
