// crash_record.h
//
// The last words of a process that dies where no report can be sent any more: a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or std::terminate. install_crash_handlers prepares
// everything beforehand (the record's path and a temporary path beside it, a buffer, an
// alternate signal stack for the installing thread, the program's load address); the handlers
// then only format into the buffer and write a file with async-signal-safe calls, touching
// neither the queue nor the sender. The record, the desktop application's format:
//   {"source":...,"error_type":"FatalSignal"|"Terminate","message":...,"location":...,
//    "app_version":...,"thread":...}
// written compactly with mode 0600 to the temporary file and then linked to the record's path,
// so a record still pending from an earlier crash is never replaced. The temporary file is made
// new (anything at its name removed first, no link followed), so a crash never writes elsewhere.
// Every field has a fixed share of the 4 KiB buffer, so a record is always whole JSON: a longer
// message keeps its start, cut at a character boundary; bytes that are not UTF-8 become U+FFFD.
// The handler that was installed before then runs (for a signal with its disposition restored, so
// the process still dies of it). The next start of the monitor forwards the record as a
// native_crash event.
//
// message: the signal's name ("SIGSEGV"), or for terminate "{type}: {what}" of the active
// exception ("without an active exception" when there is none). location: "{program}+0x{offset}"
// of the faulting instruction within the program, else "unknown".
// Thread safety: install/remove from the main thread. Failure: install never throws.
#pragma once

#include <filesystem>
#include <string>

namespace quillmetry {

struct CrashRecordSettings {
  std::filesystem::path path;  // the record; empty: no crash records
  std::string source;          // the service name
  std::string app_version;
};

void install_crash_handlers(const CrashRecordSettings& settings) noexcept;
void remove_crash_handlers() noexcept;

// The record's JSON text as the handlers write it (exposed for tests).
std::string crash_record_text(const std::string& source, const std::string& error_type,
                              const std::string& message, const std::string& location,
                              const std::string& app_version, const std::string& thread);

}  // namespace quillmetry
