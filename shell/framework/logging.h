// logging.h
//
// The desktop application's logging: one process-wide level for every target (corvane_lib,
// corvane_lib::tray, fw, ...), written to standard error. The level comes from CORVANE_LOG:
// off, error, warn, info, debug or trace; without it (or with another value) only errors are
// written. Thread safety: thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "base/log.h"

namespace fw {

// The level a CORVANE_LOG value selects; nullopt means "off".
std::optional<base::log::Level> log_level_from(const char* value);

// Reads CORVANE_LOG and configures the process's logging.
void init_logging();

}  // namespace fw
