// version.h
//
// The companions' package version text.
#pragma once

namespace corvane {

inline constexpr const char* PACKAGE_VERSION = "2.0.0";

}  // namespace corvane
