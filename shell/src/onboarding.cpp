/*
 * Decides at start-up and after sign-in which first-run step to show. A completed-onboarding flag
 * ends everything. With credentials it opens the permissions window unless one is already open.
 * Without credentials it opens the web sign-in once, remembered by a second flag. The
 * fw::AppHandle overloads adapt the app to the injectable OnboardingEnv that the tests fake.
 * Continuing writes the completion flag, opens the Accessibility settings off the loop and queues
 * the window's close.
 */
#include "shell/src/onboarding.h"

#include <exception>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "shell/src/accessibility.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/menu_actions.h"
#include "shell/src/signin.h"
#include "shell/src/tray.h"

namespace corvane_lib {
namespace {

const base::log::Logger& onboarding_logger() {
  static const base::log::Logger l("corvane_lib::onboarding");
  return l;
}

// A flag counts when its metadata can be read: a dangling link does not.
bool onboarding_flag_exists(const std::filesystem::path& path) {
  // The error_code overload makes any stat failure read as false instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Both steps swallow their errors. A directory that cannot be created still lets the write be
// tried, and its failure only means the flag stays absent.
void write_flag(const std::filesystem::path& path) {
  try {
    base::create_directories(path.parent_path());
  } catch (const std::exception&) {
  }
  try {
    base::write_file_atomic(path, "1", base::kPrivateFileMode);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::filesystem::path flag_path() { return base::paths::data_file("onboarding_complete"); }
std::filesystem::path signin_prompted_path() { return base::paths::data_file("signin_prompted"); }

fw::WindowSpec onboarding_window_spec() {
  fw::WindowSpec spec;
  spec.label = kOnboardingLabel;
  spec.page = "/onboarding.html";
  spec.title = "Welcome to corvane";
  spec.width = 480;
  spec.height = 778;
  spec.resizable = false;
  spec.centered = true;
  spec.focused = true;
  spec.title_bar = fw::TitleBarStyle::kTransparent;
  spec.title_hidden = true;
  return spec;
}

void show_if_needed(const OnboardingEnv& env) {
  // Checked first, so once onboarding is done neither the window nor the sign-in appears, whatever
  // the credentials.
  if (onboarding_flag_exists(flag_path())) return;
  if (env.has_config()) {
    if (env.window_open()) return;
    onboarding_logger().info("Showing permissions onboarding window");
    try {
      env.build_window();
    } catch (const std::exception& e) {
      onboarding_logger().error(std::string("Failed to open onboarding window: ") + e.what());
    }
    return;
  }
  if (onboarding_flag_exists(signin_prompted_path())) return;
  onboarding_logger().info(
      "First run, no credentials \xe2\x80\x94 opening web sign-in before permissions");
  // Written before opening the sign-in, so even if opening fails it is not offered again on the
  // next start.
  write_flag(signin_prompted_path());
  env.open_sign_in();
}

void show_if_needed(const fw::AppHandle& app) {
  OnboardingEnv env;
  env.has_config = [] { return has_config(); };
  // These lambdas capture app by reference; they are only called during the show_if_needed call
  // below.
  env.window_open = [&app] { return app.window(kOnboardingLabel).has_value(); };
  env.build_window = [&app] { app.build_window(onboarding_window_spec()); };
  env.open_sign_in = [] { open_sign_in(); };
  show_if_needed(env);
}

void onboarding_continue(const fw::AppHandle& app) {
  onboarding_logger().info("Onboarding acknowledged; opening Accessibility settings");
  write_flag(flag_path());
  run_off_loop(kAccessibilitySettingsUrl, [] { open_url(kAccessibilitySettingsUrl); });
  // The lambda holds its own copy of app and looks the window up again when it runs, since the
  // window may be gone by then.
  if (app.window(kOnboardingLabel)) {
    // Queued to the loop, so the page's invocation is answered before its window goes.
    app.run_on_main_async([app] {
      try {
        if (auto window = app.window(kOnboardingLabel)) window->close();
      } catch (const std::exception&) {
      }
    });
  }
}

void onboarding_quit(const fw::AppHandle& app) {
  onboarding_logger().info("User quit from onboarding");
  // Companion processes are stopped and the quit flag is set before the exit request.
  shutdown_children();
  QUIT_REQUESTED.store(true);
  app.exit(0);
}

}  // namespace corvane_lib
