/*
 * Builds the one fixed context the framework receives at start-up: product and package fields from
 * constants and build settings, two plug-in settings blocks, the permission manifests, the page
 * access policy and the page scripts. all_commands flattens per-family lists made by family into
 * "family|command" strings, which allowed_page_commands caches once and generate_context copies
 * into the policy. In page_scripts, the plug-in objects call through the core object's invoke, and
 * those that call anything name only commands the list holds.
 */
#include "shell/src/app_context.h"

#include "shell/src/build_settings.h"
#include "shell/src/embedded_assets.h"

namespace corvane_lib {
namespace {

using base::json::Value;

// Prefixes each command with the family and a bar, keeping the given order: family("event",
// {"emit", "listen"}) gives "event|emit", "event|listen".
std::vector<std::string> family(const std::string& name,
                                std::initializer_list<const char*> commands) {
  std::vector<std::string> out;
  for (const char* c : commands) out.push_back(name + "|" + c);
  return out;
}

// Families are appended in the order written, so app commands come first and process|open last;
// the sizes add up to 7+4+5+22+8+1+11+4+26+16+1+1 = 106, the count the tests check. A command left
// out here is refused to every page, whatever a page script tries to call.
std::vector<std::string> all_commands() {
  std::vector<std::vector<std::string>> families = {
      family("app", {"version", "name", "framework_version", "identifier", "bundle_type",
                     "register_listener", "remove_listener"}),
      family("event", {"emit", "emit_to", "listen", "unlisten"}),
      family("image", {"new", "from_bytes", "from_path", "rgba", "size"}),
      family("menu", {"new",
                      "create_default",
                      "append",
                      "prepend",
                      "insert",
                      "remove",
                      "remove_at",
                      "items",
                      "get",
                      "popup",
                      "text",
                      "set_text",
                      "is_enabled",
                      "set_enabled",
                      "is_checked",
                      "set_checked",
                      "set_icon",
                      "set_accelerator",
                      "set_as_app_menu",
                      "set_as_help_menu",
                      "set_as_window_menu",
                      "set_as_windows_menu"}),
      family("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                      "basename", "is_absolute"}),
      family("resources", {"close"}),
      family("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
                      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                      "set_tooltip", "set_visible"}),
      family("webview", {"list", "position", "size", "toggle_devtools"}),
      family("window", {"list",
                        "available_monitors",
                        "current_monitor",
                        "primary_monitor",
                        "monitor_from_point",
                        "cursor_position",
                        "inner_position",
                        "outer_position",
                        "inner_size",
                        "outer_size",
                        "scale_factor",
                        "theme",
                        "title",
                        "is_always_on_top",
                        "is_closable",
                        "is_decorated",
                        "is_enabled",
                        "is_focused",
                        "is_fullscreen",
                        "is_maximizable",
                        "is_maximized",
                        "is_minimizable",
                        "is_minimized",
                        "is_resizable",
                        "is_visible",
                        "toggle_maximize"}),
      family("notification",
             {"notify", "show", "batch", "cancel", "check_permissions", "permission_state",
              "is_permission_granted", "request_permission", "create_channel", "delete_channel",
              "list_channels", "get_active", "get_pending", "remove_active",
              "register_action_types", "register_listener"}),
      family("deep-link", {"get_current"}),
      family("process", {"open"}),
  };
  std::vector<std::string> out;
  // Each family's strings are copied onto the end, without sorting or removing anything.
  for (auto& f : families) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The page side of the bridge: the core object and one object per plug-in with page commands,
// each under the shared global.
std::vector<std::string> page_scripts() {
  // Every script starts with this guard, so each works alone or in any order: the global is
  // created only when absent, and each script then sets one key of it without replacing the
  // others.
  const std::string root = "window.__CORVANE__ = window.__CORVANE__ || {};";
  return {
      root +
          "window.__CORVANE__.core = { invoke(command, args) { return "
          "window.__CORVANE_IPC__(command, args || {}); } };",
      root +
          "window.__CORVANE__['deep-link'] = { getCurrent() { return "
          "window.__CORVANE__.core.invoke('deep-link|get_current'); } };",
      root +
          "window.__CORVANE__.notification = { notify(title, body) { return "
          "window.__CORVANE__.core.invoke('notification|notify', { title, body }); } };",
      root +
          "window.__CORVANE__.process = { open(path) { return "
          "window.__CORVANE__.core.invoke('process|open', { path }); } };",
      root + "window.__CORVANE__.updater = {};",
  };
}

}  // namespace

const std::vector<std::string>& allowed_page_commands() {
  // A function-local static, built by the first call with initialisation the language makes
  // thread-safe, then shared by every later call; the reference stays valid for the rest of the
  // program.
  static const std::vector<std::string> commands = all_commands();
  return commands;
}

// Copies the build setting, so the updater's endpoint list and the tests see the same text with
// its placeholders still unfilled.
std::string release_check_endpoint() { return std::string(build_settings::kReleaseEndpoint); }

ApplicationContext generate_context(fw::AssetTable assets) {
  ApplicationContext context;
  fw::Config& config = context.config;
  config.product_name = "corvane";
  config.version = std::string(build_settings::kVersion);
  config.identifier = "com.corvane.desktop";
  config.frontend_dist = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  // Pages load nothing from elsewhere, and a script injected into one cannot reach out.
  config.content_security_policy = "default-src 'self'";
  config.with_global_bridge = true;

  // Starts from an empty object, so the plug-in settings hold exactly the deep-link and updater
  // entries set below.
  config.plugins = Value::object();
  // Nests desktop, then schemes, then a one-element array; written compactly this is the JSON the
  // tests compare.
  config.plugins["deep-link"] = Value{{"desktop", Value{{"schemes", Value::array({"corvane"})}}}};
  Value updater = Value::object();
  updater["active"] = true;
  updater["endpoints"] = Value::array({release_check_endpoint()});
  updater["pubkey"] = std::string(build_settings::kUpdatePubkey);
  config.plugins["updater"] = updater;

  context.package.name = "corvane";
  // Precondition: the version text parses as a semantic version, since the parse result is
  // dereferenced without a check; config.version and package.version thus come from the same
  // constant.
  context.package.version = *fw::SemVer::parse(build_settings::kVersion);
  context.package.authors = "corvane";
  context.package.description = "corvane - know where your focus goes";
  context.package.crate_name = "corvane";

  // Fourteen manifests: nine core families plus core:default, and one for each of the four
  // plug-ins.
  context.permission_manifests = {"core:app",    "core:event",     "core:image", "core:menu",
                                  "core:path",   "core:resources", "core:tray",  "core:webview",
                                  "core:window", "core:default",   "deep-link",  "notification",
                                  "process",     "updater"};
  // The wildcard admits pages in any window label, while local_pages_only still limits the policy
  // to the application's own asset origin.
  context.policy.windows = {"*"};
  context.policy.local_pages_only = true;
  // The policy receives the cached list, so a command is allowed only when all_commands names it
  // exactly.
  for (const std::string& c : allowed_page_commands()) context.policy.allowed.insert(c);

  context.assets = std::move(assets);
  context.default_window_icon = embedded_default_window_icon();
  context.page_scripts = page_scripts();
  context.directory_name = "corvane";
  return context;
}

}  // namespace corvane_lib
