/*
 * Tests the shell's callbacks against a headless application built from the embedded assets. They
 * cover which commands pages may invoke and from which origin, the exit gate driven by
 * QUIT_REQUESTED, clearing the revoked flag, and shutdown_children with no child ids set.
 */
#include "shell/src/lib.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "shell/src/app_context.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/embedded_assets.h"
#include "shell/src/menu_actions.h"
#include "tests/support/headless_backend.h"
#include "tests/support/scripted_process_runner.h"
#include "tests/support/temp_home.h"

namespace corvane_lib {
namespace {

// A terminator that ignores both exit and restart, so nothing the app requests can end or relaunch
// the test process.
class NoExit final : public fw::Terminator {
 public:
  void exit(int) override {}
  void restart(const fw::RestartPlan&) override {}
};

class ShellApp : public ::testing::Test {
 protected:
  // Pages the commands open go to a scripted opener, on the calling thread: no opener thread
  // outlives the test.
  ShellApp() {
    previous_ =
        set_menu_action_seams({&runner_, {}, nullptr, [](std::function<void()> work) { work(); }});
  }
  // Puts back the seams saved in the constructor, so later tests see the originals.
  ~ShellApp() override { set_menu_action_seams(previous_); }

  std::unique_ptr<fw::App> build() {
    fw::Builder b;
    // A headless backend rooted in the temporary home; only command_handler is installed, so
    // app_setup, with its tray and companions, never runs.
    b.backend(corvane_test::headless_backend(home_.path() / "ui"))
        .terminator(std::make_shared<NoExit>())
        .args({"corvane"});
    b.invoke_handler(command_handler);
    return b.build(generate_context(embedded_assets()));
  }
  corvane_test::TempHome home_;
  corvane_test::ScriptedProcessRunner runner_;
  MenuActionSeams previous_;
};

TEST_F(ShellApp, PagesReachTheTwoCommandsAndThePolicyOnly) {
  auto app = build();
  const fw::AppHandle h = app->handle();
  h.build_window(fw::WindowSpec{"onboarding", "/onboarding.html", "Welcome", 520, 560, false});
  const std::string local(fw::kAssetOrigin);
  struct Case {
    std::string origin;
    const char* command;
    bool ok;
    const char* error;
  };
  // Local pages may call the two onboarding commands and app|version; other framework commands are
  // refused as not allowed or not available, unknown names are reported as such, and a remote
  // origin is rejected even for commands a local page may call.
  const Case cases[] = {
      {local, "onboarding_continue", true, ""},
      {local, "onboarding_quit", true, ""},
      {local, "app|version", true, ""},
      {local, "window|set_title", false, "window|set_title is not allowed"},
      {local, "menu|popup", false, "menu|popup is not available"},
      {local, "onboarding_delete_everything", false,
       "unknown command onboarding_delete_everything"},
      {"https://corvane.app", "onboarding_quit", false, "origin not allowed"},
      {"https://corvane.app", "app|version", false, "origin not allowed"},
  };
  for (const Case& c : cases) {
    const fw::InvokeOutcome out = h.invoke(fw::Invocation{"onboarding", c.origin, c.command, {}});
    EXPECT_EQ(out.ok, c.ok) << c.origin << " " << c.command;
    EXPECT_EQ(out.error, c.error) << c.origin << " " << c.command;
    // Among these cases, only the onboarding commands start with 'o', and they must answer JSON
    // null.
    if (c.ok && c.command[0] == 'o') {
      EXPECT_TRUE(out.value.is_null()) << c.command;
    }
  }
  // The placeholder page is never shown by a window of the application; only pages it embeds
  // may be loaded at all.
  EXPECT_THROW(h.build_window(fw::WindowSpec{"remote", "https://corvane.app/", "x", 1, 1, true}),
               fw::Error);
}

TEST_F(ShellApp, ExitRequestsArePreventedUntilAQuitWasConfirmed) {
  auto app = build();
  const fw::AppHandle h = app->handle();
  QUIT_REQUESTED = false;
  // No exit code, 0 and 1 are all blocked while no quit has been confirmed.
  for (std::optional<int> code :
       {std::optional<int>(), std::optional<int>(0), std::optional<int>(1)}) {
    fw::RunEvent event = fw::run_event::ExitRequested(code, false);
    on_run_event(h, event);
    EXPECT_TRUE(std::get<fw::run_event::ExitRequested>(event).prevent_requested());
  }
  QUIT_REQUESTED = true;
  fw::RunEvent event = fw::run_event::ExitRequested(0, false);
  on_run_event(h, event);
  EXPECT_FALSE(std::get<fw::run_event::ExitRequested>(event).prevent_requested());
  // QUIT_REQUESTED is process-wide, so it is reset for the tests that follow.
  QUIT_REQUESTED = false;
}

TEST(Revoked, ClearedWhetherOrNotItExists) {
  corvane_test::TempHome home;
  EXPECT_FALSE(is_device_revoked());
  clear_revoked_flag();  // nothing to remove: ignored
  home.write_data_file("revoked", "Device revoked by user. Re-connect via Sign In.\n");
  EXPECT_TRUE(is_device_revoked());
  clear_revoked_flag();
  EXPECT_FALSE(is_device_revoked());
  EXPECT_FALSE(home.data_file_exists("revoked"));
}

TEST(ShutdownChildren, SetsShuttingDownAndTakesBothIds) {
  // Both ids start at 0; afterwards the flag must be set and the monitor id must still be 0.
  MONITOR_PID = 0;
  SYNC_PID = 0;
  SHUTTING_DOWN = false;
  shutdown_children();
  EXPECT_TRUE(SHUTTING_DOWN);
  EXPECT_EQ(MONITOR_PID, 0);
  // SHUTTING_DOWN is shared with the rest of the process, so it is reset.
  SHUTTING_DOWN = false;
}

}  // namespace
}  // namespace corvane_lib
