#include "corvane/context/context_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/line_writer.h"
#include "tests/support/fake_native_bridge.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_process_runner.h"

namespace corvane {
namespace {

using base::json::Value;
using corvane_test::FakeNativeBridge;
using corvane_test::ScriptedProcessRunner;
using ::testing::HasSubstr;
using ::testing::Not;
using Attribute = native::FocusedWindowTitle::WindowAttribute;

std::string spaced(const Value& value) {
  return base::json::write(value, base::json::Layout::kSpaced);
}

Value object(const char* json) { return *base::json::parse(json); }

WindowInfo window(std::optional<long long> layer, std::optional<long long> pid,
                  std::optional<double> alpha, std::optional<WindowBounds> bounds = std::nullopt) {
  WindowInfo info;
  info.layer = layer;
  info.owner_pid = pid;
  info.alpha = alpha;
  info.bounds = bounds;
  return info;
}

FakeNativeBridge::TitleRead title_read(std::optional<std::string> title, int window_error = 0) {
  FakeNativeBridge::TitleRead read;
  read.window_error = window_error;
  read.has_window = window_error == 0;
  read.title = std::move(title);
  return read;
}

class Capture : public ::testing::Test {
 protected:
  Capture() {
    bridge.screen_list = {ScreenFrame{0, 0, 1440, 900}};
    bridge.set_front_window(42, "com.apple.Safari", "Safari");
    bridge.windows[0].bounds = WindowBounds{0.0, 25.0, 1440.0, 875.0};
    bridge.workspace_frontmost = bridge.applications.back();
    bridge.accessibility_elements = {42, 8, 9, 3};
    out.set_capture([](std::string_view) {});
  }

  MacOSContextCapture& capture() {
    if (!capture_) {
      watcher_ = std::make_unique<UrlWatcher>(bridge, runner, out);
      capture_ = std::make_unique<MacOSContextCapture>(bridge, *watcher_, runner, clock);
    }
    return *capture_;
  }

  std::vector<std::string> scripts_with(std::string_view marker) const {
    std::vector<std::string> scripts;
    for (const auto& run : processes.runs_with(std::string(marker))) scripts.push_back(run.argv[2]);
    return scripts;
  }

