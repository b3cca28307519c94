// crash_reporting.h
//
// The crash-reporting glue both companions call once at start: it picks the telemetry key, starts
// the telemetry client without ever failing its caller, and (in the monitor) forwards the crash
// record the desktop application may have left in ~/.corvane/pending_crash.json.
//
// The client is reached through CrashReportingClient, the one seam the telemetry library plugs
// into. A build without a client has none installed, and the glue then only logs that crash
// reporting is off and discards pending records.
// Logger: "corvane.crash_reporting". The key is never logged.
// Thread safety: call from the main thread at start, as the companions do; the client pointer is
// read and written atomically. Failure: no function here throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane {

// The telemetry client as the glue needs it.
class CrashReportingClient {
 public:
  virtual ~CrashReportingClient() = default;
  // Starts the client. May return without starting (disabled by its own configuration); throws
  // std::exception on failure.
  virtual void start(const std::string& api_key, const std::string& server_url) = 0;
  // Called before start: the service's name and where a fatal signal of this process leaves its
  // crash record (the record the monitor forwards at its next start).
  virtual void prepare_crash_record(const std::string& /*service_name*/,
                                    const std::string& /*record_path*/) {}
  virtual bool is_active() const = 0;
  // Records a custom event: nullopt when it was queued, else why the client dropped it. Throws
  // std::exception on failure.
  virtual std::optional<std::string> track_event(const std::string& event_name,
                                                 const base::json::Value& data,
                                                 const std::string& level) = 0;
};

// The installed client, or null when the build has none (the state of every build until the
// telemetry library is wired in).
CrashReportingClient* crash_reporting_client() noexcept;
// Installs `client` (not owned; it must outlive its use), or null for "no client". Returns the
// previous one.
CrashReportingClient* set_crash_reporting_client(CrashReportingClient* client) noexcept;

// The key built into this build, or nullopt (development builds have none).
std::optional<std::string> build_time_telemetry_key();
// The telemetry service origin handed to the client as its server_url.
std::string telemetry_service_origin();

// The key choice: `env_value` (QUILLMETRY_VELLUM_API_KEY; null when unset) when non-empty, else
// `build_key`, else none.
std::optional<std::string> choose_telemetry_key(const char* env_value,
                                                const std::optional<std::string>& build_key);

// Our own handlers write records under 4 KiB; anything far larger is not one of ours.
inline constexpr std::size_t kPendingCrashLimit = 64 * 1024;

// Starts crash reporting for `service_name` ("corvane-monitor" or "corvane-sync").
void init_crash_reporting(std::string_view service_name) noexcept;

// Forwards and deletes pending_crash.json. False when there was no record or it could not be
// read as JSON (it is deleted then too); true when a record was found and handled, whether or
// not the client could take it. Only our own programs write the record, so a link at its name is
// never followed, and neither a link, a second hard link to some other file, a FIFO, a device
// nor a file over kPendingCrashLimit is read: each is logged by its path and the reason and
// removed (the name itself, never the file a link leads to).
// The log says "Reported native crash" only when the client queued the event.
bool report_pending_native_crash() noexcept;

// Deletes pending_crash.json; a failure is ignored.
void remove_pending_crash() noexcept;

}  // namespace corvane
