// build_settings.h
//
// Settings the build writes into a generated source in the build tree (never into the sources):
// the telemetry key built into the companions and the telemetry service origin. Development
// builds have no key. The key is a secret: nothing may log or show it.
#pragma once

#include <optional>
#include <string>

namespace quillmetry {

// The built-in telemetry key, or nullopt when the build was given none.
std::optional<std::string> build_api_key();

// The telemetry service origin (https://).
std::string service_origin();

}  // namespace quillmetry
