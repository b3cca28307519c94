// version.h
//
// The client's version and how it names itself on the wire. The version text and the version
// triple differ on purpose: peers compare the text, and the triple is what the client has always
// reported.
#pragma once

#include <array>
#include <string>

namespace quillmetry {

inline constexpr const char* VERSION = "0.1.5";
inline constexpr std::array<int, 3> VERSION_INFO = {0, 1, 4};

// The one word that names the client's implementation language (X-SDK-Language).
inline constexpr const char* SDK_LANGUAGE = "cpp";

std::string get_version();
std::array<int, 3> get_version_info();

// The compiler and version the client was built with, e.g. "gcc-12.2.0".
std::string runtime_version();
// "Quillmetry-cpp/0.1.5 (cpp gcc-12.2.0; Linux)".
std::string user_agent();

}  // namespace quillmetry
