// menu_actions.h
//
// What picking an item of the status item's menu does: handle_menu_event dispatches by the exact
// id (anything else is ignored without a word); the web pages open in the default browser
// through the system's URL opener; toggle_monitoring pauses or resumes the monitor; open_sign_in
// opens the device sign-in page with the machine's hardware UUID and host name; confirm_quit asks
// on a thread of its own and stops the application.
// Page URLs: the base is get_server_url(); a result that is not an absolute http(s) URL is opened
// on the build's web service origin instead, with a warning, so nothing else (a file: URL, an
// option-like "-x") ever reaches the opener. Log target corvane_lib::tray.
// Thread safety: handle_menu_event runs on the loop thread and never waits on another program:
// the opener (and, for the sign-in, ioreg before it; for the Accessibility grant, tccutil) runs
// and is waited for on a thread of its own, one per pick, so a page whose opener stays as long
// as the browser holds up nothing else. At most kMaxOpenersRunning such threads run at once; a
// pick beyond that is dropped with a warning. The bridge's write does not block (a full pipe
// drops the message); the quit dialog blocks only its own thread.
// Failure: never towards the caller: a page that cannot be opened and a failed ioreg are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/time.h"
#include "shell/framework/app.h"

namespace corvane_lib {

// The callback of the status item: hands the item id to handle_menu_event.
void on_tray_menu_event(const fw::AppHandle& app, const std::string& id);
void handle_menu_event(const fw::AppHandle& app, const std::string& id);

// The program that opens URLs in the default browser.
#if defined(__APPLE__)
inline constexpr const char* kUrlOpener = "/usr/bin/open";
#else
inline constexpr const char* kUrlOpener = "xdg-open";
#endif

// An absolute http or https URL: the scheme (any case), "://", a non-empty host, an optional
// numeric port, and no blank, control character or backslash anywhere.
bool is_absolute_http_url(std::string_view url);
// base + path_and_query when that is an absolute http(s) URL; else the build's origin +
// path_and_query, with a warning naming both.
std::string page_url(std::string_view base, std::string_view path_and_query);
// Runs the opener with the URL as its only argument, output discarded, and waits; failures are
// dropped. Blocks for as long as the opener runs: call it through run_off_loop.
void open_url(const std::string& url);

// Starts `work` on a thread of its own and returns at once. `what` names it in the warning
// when it is dropped (too many still running, or no thread to be had).
inline constexpr int kMaxOpenersRunning = 32;
void run_off_loop(const std::string& what, std::function<void()> work);

// Pauses (holds the user's pause, then sends stop_monitoring; when no monitor could be told,
// writes "1" into `paused` itself) or resumes (ends the pause; sends start_monitoring only when
// no supervisor was waiting to start a monitor), then refreshes the status item. It resumes
// while the user's pause holds, else goes by AppState's is_monitoring; it sets is_monitoring to
// the side it took.
void toggle_monitoring(const fw::AppHandle& app);

// The text between the third and fourth double quote of the first line holding "IOPlatformUUID"
// that has that many pieces; empty when there is none.
std::string hardware_uuid_from_ioreg(std::string_view output);
// "hw=...&name=..." in application/x-www-form-urlencoded form.
std::string sign_in_query(const std::string& hardware_uuid, const std::string& host_name);
// The system's host name, ill-formed UTF-8 repaired; empty when it cannot be had.
std::string system_host_name();
// Runs ioreg, logs and opens the sign-in page, off the loop thread; returns at once.
void open_sign_in();

// The body of the quit thread.
void confirm_quit(fw::AppHandle app);

inline constexpr const char* kQuitTitle = "Quit corvane?";
inline constexpr const char* kQuitMessage =
    "This will stop focus tracking and data sync. Your productivity insights won't update until "
    "you restart.";

#ifdef CORVANE_TEST_HOOKS
struct MenuActionSeams {
  base::ProcessRunner* runner = nullptr;   // ioreg and the opener
  std::function<std::string()> host_name;  // the system's host name
  base::Sleeper* sleeper = nullptr;        // the quit's one-second pause
  // Where run_off_loop's work goes instead of a thread of its own.
  std::function<void(std::function<void()>)> launch;
};
// Replaces the real ones (null or empty members keep them); returns the previous seams.
MenuActionSeams set_menu_action_seams(MenuActionSeams seams);
#endif

}  // namespace corvane_lib
