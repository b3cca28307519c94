/*
 * Turns a panic into a one-line JSON crash record and writes it to the data directory under the
 * home directory. panic_hook is the entry point: it logs the panic and calls record_panic, which
 * builds the text through panic_message and build_crash_record, with every field passed through
 * json_escape. It then stops the companions and passes the panic on to the hook it replaced.
 * record_panic swallows every failure, so the rest of the hook still runs.
 */
#include "shell/src/crash_report.h"

#include <cstdio>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "shell/src/build_settings.h"
#include "shell/src/companion_bridge.h"

namespace corvane_lib {

// Not base::json::quote: that writes \b and \f short and escapes DEL, unlike the record.
std::string json_escape(std::string_view text) {
  // Repairing first means the loop sees only valid UTF-8, so multi-byte sequences are copied
  // through byte by byte.
  const std::string valid = base::utf8::repair(text);
  std::string out;
  out.reserve(valid.size());
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string build_crash_record(std::string_view message, std::string_view location,
                               std::string_view app_version, std::string_view thread) {
  // The six members always come in this order, and the closing brace is the last character, with
  // no newline after it.
  return R"({"source":"vellum","error_type":"NativePanic","message":")" + json_escape(message) +
         R"(","location":")" + json_escape(location) + R"(","app_version":")" +
         json_escape(app_version) + R"(","thread":")" + json_escape(thread) + R"("})";
}

std::string panic_message(const fw::PanicInfo& info) {
  return info.payload.value_or("unknown panic payload");
}

void record_panic(const fw::PanicInfo& info) noexcept {
  try {
    // An empty thread name is recorded as "unnamed" rather than as an empty string.
    const std::string thread = info.thread.empty() ? "unnamed" : info.thread;
    const std::string record = build_crash_record(panic_message(info), info.location.text(),
                                                  build_settings::kVersion, thread);
    const auto home = base::paths::home_dir();
    // With no home directory nothing is written, and the hook carries on.
    if (!home) return;
    const std::filesystem::path dir = *home / base::paths::kDataDirName;
    // A failure to create the directory is ignored; if the directory is unusable, the write below
    // throws and the outer catch drops the record.
    try {
      base::create_directories(dir, base::kPrivateDirMode);
    } catch (...) {
    }
    base::write_file_atomic(dir / kPendingCrashFile, record, base::kPrivateFileMode);
  } catch (...) {
    // The record is lost; the rest of the panic path still runs.
  }
}

void panic_hook(const fw::PanicInfo& info, const fw::PanicHook& previous) {
  static const base::log::Logger logger("corvane_lib");
  if (logger.enabled(base::log::Level::kError)) {
    logger.error("Vellum panic: " + info.description());
  }
  record_panic(info);
  shutdown_children();
  // The replaced hook runs only after the record is written and the companions are stopped, and
  // only if one was installed.
  if (previous) previous(info);
}

}  // namespace corvane_lib
