/*
 * Reports the client's version text and triple, the compiler it was built with, and a User-Agent
 * text built from these and the operating system name.
 */
#include "quillmetry/version.h"

#include <sys/utsname.h>

namespace quillmetry {

std::string get_version() { return VERSION; }

std::array<int, 3> get_version_info() { return VERSION_INFO; }

std::string runtime_version() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested first.
  return "clang-" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc-" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string user_agent() {
  struct utsname u {};
  // If uname fails, the system part reads "unknown".
  const std::string os = ::uname(&u) == 0 ? std::string(u.sysname) : std::string("unknown");
  return std::string("Quillmetry-") + SDK_LANGUAGE + "/" + VERSION + " (" + SDK_LANGUAGE + " " +
         runtime_version() + "; " + os + ")";
}

}  // namespace quillmetry
