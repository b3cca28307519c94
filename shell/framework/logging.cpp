/*
 * Turns the log environment variable's text into a level and hands it to the shared logger. A
 * null, empty or unknown value selects errors only, and "off" selects a level that nothing
 * reaches.
 */
#include "shell/framework/logging.h"

#include <cstdlib>
#include <string>

namespace fw {

std::optional<base::log::Level> log_level_from(const char* value) {
  using base::log::Level;
  const std::string v = value == nullptr ? "" : value;
  if (v == "off") return std::nullopt;
  if (v == "warn") return Level::kWarning;
  if (v == "info") return Level::kInfo;
  if (v == "debug" || v == "trace") return Level::kDebug;
  // This covers null, empty, "error" and any misspelt value alike.
  return Level::kError;
}

void init_logging() {
  const std::optional<base::log::Level> level = log_level_from(std::getenv("CORVANE_LOG"));
  // Above every level: nothing passes.
  base::log::configure_companion(level.value_or(static_cast<base::log::Level>(1000)));
}

}  // namespace fw