  FakeNativeBridge bridge;
  ScriptedProcessRunner processes;
  corvane_test::ManualClock clock{1'700'000'000'123'456};
  OsascriptRunner runner{processes, clock};
  base::LineWriter out{-1};

 private:
  std::unique_ptr<UrlWatcher> watcher_;
  std::unique_ptr<MacOSContextCapture> capture_;
};

TEST_F(Capture, WholeSnapshotOfABrowserPage) {
  const Value snapshot = capture().build_context_snapshot(
      "com.apple.Safari", "Safari", "https://github.com/acme/rocket/pull/42",
      "Fix login  [Page Title: Fix login]", Value::object());
  EXPECT_EQ(
      spaced(snapshot),
      R"j({"captured_at": "2023-11-14T22:13:20.123456+00:00", "context_version": 1, )j"
      R"j("window_title": "Fix login  [Page Title: Fix login]", )j"
      R"j("artifact": {"id": "github_pull_request:acme/rocket#42", "type": "github_pull_request", "name": "acme/rocket#42", "category": "development", "confidence": 0.98, "source": "url"}, )j"
      R"j("task_context": {"kind": "browser_page", "summary": "Fix login", "domain": "github.com", "page_title": "Fix login", "artifact_id": "github_pull_request:acme/rocket#42"}, )j"
      R"j("meeting": {"is_meeting": false, "provider": "", "kind": "browser", "title": "Fix login", "room_hint": "", "allows_multitasking": false}, )j"
      R"j("media": {"is_media": false, "is_playing": false, "provider": "github.com", "playback_rate": null, "duration_seconds": null, "position_seconds": null, "is_fullscreen": false, "source": "heuristic"}, )j"
      R"j("window_topology": {"available": true, "display_count": 1, "total_visible_windows": 1, "front_app_window_count": 1, "focused_bounds": {"x": 0, "y": 25, "width": 1440, "height": 875}, "is_fullscreen_like": true}, )j"
      R"j("system_state": {}, )j"
      R"j("interaction_intensity": {"status": "todo", "reason": "Requires explicit Input Monitoring opt-in on macOS."}})j");
  // A given title reads no window title: only the layout looked at the window list.
  EXPECT_EQ(bridge.window_list_calls, 1);
  EXPECT_TRUE(processes.runs().empty());
}

TEST_F(Capture, WholeSnapshotOfAMeetingAppWithItsCapturedTitle) {
  bridge.set_front_window(8, "us.zoom.xos", "Zoom");
  bridge.workspace_frontmost = bridge.applications.back();
  bridge.window_titles[{8, Attribute::kFocusedWindow}] = title_read("  Zoom Meeting ");
  const Value state = object(R"({"session_active": true, "power_source": "ac"})");
  const Value snapshot = capture().build_context_snapshot("us.zoom.xos", "Zoom", "", "", state);
  EXPECT_EQ(
      spaced(snapshot),
      R"j({"captured_at": "2023-11-14T22:13:20.123456+00:00", "context_version": 1, "window_title": "Zoom Meeting", )j"
      R"j("artifact": {"id": "meeting:603e516d5c", "type": "meeting", "name": "Zoom Meeting", "category": "meeting", "confidence": 0.78, "source": "title"}, )j"
      R"j("task_context": {"kind": "app_context", "summary": "Zoom Meeting", "artifact_id": "meeting:603e516d5c"}, )j"
      R"j("meeting": {"is_meeting": true, "provider": "zoom", "kind": "app", "title": "Zoom Meeting", "room_hint": "", "allows_multitasking": true}, )j"
      R"j("media": {"is_media": false, "is_playing": false, "provider": "Zoom", "playback_rate": null, "duration_seconds": null, "position_seconds": null, "is_fullscreen": false, "source": "heuristic"}, )j"
      R"j("window_topology": {"available": true, "display_count": 1, "total_visible_windows": 1, "front_app_window_count": 1, "focused_bounds": {"x": 0, "y": 0, "width": 0, "height": 0}, "is_fullscreen_like": false}, )j"
      R"j("system_state": {"session_active": true, "power_source": "ac"}, )j"
      R"j("interaction_intensity": {"status": "todo", "reason": "Requires explicit Input Monitoring opt-in on macOS."}})j");
  EXPECT_TRUE(processes.runs().empty());  // the title came in process
}

TEST_F(Capture, TitleFromTheFocusedElseTheMainWindow) {
  bridge.window_titles[{42, Attribute::kFocusedWindow}] = title_read(std::nullopt, -25212);
  bridge.window_titles[{42, Attribute::kMainWindow}] = title_read(" Main title ");
  EXPECT_EQ(capture().capture_frontmost_window_title("Safari"), "Main title");
  bridge.window_titles[{42, Attribute::kFocusedWindow}] = title_read("Focused");
  EXPECT_EQ(capture().capture_frontmost_window_title("Safari"), "Focused");
  EXPECT_EQ(capture().capture_frontmost_window_title(""), "");
  EXPECT_TRUE(processes.runs().empty());
}

TEST_F(Capture, TheFrontWindowOfAnotherApplicationNeverLendsItsTitle) {
  // Safari's window is in front, but the session asking is Notes'.
  bridge.applications.push_back(RunningApplication{9, "com.apple.Notes", "Notes", false});
  bridge.window_titles[{42, Attribute::kFocusedWindow}] = title_read("Safari page");
  bridge.window_titles[{9, Attribute::kFocusedWindow}] = title_read("Groceries");
  EXPECT_EQ(capture().capture_frontmost_window_title("Notes"), "Groceries");
}

TEST_F(Capture, SystemEventsFallbackCarriesTheNameAsOneLiteral) {
  processes.on(std::string(WINDOW_TITLE_SCRIPT_MARKER), {ScriptedProcessRunner::output("Doc 1\n")});
  const std::string name = R"(My "App" \ X)";
  EXPECT_EQ(capture().capture_frontmost_window_title(name), "Doc 1");
  const auto scripts = scripts_with(WINDOW_TITLE_SCRIPT_MARKER);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_THAT(scripts[0], HasSubstr(R"(exists process "My \"App\" \\ X")"));
  EXPECT_THAT(scripts[0], HasSubstr(R"(tell process "My \"App\" \\ X")"));
  EXPECT_EQ(processes.runs()[0].argv[0], "osascript");
}

TEST_F(Capture, WindowLayout) {
  struct Case {
    const char* name;
    std::vector<WindowInfo> windows;
    const char* json;
  };
  const Case cases[] = {
      {"exactly 0.9 of the screen is not full-screen-like",
       {window(0, 5, 1.0, WindowBounds{0.0, 0.0, 1296.0, 900.0})},
       R"j({"available": true, "display_count": 1, "total_visible_windows": 1, "front_app_window_count": 1, "focused_bounds": {"x": 0, "y": 0, "width": 1296, "height": 900}, "is_fullscreen_like": false})j"},
      {"whole numbers decide the ratio",
       {window(0, 5, 1.0, WindowBounds{0.0, 0.0, 1296.9, 899.0})},
       R"j({"available": true, "display_count": 1, "total_visible_windows": 1, "front_app_window_count": 1, "focused_bounds": {"x": 0, "y": 0, "width": 1296, "height": 899}, "is_fullscreen_like": false})j"},
      {"alpha 0 and other layers are left out; a missing layer is the normal one",
       {window(0, 5, 0.0),
        window(std::nullopt, 6, std::nullopt, WindowBounds{10.7, -20.2, 1300.9, std::nullopt}),
        window(25, 7, 1.0), window(0, 6, 0.5), window(0, 8, 1.0)},
       R"j({"available": true, "display_count": 1, "total_visible_windows": 3, "front_app_window_count": 2, "focused_bounds": {"x": 10, "y": -20, "width": 1300, "height": 0}, "is_fullscreen_like": false})j"},
      {"no owner: no count, the first kept window is the focus",
       {window(0, std::nullopt, 1.0, WindowBounds{0.0, 0.0, 1440.0, 900.0})},
       R"j({"available": true, "display_count": 1, "total_visible_windows": 1, "front_app_window_count": 0, "focused_bounds": {"x": 0, "y": 0, "width": 1440, "height": 900}, "is_fullscreen_like": true})j"},
      {"no window",
       {},
       R"j({"available": true, "display_count": 1, "total_visible_windows": 0, "front_app_window_count": 0, "focused_bounds": null, "is_fullscreen_like": false})j"},
  };
  for (const auto& c : cases) {
    bridge.windows = c.windows;
    EXPECT_EQ(spaced(capture().capture_window_topology()), c.json) << c.name;
  }

  bridge.window_list_error = "window server gone";
  EXPECT_EQ(
      spaced(capture().capture_window_topology()),
      R"j({"available": false, "display_count": 1, "total_visible_windows": 0, "front_app_window_count": 0, "focused_bounds": null, "is_fullscreen_like": false, "error": "window server gone"})j");

  // A failing layout never fails the snapshot.
  EXPECT_EQ(
      capture().build_context_snapshot("x", "X", "", "t", Value())["window_topology"]["error"],
      "window server gone");

  bridge.offers.window_list = false;
  EXPECT_EQ(
      spaced(capture().capture_window_topology()),
      R"j({"available": false, "display_count": 0, "total_visible_windows": 0, "front_app_window_count": 0, "focused_bounds": null, "is_fullscreen_like": false})j");
}

TEST_F(Capture, MediaFromThePlayerThePageOrTheHeuristic) {
  const std::string heuristic_tail =
      R"j("playback_rate": null, "duration_seconds": null, "position_seconds": null, "is_fullscreen": false, )j";
  struct Case {
    const char* name;
    const char* bundle_id;
    const char* app_name;
    const char* url;
    const char* title;
    std::string_view marker;  // the script that may run
    std::vector<ScriptedProcessRunner::Answer> answers;
    std::string json;
    std::size_t scripts;
  };
  const Case cases[] = {
      {"Spotify playing",
       "com.spotify.client",
       "Spotify",
       "",
       "",
       MEDIA_PLAYER_SCRIPT_MARKER,
       {ScriptedProcessRunner::output(
           R"j({"is_playing": true, "track_name": "Caf\u00e9 \"Live\"", "artist": "A", "position_seconds": 12.5})j")},
       R"j({"is_media": true, "is_playing": true, "provider": "Spotify", "playback_rate": null, "duration_seconds": null, "position_seconds": 12.5, "is_fullscreen": false, "source": "native_app", "track_name": "Caf\u00e9 \"Live\"", "artist": "A"})j",
       1},
      {"Spotify paused",
       "com.spotify.client",
       "Spotify",
       "",
       "",
       MEDIA_PLAYER_SCRIPT_MARKER,
       {ScriptedProcessRunner::output(R"({"is_playing": false})")},
       R"j({"is_media": true, "is_playing": false, "provider": "Spotify", )j" + heuristic_tail +
           R"j("source": "native_app"})j",
       1},
      {"Spotify silent",
       "com.spotify.client",
       "Spotify",
       "",
       "",
       MEDIA_PLAYER_SCRIPT_MARKER,
       {ScriptedProcessRunner::output("")},
       R"j({"is_media": true, "is_playing": false, "provider": "Spotify", )j" + heuristic_tail +
           R"j("source": "heuristic"})j",
       1},
      {"Music answering a list",
       "com.apple.Music",
       "Music",
       "",
       "",
       MEDIA_PLAYER_SCRIPT_MARKER,
       {ScriptedProcessRunner::output("[1, 2]")},
       R"j({"is_media": true, "is_playing": false, "provider": "Music", )j" + heuristic_tail +
           R"j("source": "heuristic"})j",
       1},
      {"TV: no script",
       "com.apple.TV",
       "TV",
       "",
       "Movie",
       MEDIA_PLAYER_SCRIPT_MARKER,
       {},
       R"j({"is_media": true, "is_playing": false, "provider": "TV", )j" + heuristic_tail +
           R"j("source": "heuristic"})j",
       0},
      {"Vivaldi is not scriptable",
       "com.vivaldi.Vivaldi",
       "Vivaldi",
       "https://www.youtube.com/watch?v=x",
       "Video",
       PAGE_MEDIA_SCRIPT_MARKER,
       {},
       R"j({"is_media": true, "is_playing": false, "provider": "youtube.com", )j" + heuristic_tail +
           R"j("source": "heuristic"})j",
       0},
      {"a page answer merged",
       "com.google.Chrome",
       "Google Chrome",
       "https://www.youtube.com/watch?v=x",
       "Video",
       PAGE_MEDIA_SCRIPT_MARKER,
       {ScriptedProcessRunner::output(
           R"j({"is_media": true, "is_playing": true, "media_count": 2, "playback_rate": 1, "duration_seconds": 212.5, "position_seconds": null, "is_fullscreen": false, "is_muted": false, "title": "Video"})j")},
       R"j({"is_media": true, "is_playing": true, "provider": "youtube.com", "playback_rate": 1, "duration_seconds": 212.5, "position_seconds": null, "is_fullscreen": false, "source": "browser_script", "media_count": 2, "is_muted": false, "title": "Video"})j",
       1},
      {"a hostile page answer filtered",
       "com.google.Chrome",
       "Google Chrome",
       "https://www.youtube.com/watch?v=x",
       "Video",
       PAGE_MEDIA_SCRIPT_MARKER,
       {ScriptedProcessRunner::output(
           R"j({"source": "native_app", "is_playing": "yes", "media_count": -3, "api_key": {"x": 1}, "title": 5, "playback_rate": "fast", "is_fullscreen": true, "duration_seconds": 3})j")},
       R"j({"is_media": false, "is_playing": false, "provider": "youtube.com", "playback_rate": null, "duration_seconds": 3, "position_seconds": null, "is_fullscreen": true, "source": "browser_script"})j",
       1},
      {"a media word in the title of a page elsewhere",
       "com.apple.Safari",
       "Safari",
       "https://example.com/",
       "Watch Netflix tonight",
       PAGE_MEDIA_SCRIPT_MARKER,
       {ScriptedProcessRunner::output("not json")},
       R"j({"is_media": false, "is_playing": false, "provider": "example.com", )j" +
           heuristic_tail + R"j("source": "heuristic"})j",
       1},
  };
  for (const auto& c : cases) {
    processes.clear_runs();
    processes.on(std::string(c.marker), c.answers);
    EXPECT_EQ(spaced(capture().capture_media_state(c.bundle_id, c.app_name, c.url, c.title)),
              c.json)
        << c.name;
    EXPECT_EQ(processes.runs().size(), c.scripts) << c.name;
  }
}

TEST_F(Capture, ScriptsNeverCarryPageOrUserData) {
  const std::string chrome = page_media_script("com.google.Chrome");
  EXPECT_THAT(chrome, HasSubstr(R"(tell application "Google Chrome")"));
  EXPECT_THAT(chrome, HasSubstr(R"(if application "Google Chrome" is running)"));
  EXPECT_THAT(page_media_script("com.brave.Browser"),
              HasSubstr(R"(tell application "Brave Browser")"));
  EXPECT_THAT(page_media_script("com.apple.Safari"), HasSubstr("in current tab of front window"));
  // The page script is one constant whatever the page: it embeds no title or URL.
  processes.on(std::string(PAGE_MEDIA_SCRIPT_MARKER), {ScriptedProcessRunner::output("")});
  capture().capture_media_state("com.google.Chrome", "Google Chrome",
                                "https://youtube.com/watch?v=\"secret", "\" & do shell script \"x");
  const auto scripts = scripts_with(PAGE_MEDIA_SCRIPT_MARKER);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], chrome);
  // The player is asked only while it runs; numbers are built from digits, not the locale.
  const std::string player = media_player_script("Spotify");
  EXPECT_THAT(player, HasSubstr(R"(if application "Spotify" is running then)"));
  EXPECT_THAT(player, HasSubstr("corvaneJsonNumber(player position)"));
  EXPECT_THAT(player, Not(HasSubstr("player position as text")));
}

TEST_F(Capture, AtMostTwoScriptsASnapshot) {
  bridge.set_front_window(3, "com.spotify.client", "Spotify");
  processes.on(std::string(WINDOW_TITLE_SCRIPT_MARKER), {ScriptedProcessRunner::output("Spotify")});
  processes.on(std::string(MEDIA_PLAYER_SCRIPT_MARKER),
               {ScriptedProcessRunner::output(R"({"is_playing": false})")});
  const Value snapshot =
      capture().build_context_snapshot("com.spotify.client", "Spotify", "", "", Value());
  EXPECT_EQ(snapshot["window_title"], "Spotify");
  EXPECT_EQ(snapshot["media"]["source"], "native_app");
  EXPECT_EQ(processes.runs().size(), 2u);
}

TEST_F(Capture, TaskContexts) {
  struct Case {
    const char* app_name;
    const char* url;
    const char* title;
    const char* json;
  };
  const Case cases[] = {
      {"Xcode", "", "main.swift \u2014 App - Xcode",
       R"j({"kind": "editor_workspace", "summary": "main.swift in App", "file_name": "main.swift", "workspace_name": "App", "editor": "Xcode", "artifact_id": "workspace:app"})j"},
      {"Cursor", "", "a.py - repo \u2014 Cursor",
       R"j({"kind": "editor_workspace", "summary": "a.py in repo", "file_name": "a.py", "workspace_name": "repo", "editor": "Cursor", "artifact_id": "workspace:repo"})j"},
      {"Terminal", "", "zsh",
       R"j({"kind": "terminal_context", "summary": "zsh", "directory": "", "command_hint": "zsh", "artifact_id": "terminal_session:2eafdcbfde"})j"},
      {"iTerm2", "", "vim /etc/hosts /srv/app/",
       R"j({"kind": "terminal_context", "summary": "/srv/app", "directory": "/srv/app", "command_hint": "vim /etc/hosts /srv/app/", "artifact_id": "cwd:c5dbc62595"})j"},
      {"Slack", "", "#general | Acme",
       R"j({"kind": "communication_context", "summary": "#general | Acme", "channel": "general", "artifact_id": "channel:general"})j"},
      {"Telegram", "", "Saved Messages",
       R"j({"kind": "communication_context", "summary": "Saved Messages", "channel": "", "artifact_id": "telegram:b0f036f8c8"})j"},
      {"Notes", "", "",
       R"j({"kind": "app_context", "summary": "Notes", "artifact_id": "app:notes"})j"},
  };
  for (const auto& c : cases) {
    const Value artifact = capture().artifacts().resolve("b", c.app_name, c.url, c.title).to_json();
    EXPECT_EQ(spaced(capture().task_context("b", c.app_name, c.url, c.title, artifact)), c.json)
        << c.title;
  }
}

TEST_F(Capture, MeetingRecords) {
  const Value room =
      capture().artifacts().resolve("b", "Chrome", "https://zoom.us/j/1", "").to_json();
  EXPECT_EQ(
      spaced(capture().capture_meeting_semantics("b", "Chrome", "https://zoom.us/j/1",
                                                 "Standup [Page Title: Standup]", &room)),
      R"j({"is_meeting": true, "provider": "zoom", "kind": "browser", "title": "Standup", "room_hint": "meeting_room:zoom.us:j", "allows_multitasking": true})j");
  // With no artifact the room hint is empty.
  EXPECT_EQ(capture().capture_meeting_semantics("b", "Chrome", "https://zoom.us/j/1", "",
                                                nullptr)["room_hint"],
            "");
  EXPECT_EQ(
      spaced(capture().capture_meeting_semantics("b", "Calendar", "", "Daily huddle", nullptr)),
      R"j({"is_meeting": true, "provider": "meeting_like", "kind": "app", "title": "Daily huddle", "room_hint": "", "allows_multitasking": true})j");
  EXPECT_EQ(
      capture().capture_meeting_semantics("b", "Notes", "", "Async sync", nullptr)["is_meeting"],
      false);
}

Value snapshot_with(const char* json) { return object(json); }

TEST_F(Capture, ProvenanceTable) {
  const Value browser = snapshot_with(
      R"({"artifact": {"id": "website:a", "category": "other"}, "task_context": {"kind": "browser_page"}, "meeting": {"is_meeting": false}, "media": {"is_playing": false}})");
  const Value meeting =
      snapshot_with(R"({"artifact": {"id": "m"}, "meeting": {"is_meeting": true}})");
  struct Case {
    const char* name;
    Value from;
    Value to;
    Value events;
    const char* json;
  };
  const Case cases[] = {
      {"a wake beats the meeting", Value(), meeting,
       object(
           R"([{"event_type": "session_did_become_active"}, {"event_type": "system_did_wake"}])"),
       R"j({"primary": "resume_after_wake", "confidence": 0.92, "reasons": ["system_did_wake"]})j"},
      {"screens waking", Value(), browser, object(R"([{"event_type": "screens_did_wake"}])"),
       R"j({"primary": "resume_after_wake", "confidence": 0.92, "reasons": ["screens_did_wake"]})j"},
      {"unlock", Value(), browser, object(R"([{"event_type": "session_did_become_active"}])"),
       R"j({"primary": "resume_after_unlock", "confidence": 0.9, "reasons": ["session_did_become_active"]})j"},
      {"meeting", browser, meeting, Value::array(),
       R"j({"primary": "meeting_join", "confidence": 0.86, "reasons": ["target_is_meeting"]})j"},
      {"communication", Value(), snapshot_with(R"({"artifact": {"category": "communication"}})"),
       Value::array(),
       R"j({"primary": "communication_check", "confidence": 0.74, "reasons": ["target_is_communication"]})j"},
      {"media", Value(), snapshot_with(R"({"media": {"is_playing": true}})"), Value::array(),
       R"j({"primary": "media_resume", "confidence": 0.7, "reasons": ["target_media_playing"]})j"},
      {"same page family", browser, browser, Value::array(),
       R"j({"primary": "browser_navigation", "confidence": 0.62, "reasons": ["same_browser_artifact_family"]})j"},
      {"both without an artifact id", snapshot_with("{}"),
       snapshot_with(R"({"task_context": {"kind": "browser_page"}})"), Value::array(),
       R"j({"primary": "browser_navigation", "confidence": 0.62, "reasons": ["same_browser_artifact_family"]})j"},
      {"no previous snapshot", Value(), browser, Value::array(),
       R"j({"primary": "manual_switch_assumed", "confidence": 0.45, "reasons": []})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spaced(capture().infer_interruption_provenance(c.from, c.to, c.events)), c.json)
        << c.name;
  }
}

TEST_F(Capture, OutcomeLabels) {
  const Value plain = snapshot_with(
      R"({"artifact": {"name": "acme/rocket#42", "category": "development"}, "task_context": {"summary": "Fix login"}, "meeting": {"is_meeting": false}, "media": {"is_playing": false}})");
  EXPECT_EQ(spaced(capture().infer_outcome_labels(1200.0, 1, 2, {"a", "", "b", "a"}, plain,
                                                  Value::array())),
            R"j({"planned_task_candidates": ["acme/rocket#42"], "planned_task_confidence": 0.6, )j"
            R"j("task_completed_likely": false, "task_completed_confidence": 0.16, )j"
            R"j("session_feel": "focused", "session_feel_confidence": 0.82, )j"
            R"j("intentional_leisure_likely": false, "intentional_leisure_confidence": 0.18, )j"
            R"j("artifact_ids": ["a", "b"]})j");

  const Value playing = snapshot_with(
      R"({"artifact": {"name": "Song", "category": "entertainment"}, "task_context": {"summary": ""}, "media": {"is_playing": true}})");
  const Value labels = capture().infer_outcome_labels(600.0, 4, 5, {"1", "2", "3", "4", "5", "6"},
                                                      playing, Value::array());
  EXPECT_EQ(labels["session_feel"], "draining");
  EXPECT_EQ(labels["session_feel_confidence"], 0.74);
  EXPECT_EQ(labels["intentional_leisure_likely"], false);  // four page changes
  EXPECT_EQ(spaced(labels["artifact_ids"]), R"(["1", "2", "3", "4", "5"])");

  const Value leisure = capture().infer_outcome_labels(480.0, 2, 0, {}, playing, Value::array());
  EXPECT_EQ(leisure["intentional_leisure_likely"], true);
  EXPECT_EQ(leisure["intentional_leisure_confidence"], 0.75);

  // Completion words are whole words in any case; the name stands in for an empty summary.
  const Value merged = snapshot_with(R"({"artifact": {"name": "PR MERGED"}, "task_context": {}})");
  EXPECT_EQ(capture().infer_outcome_labels(10, 0, 0, {}, merged, Value())["task_completed_likely"],
            true);
  const Value shipping = snapshot_with(R"({"task_context": {"summary": "Shipping soon"}})");
  const Value none = capture().infer_outcome_labels(10, 0, 0, {}, shipping, Value());
  EXPECT_EQ(none["task_completed_likely"], false);
  EXPECT_EQ(spaced(none["planned_task_candidates"]), "[]");
  EXPECT_EQ(none["planned_task_confidence"], 0.2);

  // A communication check in the hints takes focus away and adds to draining.
  const Value music =
      snapshot_with(R"({"artifact": {"category": "development"}, "media": {"is_playing": true}})");
  const Value hints =
      object(R"([{"primary": "manual_switch_assumed"}, {"primary": "communication_check"}])");
  EXPECT_EQ(capture().infer_outcome_labels(1200.0, 0, 0, {}, music, Value())["session_feel"],
            "focused");
  EXPECT_EQ(capture().infer_outcome_labels(1200.0, 0, 0, {}, music, hints)["session_feel"],
            "neutral");
}

}  // namespace
}  // namespace corvane
