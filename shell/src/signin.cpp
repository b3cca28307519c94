/*
 * Turns a corvane sign-in deep link into config.json. The link is parsed and checked. The
 * parse_sign_in_query step validates its query into credentials. The credentials are written with
 * the build's version as a private, indented JSON file. Then the revoked flag is cleared and the
 * companions are started. Links arrive three ways: through handle_deep_link, as a JSON array from
 * the plug-in's event, or as arguments of a second launch. The last two paths then re-run
 * onboarding and refresh the tray. refresh_config_app_version rewrites only the version field of
 * an existing config and keeps its other keys.
 */
#include "shell/src/signin.h"

#include <exception>

#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "shell/src/build_settings.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/lib.h"
#include "shell/src/onboarding.h"
#include "shell/src/tray.h"

namespace corvane_lib {
namespace {

using base::json::Value;

const base::log::Logger& signin_logger() {
  static const base::log::Logger l("corvane_lib");
  return l;
}

// Flags C0 control bytes and DEL. Bytes from 0x80 up pass, so UTF-8 names stay valid.
bool has_control_character(const std::string& text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// The sync companion sends the device's key to server_url: only TLS, or a loopback address
// during development, may carry it. A URL with a host, and one that passes the very origin rule
// the sync companion applies before each checkpoint, so a link it takes is never one the
// companion then refuses.
bool acceptable_server_url(const std::string& text) {
  const auto url = base::url::parse(text);
  // A URL that fails to parse, or that lacks a host or has an empty one, is rejected before the
  // origin rule is applied.
  if (!url || !url->host || url->host->empty()) return false;
  return base::http::is_permitted_origin(text);
}

std::string quoted(const std::filesystem::path& path) {
  return base::json::quote(path.string(), base::json::Escape::kUtf8);
}

void write_config(const Value& object) {
  const std::filesystem::path path = config_path();
  // A directory that cannot be made shows as the write's own failure.
  try {
    base::create_directories(path.parent_path());
  } catch (const std::exception&) {
  }
  // Errors from the write itself propagate to the caller, which reports them.
  base::write_file_atomic(path, config_text(object), base::kPrivateFileMode);
}

}  // namespace

std::filesystem::path config_path() { return base::paths::data_file(kConfigFileName); }

// Config text is indented JSON with UTF-8 escaping. This shared form is used by both the sign-in
// write and the version refresh.
std::string config_text(const Value& object) {
  return base::json::write(object, base::json::WriteOptions{base::json::Layout::kIndented,
                                                            base::json::Escape::kUtf8, true});
}

bool is_sign_in_link(const base::url::Url& url) {
  if (url.host && *url.host == "auth") return true;
  const std::size_t first = url.path.find_first_not_of('/');
  return first != std::string::npos && url.path.substr(first) == "auth";
}

// The required keys are checked in order: api_key, device_id, user_id. The first one that is
// missing, empty or invalid is the only error reported, and no credentials are returned. device_id
// and user_id must also pass is_safe_identity.
SignInParse parse_sign_in_query(const std::string& query, const std::string& default_server_url) {
  const auto pairs = base::text::form_decode(query);
  SignInParse out;
  SignInCredentials c;
  struct Required {
    const char* key;
    std::string* into;
    bool identity;
  };
  for (const Required& r :
       {Required{"api_key", &c.api_key, false}, Required{"device_id", &c.device_id, true},
        Required{"user_id", &c.user_id, true}}) {
    auto value = base::text::form_value(pairs, r.key);
    if (!value || value->empty()) {
      out.error = std::string("Deep link missing ") + r.key;
      return out;
    }
    if (has_control_character(*value) || (r.identity && !base::paths::is_safe_identity(*value))) {
      out.error = std::string("Deep link has an invalid ") + r.key;
      return out;
    }
    *r.into = std::move(*value);
  }
  // A server_url that is present but empty has no host and is rejected. Only an absent key falls
  // back to the default.
  if (auto server = base::text::form_value(pairs, "server_url")) {
    if (has_control_character(*server) || !acceptable_server_url(*server)) {
      out.error = "Deep link has an invalid server_url";
      return out;
    }
    c.server_url = std::move(*server);
  } else {
    c.server_url = default_server_url;
  }
  out.credentials = std::move(c);
  return out;
}

void handle_sign_in_link(const base::url::Url& url, const std::function<void()>& after_write,
                         const NotifyFn& notify) {
  // log_form is used in place of the raw URL, both here and in the lines below.
  signin_logger().info("Deep link received: " + url.log_form());
  if (!is_sign_in_link(url)) {
    signin_logger().info("Ignoring deep link with unknown path: " + url.log_form());
    return;
  }
  const SignInParse parsed =
      parse_sign_in_query(url.query.value_or(""), std::string(build_settings::kWebServiceOrigin));
  if (!parsed.credentials) {
    signin_logger().error(parsed.error);
    return;
  }
  const SignInCredentials& c = *parsed.credentials;
  // The file holds the three credentials, the chosen server URL and this build's version.
  Value object = Value::object();
  object["api_key"] = c.api_key;
  object["app_version"] = std::string(build_settings::kVersion);
  object["device_id"] = c.device_id;
  object["server_url"] = c.server_url;
  object["user_id"] = c.user_id;
  try {
    write_config(object);
    signin_logger().info("Config written to " + quoted(config_path()));
  } catch (const std::exception& e) {
    signin_logger().error(std::string("Failed to write config: ") + e.what());
    // Without the file the device stays signed out; a log line alone would leave the user
    // believing the sign-in worked.
    if (notify) notify(kSignInFailedTitle, kSignInFailedBody);
  }
  after_write();
}

// Each argument is passed through log_form. The list is then written as one compact JSON array.
std::string logged_args(const std::vector<std::string>& args) {
  Value list = Value::array();
  for (const std::string& arg : args) list.push_back(base::url::log_form(arg));
  return base::json::write(list, base::json::Layout::kCompact, base::json::Escape::kUtf8);
}

// ---- the entry paths ----

void handle_deep_link(const fw::AppHandle& app, const std::string& url) {
  // A string that does not parse as a URL is logged like an unknown path and changes nothing.
  const auto parsed = base::url::parse(url);
  if (!parsed) {
    signin_logger().info("Ignoring deep link with unknown path: " + base::url::log_form(url));
    return;
  }
  handle_sign_in_link(
      *parsed,
      [] {
        // The revoked flag is cleared before the companions are started.
        clear_revoked_flag();
        start_companion_processes_if_needed();
      },
      [&app](const std::string& title, const std::string& body) {
        try {
          app.notify(title, body);
        } catch (const std::exception&) {
          // A notification that cannot be shown is ignored, as everywhere.
        }
      });
}

void on_deep_link_event(const fw::AppHandle& app, const std::string& payload) {
  const auto list = base::json::parse(payload);
  // The payload must be a JSON array. Any element that is not a string or does not parse as a URL
  // drops the whole batch before any link is handled.
  if (!list || !list->is_array()) return;
  std::vector<std::string> urls;
  for (const Value& item : *list) {
    if (!item.is_string() || !base::url::parse(item.get_ref<const std::string&>())) return;
    urls.push_back(item.get<std::string>());
  }
  for (const std::string& url : urls) {
    handle_deep_link(app, url);
    // Onboarding and the tray are re-evaluated after each link, so a sign-in can open the
    // permissions window at once.
    show_if_needed(app);
    update_tray(app);
  }
}

void on_second_instance(const fw::AppHandle& app, const std::vector<std::string>& args,
                        const std::string&) {
  signin_logger().info("Second instance attempted with args: " + logged_args(args));
  bool handled_any = false;
  // args[0] is the program.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto url = base::url::parse(args[i]);
    // Arguments that fail to parse or use another scheme are skipped silently.
    if (!url || url->scheme != "corvane") continue;
    signin_logger().info("Forwarding deep link from second instance: " + url->log_form());
    handle_deep_link(app, args[i]);
    update_tray(app);
    handled_any = true;
  }
  // On Linux a link opened while the application runs arrives here, as a second launch: the
  // onboarding window follows a sign-in as it does for the plug-in's event.
  if (handled_any) show_if_needed(app);
}

void refresh_config_app_version() {
  // Without a home directory nothing is refreshed, so no config is created under the working
  // directory.
  if (!base::paths::home_dir()) return;
  std::optional<std::string> text;
  try {
    text = base::read_file(config_path());
  } catch (const std::exception&) {
    return;
  }
  // A missing config file is left absent; a read error also returns quietly.
  if (!text) return;
  std::string error;
  auto value = base::json::parse(*text, &error);
  if (!value) {
    signin_logger().error("config.json is not valid JSON, leaving it alone: " + error);
    return;
  }
  const std::string version(build_settings::kVersion);
  // A config that is valid JSON but not an object is left unchanged.
  if (!value->is_object()) return;
  const auto it = value->find("app_version");
  // The file is rewritten only when app_version is missing, not a string, or different. All other
  // keys keep their values.
  if (it != value->end() && it->is_string() && it->get_ref<const std::string&>() == version) {
    return;
  }
  (*value)["app_version"] = version;
  try {
    write_config(*value);
    signin_logger().info("config app_version -> " + version);
  } catch (const std::exception& e) {
    signin_logger().error(std::string("Failed to refresh app_version in config: ") + e.what());
  }
}

}  // namespace corvane_lib
