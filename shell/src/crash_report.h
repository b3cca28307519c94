// crash_report.h
//
// The panic hook and the crash record. Every panic leaves pending_crash.json in ~/.corvane: one
// compact JSON object of six strings, source "vellum", error_type "NativePanic", message,
// location "file:line:column", app_version and thread, with no final newline. The monitor
// companion forwards it at its next start and deletes it. The record is written through a temp
// file and a rename (mode 0600, directory 0700), so a reader never sees half a record; only the
// last panic survives. Panic texts carry no secrets: they travel unscrubbed.
// Thread safety: every function may run on any thread. Failure: record_panic never fails; a
// record that cannot be written is lost silently.
#pragma once

#include <string>
#include <string_view>

#include "shell/framework/panic.h"

namespace corvane_lib {

// The shell raises its fatal errors with panic(message): the hook runs where it is raised.
using fw::panic;

inline constexpr std::string_view kPendingCrashFile = "pending_crash.json";

// Escapes `"`, `\`, LF, CR and TAB by their short forms and every other character below U+0020
// as \u00xx (lower-case hex); everything else stays as it is. Invalid UTF-8 becomes U+FFFD first.
std::string json_escape(std::string_view text);

std::string build_crash_record(std::string_view message, std::string_view location,
                               std::string_view app_version, std::string_view thread);

// The panic's own text, or "unknown panic payload".
std::string panic_message(const fw::PanicInfo& info);

void record_panic(const fw::PanicInfo& info) noexcept;

// Logs "Vellum panic: ...", records the panic, stops the companions, then runs `previous`.
void panic_hook(const fw::PanicInfo& info, const fw::PanicHook& previous);

}  // namespace corvane_lib
