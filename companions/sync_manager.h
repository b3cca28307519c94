// sync_manager.h
//
// The sync companion corvane-sync: its command line, the HTTPS self-check, the start sequence,
// the loop of passes (sync.heartbeat, following a replaced store file, configuration reload, age
// clean-up of the store, the credential wait, checkpoint and drain, back-off) and the stop
// sequence with its last checkpoint. Each pass first lets the store follow its file
// (LocalActivityDB::follow_file): after the monitor's store was set aside, moved or replaced, the
// pass and every later one upload from the file at the path, without a restart. main() only hands
// run_sync_main's status to base::exit_process.
//
// SyncManager takes its clock, waits, HTTP client, device probes and start-delay draw from
// outside, so tests drive whole passes on a manual clock against a fake service.
// Files: sync.heartbeat and last_sync, directly in ~/.corvane, each written whole (atomically)
// as Unix seconds; a failed write is ignored.
// Logger: "corvane.sync". The API key is never logged; server_url is logged without user-info.
// Thread safety: one SyncManager runs on one thread (the main thread); its store is used by that
// thread alone.
// A configuration file that no longer reads or parses is logged as an error at each reload and
// the record in force stays.
// Exit statuses: 0 after a stop signal (also during the start delay), 1 after an unexpected
// failure (the store cannot be reopened) or a failed start, 2 for a bad command line, 42 after
// a revocation (also one met by the last checkpoint).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companions/checkpoint.h"
#include "companions/command_line.h"
#include "corvane/config.h"

namespace base {
class Clock;
class LineWriter;
class Sleeper;
class StopToken;
}  // namespace base
namespace base::http {
class Client;
}

namespace corvane {

class DeviceProbes;
class LocalActivityDB;

// The wait after a successful pass; failures double it up to SYNC_MAX_INTERVAL_SECONDS.
inline constexpr int SYNC_LOOP_BASE_INTERVAL_SECONDS = 30;
inline constexpr double SELFCHECK_TIMEOUT_SECONDS = 15.0;

struct SyncOptions {
  std::optional<std::string> config_path;  // --config
  bool debug = false;                      // --debug
  bool selfcheck = false;                  // --selfcheck
};

using SyncCommandLine = CompanionCommandLine<SyncOptions>;

SyncCommandLine parse_sync_command_line(int argc, const char* const* argv);

// The wait after `consecutive_failures` failed passes in a row: 30 s doubled per failure, at
// most SYNC_MAX_INTERVAL_SECONDS; any count, however large, gives at most that.
int backoff_interval(int consecutive_failures);

struct SyncDependencies {
  const base::Clock& clock;
  base::Sleeper& sleeper;  // the start delay and the waits; throws base::Interrupted on a stop
  base::http::Client& http;
  DeviceProbes& probes;
  // Draws the start delay in seconds (uniform in [0, SYNC_INITIAL_JITTER_SECONDS] in the
  // program).
  std::function<double()> draw_start_delay;
  // Cuts the requests of the passes short; the last checkpoint of the stop ignores it.
  const base::StopToken* stop = nullptr;
  double request_timeout_seconds = CHECKPOINT_TIMEOUT_SECONDS;
};

class SyncManager final {
 public:
  SyncManager(std::optional<std::string> config_path, SyncDependencies deps);
  ~SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Loads the configuration (a damaged file counts as absent, as LocalConfig::load_at_start
  // says), creates its directories, opens the store and logs the start. Raises base::FileError
  // or DbError.
  void start();

  // After start(): the start delay, the passes until a stop or a failure, and the stop
  // sequence. Returns the exit status.
  int run();

  // The start delay alone; base::Interrupted when a stop arrives during it.
  void initial_delay();

  // One pass; returns the seconds to wait before the next. Raises base::Interrupted on a stop,
  // RevokedExit after a revocation, and the unexpected failures that end the program.
  double run_one_pass();

  const LocalConfig& config() const { return config_; }
  LocalActivityDB& store() { return *store_; }
  int current_interval() const { return current_interval_; }
  int consecutive_failures() const { return consecutive_failures_; }
  const std::optional<std::string>& settings_hash() const { return settings_hash_; }

 private:
  // The store follows a replaced file; a switch is logged.
  void follow_store();
  void reload_config_if_due(double now);
  void cleanup_if_due(double now);
  void checkpoint_and_drain();
  CheckpointResult checkpoint(const base::StopToken* stop);
  void adopt(const CheckpointResult& result);
  void count_failure();
  // The last checkpoint of an orderly stop; true when it met a revocation.
  bool final_checkpoint();

  std::optional<std::string> config_path_;
  SyncDependencies deps_;
  LocalConfig config_;
  std::unique_ptr<LocalActivityDB> store_;
  int current_interval_ = SYNC_LOOP_BASE_INTERVAL_SECONDS;
  int consecutive_failures_ = 0;
  std::optional<std::string> settings_hash_;  // never stored: every start sends none first
  std::optional<double> last_config_check_;   // steady seconds; none makes the first pass reload
  std::optional<double> last_cleanup_;        // steady seconds; none makes the first pass clean
};

// GETs {origin}/health and prints one line on `out`: "selfcheck: ssl OK (...)" with the TLS
// library's version and the status (returns 0 for 200, else 1), or "selfcheck FAILED: {kind}:
// {message}" (returns 1).
int run_selfcheck(std::string_view origin, base::http::Client& http, base::LineWriter& out,
                  double timeout_seconds = SELFCHECK_TIMEOUT_SECONDS);

// The web service origin built into the program.
std::string built_in_web_service_origin();

// The whole program; returns the exit status.
int run_sync_main(int argc, char** argv);

}  // namespace corvane
