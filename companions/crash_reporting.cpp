/*
 * Glue between the companions and an optional telemetry client held in a process-wide atomic
 * pointer. init_crash_reporting chooses a key, tells the installed client where its crash record
 * goes and starts it, logging instead of throwing. report_pending_native_crash reads the pending
 * record with a size limit and without following links, and forwards it as a critical event when
 * the client is active. It deletes every record it found, whether or not it could be read or sent.
 * Every entry point is noexcept and turns failures into warnings on one logger.
 */
#include "companions/crash_reporting.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/run_main.h"

namespace corvane {
namespace {

constexpr std::string_view kPendingCrashFile = "pending_crash.json";

std::atomic<CrashReportingClient*> g_client{nullptr};

const base::log::Logger& crash_reporting_logger() {
  // Allocated once and never freed, so the reference stays valid even for code running during
  // static destruction.
  static const base::log::Logger* const log =
      new base::log::Logger(base::log::get("corvane.crash_reporting"));
  return *log;
}

// A record field as the log line shows it: text as it stands, a missing or null field as "None".
std::string field_text(const base::json::Value& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  // Values that are neither strings nor null are written as JSON, so a numeric location 42 shows
  // as 42 and a string one shows without quotes.
  return base::json::write(*it, base::json::Layout::kSpaced);
}

void forward_to_client(CrashReportingClient& client, const base::json::Value& record) {
  // nullopt means the event was queued; a string is the client's reason for dropping it, which the
  // log then reports instead of claiming success.
  const std::optional<std::string> dropped = client.track_event("native_crash", record, "critical");
  if (!record.is_object()) throw std::runtime_error("crash record is not a JSON object");
  const std::string what =
      field_text(record, "error_type") + " at " + field_text(record, "location");
  if (dropped) {
    crash_reporting_logger().warning("Native crash not reported, the client dropped it (" +
                                     *dropped + "): " + what);
    return;
  }
  crash_reporting_logger().info("Reported native crash: " + what);
}

}  // namespace

CrashReportingClient* crash_reporting_client() noexcept { return g_client.load(); }

CrashReportingClient* set_crash_reporting_client(CrashReportingClient* client) noexcept {
  return g_client.exchange(client);
}

std::optional<std::string> choose_telemetry_key(const char* env_value,
                                                const std::optional<std::string>& build_key) {
  // An empty environment value counts as unset, so setting the variable to "" falls back to the
  // build key rather than disabling reporting.
  if (env_value != nullptr && env_value[0] != '\0') return std::string(env_value);
  if (build_key && !build_key->empty()) return build_key;
  return std::nullopt;
}

void init_crash_reporting(std::string_view service_name) noexcept {
  const std::string service(service_name);
  try {
    const std::optional<std::string> key =
        choose_telemetry_key(std::getenv("QUILLMETRY_VELLUM_API_KEY"), build_time_telemetry_key());
    CrashReportingClient* client = crash_reporting_client();
    // Either a missing client or a missing key disables reporting, and the key itself never
    // reaches any log line.
    if (client == nullptr || !key) {
      crash_reporting_logger().info("Quillmetry crash reporting disabled for " + service +
                                    " (package or key absent)");
      return;
    }
    // prepare_crash_record runs before start and hands the client the same data-file path that
    // report_pending_native_crash later reads.
    client->prepare_crash_record(std::string(service_name),
                                 base::paths::data_file(kPendingCrashFile).string());
    client->start(*key, telemetry_service_origin());
    // Also when start returned without starting: the client's own configuration may disable it.
    crash_reporting_logger().info("Quillmetry crash reporting enabled for " + service);
  } catch (...) {
    // Any exception, including one from the key choice or the path lookup, becomes this single
    // warning, which keeps the noexcept promise.
    crash_reporting_logger().warning(
        "Quillmetry init failed for " + service + ": " +
        base::exception_message(std::current_exception(), "unknown error"));
  }
}

bool report_pending_native_crash() noexcept {
  base::json::Value record;
  try {
    const std::optional<std::string> text =
        base::read_file(base::paths::data_file(kPendingCrashFile),
                        {kPendingCrashLimit, /*follow_links=*/false, /*single_link=*/true});
    // No file at the name is not an error: nothing is logged, nothing is removed, and the result
    // is false.
    if (!text) return false;
    std::string error;
    std::optional<base::json::Value> parsed = base::json::parse(*text, &error);
    // A parse failure with no message still yields a reason, "not JSON", so the warning always
    // says why.
    if (!parsed) throw std::runtime_error(error.empty() ? "not JSON" : error);
    record = std::move(*parsed);
  } catch (...) {
    crash_reporting_logger().warning(
        "Unreadable pending crash record, discarding: " +
        base::exception_message(std::current_exception(), "unknown error"));
    remove_pending_crash();
    return false;
  }

  // Forwarding failures are caught separately from read failures: the record itself was valid
  // JSON, so the function still removes it and returns true.
  try {
    CrashReportingClient* client = crash_reporting_client();
    if (client != nullptr && client->is_active()) {
      forward_to_client(*client, record);
    } else {
      crash_reporting_logger().info("Quillmetry inactive, discarding pending native crash");
    }
  } catch (...) {
    crash_reporting_logger().warning(
        "Failed to report native crash: " +
        base::exception_message(std::current_exception(), "unknown error"));
  }
  // A record is never retried: one that cannot be sent now would only fail again next start.
  remove_pending_crash();
  return true;
}

void remove_pending_crash() noexcept {
  try {
    base::remove_file(base::paths::data_file(kPendingCrashFile));
  } catch (...) {
    // Nothing to do: the next start finds the record again and discards it then.
  }
}

}  // namespace corvane
