// context.h
//
// The build-time record an application hands the framework: configuration, package information,
// the access policy of its pages, the embedded assets, the default window icon and the page
// scripts, and the names the framework shows or makes directories by (config.product_name in
// its messages, directory_name). Nothing in it changes while the program runs. Plain values;
// thread-compatible.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace fw {

// Pages of the application are served under this origin, and only it may invoke commands.
inline constexpr std::string_view kAssetOrigin = "corvane-app://localhost";

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre;    // after "-", empty when none
  std::string build;  // after "+", empty when none

  // Accepts "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros.
  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
  // Semantic-version precedence: build metadata has no say, so "1.0.0+a" and "1.0.0+b" are
  // equivalent, and a pre-release ranks below its release ("1.0.0-rc.1" < "1.0.0").
  std::weak_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

struct Icon {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Asset {
  std::string_view bytes;  // static storage
  std::string_view mime;
};
using AssetTable = std::map<std::string, Asset, std::less<>>;  // keyed by "/path"

struct WindowConfig {
  std::string label;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;
  bool with_global_bridge = false;
  base::json::Value plugins = base::json::Value::object();  // plug-in name -> settings
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// Which framework commands ("family|command") pages may call: the application's own pages only,
// in windows matching one of `windows` ("*" matches every label).
struct AccessPolicy {
  std::vector<std::string> windows;
  bool local_pages_only = true;
  std::set<std::string, std::less<>> allowed;

  bool allows(std::string_view window, std::string_view origin, std::string_view command) const;
};

struct Context {
  Config config;
  PackageInfo package;
  std::vector<std::string> permission_manifests;
  AccessPolicy policy;
  AssetTable assets;
  Icon default_window_icon;
  std::vector<std::string> page_scripts;
  // The name of the directories the framework makes for the application (one path component),
  // e.g. the single instance's $XDG_RUNTIME_DIR/<directory_name>.
  std::string directory_name;
};

}  // namespace fw
