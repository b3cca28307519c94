// build_settings.h
//
// Values the build fixes (CMake cache settings, written into a generated source): the web
// service origin, the release check's URL template, the release-signing public key (empty in
// development builds), the update target and architecture, and the version.
#pragma once

#include <string_view>

namespace corvane_lib::build_settings {

extern const std::string_view kWebServiceOrigin;
extern const std::string_view kReleaseEndpoint;
extern const std::string_view kUpdatePubkey;
extern const std::string_view kTarget;
extern const std::string_view kArch;
extern const std::string_view kVersion;

}  // namespace corvane_lib::build_settings
