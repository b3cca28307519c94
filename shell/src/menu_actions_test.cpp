/*
 * Tests the menu actions. It covers the URL guard and fallback in page_url, the ioreg UUID parser,
 * the sign-in query, and, through the MenuActions fixture, the dispatch of each id, pause and
 * resume, the paused flag and the quit dialog. The fixture swaps in a scripted process runner, a
 * fixed host name, a manual clock and a launch hook that only queues work. A test can therefore
 * see what the calling thread did before run_jobs runs the queued work in order. The pause, the
 * seams and the quit flags are global, so the fixture and the quit test restore them.
 */
#include "shell/src/menu_actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "shell/src/build_settings.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/companion_channel.h"
#include "shell/src/lib.h"
#include "shell/src/tray.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/polling.h"
#include "tests/support/scripted_process_runner.h"
#include "tests/support/tray_fixture.h"

namespace corvane_lib {
namespace {

// The fallback origin every refused page URL is expected to start with.
const std::string kOrigin(build_settings::kWebServiceOrigin);

TEST(PageUrl, OnlyAbsoluteHttpUrlsReachTheOpener) {
  // Traces the guard case by case. Brackets keep the IPv6 host whole with port 9. The authority
  // stops at ? and drops user@. An empty host before :80 is refused, and so is the letter o in a
  // port. An unclosed bracket, a non-http scheme, a blank, a control byte, backslashes and a
  // leading space are refused. The empty string fails for lack of ://.
  const std::pair<const char*, bool> cases[] = {
      {"https://corvane.app/devices", true},
      {"HTTP://127.0.0.1:8080/devices", true},
      {"https://[::1]:9/x", true},
      {"https://host?x", true},
      {"https://user@host/", true},
      {"file:///etc/devices", false},
      {"-x/devices", false},
      {"/devices", false},
      {"///devices", false},
      {"https:///devices", false},
      {"https://:80/devices", false},
      {"https://host:8o/devices", false},
      {"https://[::1/x", false},
      {"javascript://host/%0aalert(1)", false},
      {"https://host/a b", false},
      {"https://host/\x01", false},
      {"https:\\\\host\\devices", false},
      {" https://host/", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_absolute_http_url(url), ok) << url;

  corvane_test::LogCapture log;
  EXPECT_EQ(page_url("https://a.example", "/devices"), "https://a.example/devices");
  EXPECT_EQ(log.count("not an absolute"), 0);
  // Each base makes the joined text fail the guard, so only the path and query are kept, appended
  // to the build's origin.
  for (const char* base : {"file:///etc", "-x", "", "///"}) {
    EXPECT_EQ(page_url(base, "/connect-device?hw=&name=h"), kOrigin + "/connect-device?hw=&name=h")
        << base;
  }
  // The refused URL appears quoted in the warning, and exactly one warning matches the -x base.
  EXPECT_EQ(log.count("WARNING: Page URL \"-x/connect-device?hw=&name=h\" is not an absolute "
                      "http(s) URL; opening " +
                      kOrigin + "/connect-device?hw=&name=h instead"),
            1);
  // The line break inside the base is written as backslash and n by the quoting, so the warning
  // stays one log line.
  page_url("https://a\nINFO: forged", "/devices");
  EXPECT_EQ(log.count("Page URL \"https://a\\nINFO: forged/devices\" is not"), 1);
}

// The first line naming IOPlatformUUID that splits into at least four quote-separated pieces
// decides the result. An empty value there wins over a later line, while a line without quotes is
// skipped. An unclosed last quote still gives its text. A byte that is not valid UTF-8 becomes the
// replacement character, and no matching line gives empty.
TEST(OpenSignIn, IoregParse) {
  const std::pair<const char*, const char*> cases[] = {
      {"+-o Mac  <class IOPlatformExpertDevice>\n"
       "    \"IOPlatformUUID\" = \"1A2B3C4D-0000-1111-2222-333344445555\"\r\n"
       "    \"IOPlatformSerialNumber\" = \"C02\"\n",
       "1A2B3C4D-0000-1111-2222-333344445555"},
      {"\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = \"second\"\n", ""},
      {"IOPlatformUUID = broken\n\"IOPlatformUUID\" = \"later\"", "later"},
      {"\"IOPlatformUUID\" = \"open", "open"},
      {"\"IOPlatformUUID\" = \"caf\xFF\"", "caf\xEF\xBF\xBD"},
      {"\"IOPlatformSerialNumber\" = \"C02\"\n", ""},
      {"", ""},
  };
  for (const auto& [out, uuid] : cases) EXPECT_EQ(hardware_uuid_from_ioreg(out), uuid) << out;
}

// Non-ASCII bytes are percent-encoded one by one, a blank becomes +, and & and = inside values are
// escaped so they cannot split the query.
TEST(OpenSignIn, FormEncodedQuery) {
  EXPECT_EQ(sign_in_query("ABC-1", "Jos\xC3\xA9 Mac"), "hw=ABC-1&name=Jos%C3%A9+Mac");
  EXPECT_EQ(sign_in_query("", "host"), "hw=&name=host");
  EXPECT_EQ(sign_in_query("a&b", "x=y"), "hw=a%26b&name=x%3Dy");
}

class MenuActions : public testing::TrayFixture {
 protected:
  MenuActions() {
    // The runner, host name and clock stand in for the real ones, and launch only queues the work,
    // so nothing leaves the test thread until run_jobs.
    previous_ = set_menu_action_seams(
        {&runner_, [this] { return host_name_; }, &clock_,
         [this](std::function<void()> work) { jobs_.push_back(std::move(work)); }});
    // The opener exits with status 3, so every test also shows that a failing opener is ignored.
    runner_.on("xdg-open", {corvane_test::ScriptedProcessRunner::exit_status(3)});
    create_item();
    // The pause lives outside the fixture, so each test starts and ends with none held, or toggle
    // results would depend on test order.
    release_monitor_pause();
  }
  ~MenuActions() override {
    release_monitor_pause();
    set_menu_action_seams(previous_);
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> urls;
    for (const auto& run : runner_.runs_with(kUrlOpener)) {
      // Every opener run must get exactly the program and the URL, with no other argument.
      EXPECT_EQ(run.argv.size(), 2u);
      urls.push_back(run.argv.back());
    }
    return urls;
  }

  // What would run on threads of their own, in the order it was handed over.
  void run_jobs() {
    // The queue is taken out before any job runs, so a job that queues more work cannot disturb
    // the loop.
    for (auto& job : std::exchange(jobs_, {})) job();
  }

  std::vector<std::function<void()>> jobs_;
  corvane_test::ScriptedProcessRunner runner_;
  corvane_test::ManualClock clock_;
  // The apostrophe and the non-ASCII bytes show up percent-encoded in the expected sign-in URL.
  std::string host_name_ = "Jos\xC3\xA9's Mac";
  MenuActionSeams previous_;
};

TEST_F(MenuActions, EachPageOpensAtItsUrlWithItsLogLine) {
  home_.write_data_file("config.json", R"({"api_key":"k","server_url":"https://a.example/"})");
  runner_.on("ioreg",
             {corvane_test::ScriptedProcessRunner::output("  \"IOPlatformUUID\" = \"UU-1\"\n")});
  corvane_test::LogCapture log(base::log::Level::kInfo);
  for (const char* id : {"devices", "settings", "dashboard", "fix_browser_extension", "sign_in"}) {
    handle_menu_event(handle(), id);
  }
  // The loop thread waited for no program: ioreg and the opener run elsewhere.
  EXPECT_EQ(jobs_.size(), 5u);
  EXPECT_TRUE(runner_.runs().empty());
  run_jobs();
  const std::vector<std::string> expected = {
      "https://a.example/devices", "https://a.example/settings", "https://a.example/autopsy",
      "https://a.example/help/extension",
      "https://a.example/connect-device?hw=UU-1&name=Jos%C3%A9%27s+Mac"};
  EXPECT_EQ(opened(), expected);
  // The dashboard id logs and opens as autopsy, so the log words follow the page, not the id.
  const char* words[] = {"devices", "settings", "autopsy", "browser extension help", "sign in"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log.count("[corvane_lib::tray] INFO: Opening " + std::string(words[i]) + ": " +
                        expected[i]),
              1)
        << words[i];
  }
  const auto ioreg = runner_.runs_with("ioreg");
  ASSERT_EQ(ioreg.size(), 1u);
  EXPECT_EQ(ioreg[0].argv,
            (std::vector<std::string>{"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}));
}

TEST_F(MenuActions, SignInWithoutIoregAndAnUnsafeServerUrl) {
  // A server URL starting with a dash fails the guard, so the sign-in page opens on the build's
  // origin.
  home_.write_data_file("config.json", R"({"server_url":"-x"})");
  host_name_ = "h";
  handle_menu_event(handle(), "sign_in");  // no ioreg rule: it cannot be started
  run_jobs();
  // With no scripted ioreg the run cannot be started, the UUID stays empty, and the sign-in still
  // opens with hw left empty.
  EXPECT_EQ(opened(), std::vector<std::string>{kOrigin + "/connect-device?hw=&name=h"});
}

TEST_F(MenuActions, TogglePausesThenResumesAndRefreshesTheLabel) {
  corvane_test::LogCapture log(base::log::Level::kInfo);
  handle_menu_event(handle(), "toggle_monitoring");
  EXPECT_FALSE(state_->lock()->is_monitoring);
  // The label follows is_monitoring right after the pick, because toggle_monitoring refreshes the
  // tray itself.
  EXPECT_EQ(menu_lines()[5], "toggle_monitoring|Start Monitoring|e");
  handle_menu_event(handle(), "toggle_monitoring");
  EXPECT_TRUE(state_->lock()->is_monitoring);
  EXPECT_EQ(menu_lines()[5], "toggle_monitoring|Pause Monitoring|e");
  // The resume sends start_monitoring here because no waiting supervisor took over when the pause
  // was released.
  EXPECT_EQ(recording_->sent(), (std::vector<std::string>{"stop_monitoring", "start_monitoring"}));
  EXPECT_EQ(log.count("INFO: Monitoring paused"), 1);
  EXPECT_EQ(log.count("INFO: Monitoring started"), 1);
}

// A monitor that was starting as the pause came reports that it monitors, then that it stopped:
// neither undoes the pause. The label, the title and the next pick follow the pause alone.
TEST_F(MenuActions, WhileThePauseHoldsTheItemResumesWhateverTheMonitorReports) {
  handle_menu_event(handle(), "toggle_monitoring");
  // Neither a true nor a false status undoes the pause, because build_tray_menu forces the label
  // to Start Monitoring while the pause holds.
  for (const bool reported : {true, false, true}) {
    handle_companion_message(handle(),
                             std::string(R"({"type": "status", "data": {"is_monitoring": )") +
                                 (reported ? "true" : "false") + "}}");
    update_tray(handle());  // as a rules_status from that monitor does
    EXPECT_EQ(menu_lines()[5], "toggle_monitoring|Start Monitoring|e") << reported;
    TrayTimer(handle(), state_, clock_, clock_).tick(1);
    EXPECT_EQ(title(), "||") << reported;
  }
  // With the pause held the pick resumes even though the last report said monitoring, and no
  // second stop is sent.
  handle_menu_event(handle(), "toggle_monitoring");
  EXPECT_FALSE(monitor_pause_held());
  EXPECT_TRUE(state_->lock()->is_monitoring);
  EXPECT_EQ(menu_lines()[5], "toggle_monitoring|Pause Monitoring|e");
  EXPECT_EQ(recording_->sent(), (std::vector<std::string>{"stop_monitoring", "start_monitoring"}));
  // With the pause over, the monitor's word decides again: one reported stopped is started.
  handle_companion_message(handle(), R"({"type": "status", "data": {"is_monitoring": false}})");
  // With no pause held the pick goes by is_monitoring, which the status just set to false, so it
  // resumes and sends start_monitoring.
  handle_menu_event(handle(), "toggle_monitoring");
  EXPECT_FALSE(monitor_pause_held());
  EXPECT_EQ(recording_->sent().back(), "start_monitoring");
}

// Only a monitor that is told writes `paused`; with none to tell the application writes it, so
// the sync companion reports the pause. The resume leaves it to the next monitor's start.
TEST_F(MenuActions, APauseNoMonitorCouldHearWritesPausedItself) {
  const struct {
    bool running;
    std::optional<std::string> paused;
  } cases[] = {{true, std::nullopt}, {false, "1"}};
  home_.write_data_file("paused", "");  // the data directory is there, as once a monitor ran
  for (const auto& c : cases) {
    std::filesystem::remove(home_.data_file("paused"));
    recording_->set_running(c.running);
    handle_menu_event(handle(), "toggle_monitoring");
    EXPECT_EQ(home_.read_data_file("paused"), c.paused) << c.running;
    handle_menu_event(handle(), "toggle_monitoring");
    // The resume leaves the flag as it was, so its removal is left to the next monitor.
    EXPECT_EQ(home_.read_data_file("paused"), c.paused) << c.running;
  }
  // A stale flag is replaced whole.
  home_.write_data_file("paused", "stale text");
  // The last loop case left monitoring on, so this pick pauses with no monitor running and
  // overwrites the stale text with 1.
  handle_menu_event(handle(), "toggle_monitoring");
  EXPECT_EQ(home_.read_data_file("paused"), "1");
}

TEST_F(MenuActions, OtherIdsDoNothing) {
  corvane_test::LogCapture log(base::log::Level::kDebug);
  const auto before = menu_lines();
  // Matching is exact: a different case, a trailing blank, an added slash and the disabled rows'
  // ids all fall through.
  for (const char* id : {"rule_0", "header", "sync_status", "revoked_msg", "rules_header", "Quit",
                         "quit ", "", "devices/", "main"}) {
    handle_menu_event(handle(), id);
  }
  EXPECT_TRUE(jobs_.empty());
  EXPECT_TRUE(runner_.runs().empty());
  EXPECT_TRUE(recording_->sent().empty());
  // Nothing is logged even at debug level, so an ignored id leaves no trace.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(menu_lines(), before);
}

TEST_F(MenuActions, InstallUpdateIsLoggedAndHandedToATask) {
  corvane_test::LogCapture log(base::log::Level::kInfo);
  handle_menu_event(handle(), "install_update");
  // Only the log line is checked; the install itself runs in a framework task.
  EXPECT_EQ(log.count("INFO: User requested update install"), 1);
}

TEST_F(MenuActions, QuitAnsweredNoChangesNothingYesStopsInOrder) {
  // The manual clock also goes to the supervision seams, so sleeps during shutdown are recorded in
  // clock_ rather than taken.
  const SupervisionSeams supervision = set_supervision_seams({nullptr, nullptr, &clock_});
  QUIT_REQUESTED = false;
  // No answer given beforehand: the dialog stays open on the quit thread until one comes.
  std::thread quit_thread([this] { confirm_quit(handle()); });
  const auto opened_dialogs = [this](const char* kind) {
    int n = 0;
    for (const auto& e : events()) n += e["event"] == kind ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(corvane_test::wait_until([&] { return opened_dialogs("dialog") == 1; }, 5));
  // The short wait shows that the dialog really stays open without an answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(opened_dialogs("dialog_answered"), 0);
  EXPECT_EQ(control("dialog-answer no"), "ok");
  quit_thread.join();
  EXPECT_TRUE(recording_->sent().empty());
  // Answering no sends nothing to the monitor and requests no quit.
  EXPECT_FALSE(QUIT_REQUESTED);
  // On the loop thread a dialog may not wait: without an answer it counts as No there.
  confirm_quit(handle());
  EXPECT_FALSE(QUIT_REQUESTED);

  corvane_test::LogCapture log(base::log::Level::kInfo);
  EXPECT_EQ(control("dialog-answer yes"), "ok");
  // The answer yes was given beforehand, so the dialog returns at once and the whole quit sequence
  // runs on this thread.
  confirm_quit(handle());
  EXPECT_EQ(recording_->sent(), std::vector<std::string>{"stop_monitoring"});
  EXPECT_TRUE(QUIT_REQUESTED);
  EXPECT_TRUE(SHUTTING_DOWN);
  // The last sleep, 1.0, is confirm_quit's own pause after shutdown_children.
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{0.8, 1.0}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO: Quitting corvane"), std::string::npos);
  EXPECT_NE(lines[1].find("INFO: Cleanup complete, exiting"), std::string::npos);

  // The exit it asked for is let through by the run-event callback.
  EXPECT_EQ(app_->run(on_run_event), 0);
  std::vector<std::string> dialogs;
  bool exit_allowed = false;
  for (const auto& e : events()) {
    if (e["event"] == "dialog") {
      EXPECT_EQ(e["title"], kQuitTitle);
      EXPECT_EQ(e["message"], kQuitMessage);
    }
    if (e["event"] == "dialog_answered") {
      dialogs.push_back(e["answer"].is_null() ? "" : e["answer"].get<std::string>());
    }
    if (e["event"] == "exit_requested" && e["code"] == 0 && e["prevented"] == false) {
      exit_allowed = true;
    }
  }
  // The three dialogs in order: no on the quit thread, the unanswered one counted as no, then yes.
  EXPECT_EQ(dialogs, (std::vector<std::string>{"no", "", "yes"}));
  EXPECT_TRUE(exit_allowed);
  // The flags are global, so they are reset, along with the supervision seams, for the tests that
  // follow.
  QUIT_REQUESTED = false;
  SHUTTING_DOWN = false;
  set_supervision_seams(supervision);
}

}  // namespace
}  // namespace corvane_lib
