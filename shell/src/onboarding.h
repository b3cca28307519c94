// onboarding.h
//
// The first-run flow: show_if_needed opens the web sign-in once when the device has no
// credentials, and otherwise shows the onboarding window until the user went on from it; the
// page's two commands go on (flag written, Accessibility settings opened, window closed) or
// quit (companions stopped, exit 0). Two flag files in the data directory, each holding "1",
// remember what was done; directories made for them are private (0700). File and opener
// failures are ignored: a step whose flag could not be written is offered again later.
// Log target corvane_lib::onboarding.
// Thread safety: all three run on the loop thread and never wait there (the sign-in and the
// settings pane open off it); no state besides the two files.
#pragma once

#include <filesystem>
#include <functional>

#include "shell/framework/app.h"

namespace corvane_lib {

inline constexpr const char* kOnboardingLabel = "onboarding";

// ~/.corvane/onboarding_complete and ~/.corvane/signin_prompted (under ./.corvane without a home).
std::filesystem::path flag_path();
std::filesystem::path signin_prompted_path();

// The onboarding window of the application's page: 480 x 778, fixed size, centred, focused,
// with a transparent title bar whose title is hidden and the page below it.
fw::WindowSpec onboarding_window_spec();

// What show_if_needed reaches outside itself.
struct OnboardingEnv {
  std::function<bool()> has_config;
  std::function<bool()> window_open;
  std::function<void()> build_window;  // throws fw::Error when the window cannot be built
  std::function<void()> open_sign_in;
};
void show_if_needed(const OnboardingEnv& env);

void show_if_needed(const fw::AppHandle& app);
void onboarding_continue(const fw::AppHandle& app);
void onboarding_quit(const fw::AppHandle& app);

}  // namespace corvane_lib
