// signin.h
//
// Sign-in links and config.json. A link of the application's scheme that names "auth" as its
// host or path carries the device's credentials in its query; handle_deep_link turns it into
// config.json in the data directory (written whole through a temp file and rename, mode 0600,
// indented by two spaces, keys sorted, non-ASCII raw; a failed write is told the user in a
// notification), clears a revocation and starts the companions. refresh_config_app_version
// keeps the file's app_version current at each start.
// A link is refused, leaving config.json and `revoked` alone and starting nothing, when a
// required key is missing or empty, when an id is no safe file-name word, when a value holds a
// control character (the values travel in HTTP headers), or when a present server_url is not
// https:// or loopback http://. Links are only ever logged in their log form (scheme, host and
// path): the query holds the device's key. Log target corvane_lib.
// Thread safety: the functions touch no shared state of their own; callers are the loop thread
// (setup, events, second launches).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "shell/framework/app.h"

namespace corvane_lib {

inline constexpr const char* kConfigFileName = "config.json";

// ~/.corvane/config.json (./.corvane/config.json without a home).
std::filesystem::path config_path();

// The file text config.json gets for `object`: two-space indent, keys in ascending order at
// every level, non-ASCII written as UTF-8, no final newline.
std::string config_text(const base::json::Value& object);

// What a sign-in link carries once it passed every check.
struct SignInCredentials {
  std::string api_key;
  std::string device_id;
  std::string user_id;
  std::string server_url;
};

// Whether `url` names the sign-in: host "auth", or else a path that is "auth" once every
// leading "/" is gone.
bool is_sign_in_link(const base::url::Url& url);

// The credentials of the link's query, or the error line that refuses it ("Deep link missing
// api_key", "Deep link has an invalid server_url", ...; never a value). `default_server_url` is
// taken when the query has no server_url.
struct SignInParse {
  std::optional<SignInCredentials> credentials;
  std::string error;
};
SignInParse parse_sign_in_query(const std::string& query, const std::string& default_server_url);

// Shown when a link's credentials could not be written: the device is not signed in.
inline constexpr const char* kSignInFailedTitle = "Sign-in failed";
inline constexpr const char* kSignInFailedBody =
    "corvane couldn't save your sign-in, so this device isn't connected. Sign in again from the "
    "menu bar.";

// handle_deep_link's steps with the calls out as arguments: after a write (whether it worked or
// not) `after_write` runs (clearing `revoked`, starting the companions); when the write failed,
// `notify` first tells the user (kSignInFailedTitle, kSignInFailedBody).
using NotifyFn = std::function<void(const std::string& title, const std::string& body)>;
void handle_sign_in_link(const base::url::Url& url, const std::function<void()>& after_write,
                         const NotifyFn& notify = {});

// The arguments of a second launch as they may be logged: every URL in its log form.
std::string logged_args(const std::vector<std::string>& args);

}  // namespace corvane_lib
