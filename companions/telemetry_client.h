// telemetry_client.h
//
// Plugs the telemetry library into the crash-reporting glue: the companions install it at start,
// before init_crash_reporting, so the glue starts the real client and forwards crash records to
// it. Thread safety: install from the main thread at start. Failure: never throws.
#pragma once

namespace corvane {

// Installs the process's telemetry client as the glue's CrashReportingClient (idempotent).
void install_telemetry_client() noexcept;

}  // namespace corvane
