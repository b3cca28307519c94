#include "corvane/context/context_capture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "corvane/constants.h"
#include "corvane/context/record_builder.h"
#include "corvane/context/text_patterns.h"
#include "corvane/probes/native_memory.h"

namespace corvane {
namespace {

using base::json::Value;
namespace k = constants;

constexpr std::size_t kSummaryCut = 160;

const Value& member_or_null(const Value& object, const char* key) {
  static const Value kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const Value& empty_object() {
  static const Value kEmpty = Value::object();
  return kEmpty;
}

const Value& object_member(const Value& object, const char* key) {
  const Value& value = member_or_null(object, key);
  return value.is_object() ? value : empty_object();
}

std::string text_member(const Value& object, const char* key) {
  const Value& value = member_or_null(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool truthy_member(const Value& object, const char* key) {
  return base::json::is_truthy(member_or_null(object, key));
}

bool text_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_terminal_application(std::string_view app_name) {
  return app_name == "Warp" || app_name == "iTerm" || app_name == "iTerm2" ||
         app_name == "Terminal";
}

// A whole number of a window's bounds, cut toward zero; a value that is no finite number fails
// the layout reading, as a conversion error would.
long long whole(std::optional<double> value) {
  const double v = value.value_or(0.0);
  if (!std::isfinite(v) || std::fabs(v) >= 9.0e18) {
    throw std::runtime_error("window bounds value is not a finite number");
  }
  return static_cast<long long>(std::trunc(v));
}

Value parse_object_answer(const std::string& output) {
  if (output.empty()) return Value();
  auto parsed = base::json::parse(output);
  if (!parsed || !parsed->is_object()) return Value();
  return std::move(*parsed);
}

// JSON text of an AppleScript text value, built inside the script: backslash, quote and every
// control character escaped, so any track name gives valid JSON.
constexpr const char* kJsonHandlers = R"(on corvaneJsonText(theText)
	set out to "\""
	repeat with ch in (characters of (theText as text))
		set c to contents of ch
		set n to id of c
		if c is "\"" then
			set out to out & "\\\""
		else if c is "\\" then
			set out to out & "\\\\"
		else if n < 32 or n = 127 then
			set hexDigits to "0123456789abcdef"
			set out to out & "\\u00" & character ((n div 16) + 1) of hexDigits & character ((n mod 16) + 1) of hexDigits
		else
			set out to out & c
		end if
	end repeat
	return out & "\""
end corvaneJsonText
on corvaneJsonNumber(theNumber)
	-- Whole milliseconds as digits: a real's own text form follows the locale ("12,5").
	set ms to round ((theNumber as real) * 1000) rounding toward zero
	if ms < 0 then set ms to 0
	set fraction to (ms mod 1000) as integer
	set fractionText to text -3 thru -1 of ("000" & (fraction as text))
	return ((ms div 1000) as integer as text) & "." & fractionText
end corvaneJsonNumber
)";

}  // namespace

std::string window_title_script(std::string_view process_name) {
  const std::string name = base::text::applescript_string_literal(process_name);
  std::string script(WINDOW_TITLE_SCRIPT_MARKER);
  script += R"(
tell application "System Events"
	if not (exists process )" +
            name + R"() then return ""
	tell process )" +
            name + R"(
		try
			set theWindow to missing value
			repeat with candidate in windows
				try
					if value of attribute "AXMain" of candidate is true then
						set theWindow to candidate
						exit repeat
					end if
				end try
			end repeat
			if theWindow is missing value then
				repeat with candidate in windows
					try
						if value of attribute "AXFocused" of candidate is true then
							set theWindow to candidate
							exit repeat
						end if
					end try
				end repeat
			end if
			if theWindow is missing value then
				try
					set theWindow to first window whose visible is true
				end try
			end if
			if theWindow is missing value then set theWindow to window 1
			return name of theWindow
		on error
			return ""
		end try
	end tell
end tell)";
  return script;
}

std::string media_player_script(std::string_view app_name) {
  const std::string app = base::text::applescript_string_literal(app_name);
  std::string script(MEDIA_PLAYER_SCRIPT_MARKER);
  script += "\n";
  script += kJsonHandlers;
  script += R"(if application )" + app + R"( is running then
	tell application )" +
            app + R"(
		try
			if player state is playing then
				set theTrack to current track
				return "{\"is_playing\": true, \"track_name\": " & my corvaneJsonText(name of theTrack) & ", \"artist\": " & my corvaneJsonText(artist of theTrack) & ", \"position_seconds\": " & my corvaneJsonNumber(player position) & "}"
			end if
			return "{\"is_playing\": false}"
		on error
			return ""
		end try
	end tell
end if
return "")";
  return script;
}

std::string page_media_javascript() {
  return "(function(){try{"
         "var els=Array.prototype.slice.call(document.querySelectorAll('video,audio'));"
         "var playing=els.filter(function(e){return !e.paused&&!e.ended;});"
         "var src=playing.length?playing[0]:(els.length?els[0]:null);"
         "function fin(v){return (typeof v==='number'&&isFinite(v))?v:null;}"
         "return JSON.stringify({is_media:els.length>0,is_playing:playing.length>0,"
         "media_count:els.length,playback_rate:src?fin(src.playbackRate):null,"
         "duration_seconds:src?fin(src.duration):null,"
         "position_seconds:src?fin(src.currentTime):null,"
         "is_fullscreen:!!document.fullscreenElement,is_muted:src?!!src.muted:null,"
         "title:String(document.title||'')});"
         "}catch(e){return '';}})()";
}

std::string page_media_script(std::string_view bundle_id) {
  const std::string javascript = base::text::applescript_string_literal(page_media_javascript());
  std::string script(PAGE_MEDIA_SCRIPT_MARKER);
  if (bundle_id == SAFARI_BUNDLE_ID) {
    script += R"(
if application "Safari" is running then
	tell application "Safari"
		try
			return do JavaScript )" +
              javascript + R"( in current tab of front window
		on error
			return ""
		end try
	end tell
end if
return "")";
    return script;
  }
  const std::string browser = base::text::applescript_string_literal(
      k::CHROME_LIKE_BROWSERS.get(bundle_id).value_or("Google Chrome"));
  script += R"(
if application )" +
            browser + R"( is running then
	tell application )" +
            browser + R"(
		try
			return execute active tab of front window javascript )" +
            javascript + R"(
		on error
			return ""
		end try
	end tell
end if
return "")";
  return script;
}

std::string ax_window_title(NativeBridge& bridge, std::string_view app_name,
                            std::optional<long long> pid) {
  native::FocusedWindowTitle* titles = bridge.focused_window_title();
  if (titles == nullptr || app_name.empty()) return "";
  try {
    const auto pool = autorelease_pool(bridge);
    if (!pid) {
      native::FrontmostApplication* workspace = bridge.frontmost_application();
      if (workspace == nullptr) return "";
      const auto named = [&](const RunningApplication& app) {
        return !app.terminated && app.localized_name && *app.localized_name == app_name;
      };
      if (auto front = workspace->frontmost(); front && named(*front)) {
        pid = front->pid;
      } else {
        for (const RunningApplication& app : workspace->running_applications()) {
          if (named(app)) {
            pid = app.pid;
            break;
          }
        }
      }
      if (!pid) return "";
    }
    using Attribute = native::FocusedWindowTitle::WindowAttribute;
    for (Attribute attribute : {Attribute::kFocusedWindow, Attribute::kMainWindow}) {
      const auto read = titles->read_window_title(*pid, attribute);
      if (!read) return "";  // no Accessibility element for the process
      if (read->window_error != 0 || !read->has_window) continue;
      if (read->title_error != 0 || !read->title) continue;
      const std::string title = base::utf8::repair(*read->title);
      const std::string_view stripped = base::text::strip(title);
      if (!stripped.empty()) return std::string(stripped);
    }
  } catch (const std::exception&) {
    // A failing framework call is no title.
  }
  return "";
}

std::string now_iso(const base::Clock& clock) { return base::iso_utc(clock.now_utc()); }

std::optional<Value> filter_page_answer(const Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  enum class Kind { kBool, kCount, kNumberOrNull, kBoolOrNull, kText };
  struct Key {
    const char* name;
    Kind kind;
  };
  static constexpr std::array<Key, 9> kKeys = {{
      {"is_media", Kind::kBool},
      {"is_playing", Kind::kBool},
      {"media_count", Kind::kCount},
      {"playback_rate", Kind::kNumberOrNull},
      {"duration_seconds", Kind::kNumberOrNull},
      {"position_seconds", Kind::kNumberOrNull},
      {"is_fullscreen", Kind::kBool},
      {"is_muted", Kind::kBoolOrNull},
      {"title", Kind::kText},
  }};
  const auto fits = [](const Value& value, Kind kind) {
    switch (kind) {
      case Kind::kBool:
        return value.is_boolean();
      case Kind::kCount:
        return value.is_number_unsigned() ||
               (value.is_number_integer() && value.get<long long>() >= 0);
      case Kind::kNumberOrNull:
        return value.is_null() || value.is_number();
      case Kind::kBoolOrNull:
        return value.is_null() || value.is_boolean();
      case Kind::kText:
        return value.is_string();
    }
    return false;
  };
  Value kept = Value::object();
  for (const auto& [name, value] : answer.items()) {
    for (const Key& key : kKeys) {
      if (name == key.name && fits(value, key.kind)) kept[name] = value;
    }
  }
  if (!kept.contains("is_media")) kept["is_media"] = false;
  return kept;
}

MacOSContextCapture::MacOSContextCapture(NativeBridge& bridge, UrlWatcher& watcher,
                                         OsascriptRunner& osascript, const base::Clock& clock)
    : bridge_(bridge), watcher_(watcher), osascript_(osascript), clock_(clock) {}

std::string MacOSContextCapture::capture_frontmost_window_title(const std::string& app_name) {
  if (app_name.empty()) return "";
  std::optional<long long> pid = watcher_.quartz_frontmost_pid();
  if (pid) {
    // The front window's owner serves only when it is the application asked for.
    bool same_app = false;
    if (native::RunningApplicationByPid* registry = bridge_.running_application_by_pid()) {
      try {
        const auto app = registry->running_application_with_pid(*pid);
        same_app = app && app->localized_name && *app->localized_name == app_name;
      } catch (const std::exception&) {
        same_app = false;
      }
    }
    if (!same_app) pid.reset();
  }
  std::string title = ax_window_title(bridge_, app_name, pid);
  if (!title.empty()) return title;
  return osascript_.run_osascript(window_title_script(app_name),
                                  WINDOW_TITLE_SCRIPT_TIMEOUT_SECONDS);
}

Value MacOSContextCapture::build_context_snapshot(const std::string& bundle_id,
                                                  const std::string& raw_app_name,
                                                  const std::string& url,
                                                  const std::string& given_title,
                                                  const Value& system_state) {
  const std::string title = !given_title.empty() ? base::utf8::repair(given_title)
                                                 : capture_frontmost_window_title(raw_app_name);
  // Every record reads the same domain, clean title and name: worked out once.
  const std::string app_name = base::utf8::repair(raw_app_name);
  const std::string domain = normalize_domain(url);
  const std::string clean_title = parse_browser_title(title);
  Value artifact = artifacts_.resolve(bundle_id, app_name, url, title).to_json();
  Value task = task_record(app_name, domain, clean_title, artifact);
  Value topology = capture_window_topology(app_name);

  Value meeting;
  try {
    meeting = meeting_record(app_name, domain, clean_title, &artifact);
  } catch (const std::exception&) {
    meeting = Value::object();
  }
  Value media;
  try {
    media = media_record(bundle_id, app_name, domain, title);
  } catch (const std::exception&) {
    media = Value::object();
  }

  return Record(10)
      .add("captured_at", now_iso())
      .add("context_version", CONTEXT_VERSION)
      .add("window_title", title)
      .add("artifact", std::move(artifact))
      .add("task_context", std::move(task))
      .add("meeting", std::move(meeting))
      .add("media", std::move(media))
      .add("window_topology", std::move(topology))
      .add("system_state", system_state.is_object() ? system_state : Value::object())
      .add("interaction_intensity",
           Record(2)
               .add("status", "todo")
               .add("reason", "Requires explicit Input Monitoring opt-in on macOS.")
               .take())
      .take();
}

Value MacOSContextCapture::capture_window_topology(std::string_view /*app_name*/) {
  Value record = Record(7)
                     .add("available", false)
                     .add("display_count", 0)
                     .add("total_visible_windows", 0)
                     .add("front_app_window_count", 0)
                     .add("focused_bounds", nullptr)
                     .add("is_fullscreen_like", false)
                     .take();
  native::WindowList* list = bridge_.window_list();
  native::Screens* screens = bridge_.screens();
  if (list == nullptr || screens == nullptr) return record;
  try {
    const auto pool = autorelease_pool(bridge_);
    const std::vector<ScreenFrame> frames = screens->screen_frames();
    record["display_count"] = frames.size();

    std::vector<WindowInfo> kept;
    for (WindowInfo& window : list->on_screen_windows()) {
      if (window.layer.value_or(0) == 0 && window.alpha.value_or(1.0) > 0.0) {
        kept.push_back(std::move(window));
      }
    }
    record["total_visible_windows"] = kept.size();

    const long long owner = kept.empty() ? 0 : kept.front().owner_pid.value_or(0);
    const WindowInfo* focus = kept.empty() ? nullptr : &kept.front();
    if (owner != 0) {
      long long count = 0;
      for (const WindowInfo& window : kept) {
        if (window.owner_pid.value_or(0) == owner) ++count;
      }
      record["front_app_window_count"] = count;
    }
    if (focus != nullptr) {
      const WindowBounds bounds = focus->bounds.value_or(WindowBounds{});
      const long long x = whole(bounds.x);
      const long long y = whole(bounds.y);
      const long long width = whole(bounds.width);
      const long long height = whole(bounds.height);
      record["focused_bounds"] =
          Record(4).add("x", x).add("y", y).add("width", width).add("height", height).take();
      if (!frames.empty()) {
        const double frame_width = std::max(frames.front().width, 1.0);
        const double frame_height = std::max(frames.front().height, 1.0);
        record["is_fullscreen_like"] = static_cast<double>(width) / frame_width > 0.9 &&
                                       static_cast<double>(height) / frame_height > 0.9;
      }
    }
    record["available"] = true;
  } catch (const std::exception& e) {
    record["error"] = e.what();
  }
  return record;
}

Value MacOSContextCapture::capture_meeting_semantics(std::string_view /*bundle_id*/,
                                                     std::string_view app_name,
                                                     std::string_view url, std::string_view title,
                                                     const Value* artifact) {
  return meeting_record(base::utf8::repair(app_name), normalize_domain(url),
                        parse_browser_title(title), artifact);
}

Value MacOSContextCapture::meeting_record(const std::string& app_name, const std::string& domain,
                                          const std::string& clean_title, const Value* artifact) {
  std::string provider;
  if (const auto by_domain = k::MEETING_DOMAINS.get(domain)) {
    provider = std::string(*by_domain);
  } else if (const auto by_app = k::MEETING_APPS.get(app_name)) {
    provider = std::string(*by_app);
  }
  bool is_meeting = !provider.empty();
  if (!is_meeting) {
    static constexpr std::array<std::string_view, 7> kWords = {
        "meeting", "standup", "huddle", "zoom", "meet", "webex", "teams call"};
    const std::string text = base::text::lower(
        std::string(app_name).append(" ").append(clean_title).append(" ").append(domain));
    for (auto word : kWords) {
      if (text_contains(text, word)) {
        is_meeting = true;
        provider = "meeting_like";
        break;
      }
    }
  }
  std::string room_hint;
  if (artifact != nullptr && text_member(*artifact, "type") == "meeting_room") {
    room_hint = text_member(*artifact, "id");
  }
  return Record(6)
      .add("is_meeting", is_meeting)
      .add("provider", std::move(provider))
      .add("kind", domain.empty() ? "app" : "browser")
      .add("title", base::utf8::cut(clean_title, kSummaryCut))
      .add("room_hint", std::move(room_hint))
      .add("allows_multitasking", is_meeting)
      .take();
}

Value MacOSContextCapture::capture_media_state(std::string_view bundle_id,
                                               std::string_view app_name, std::string_view url,
                                               std::string_view title) {
  return media_record(bundle_id, base::utf8::repair(app_name), normalize_domain(url),
                      base::utf8::repair(title));
}

Value MacOSContextCapture::media_record(std::string_view bundle_id, const std::string& app_name,
                                        const std::string& domain, const std::string& title) {
  const bool media_domain = k::MEDIA_DOMAINS.contains(domain);
  const bool media_app = k::MEDIA_APPS.contains(bundle_id);
  Value record = Record(8)
                     .add("is_media", media_domain || media_app)
                     .add("is_playing", false)
                     .add("provider", !domain.empty() ? domain : app_name)
                     .add("playback_rate", nullptr)
                     .add("duration_seconds", nullptr)
                     .add("position_seconds", nullptr)
                     .add("is_fullscreen", false)
                     .add("source", "heuristic")
                     .take();

  if (media_app) {
    if (auto answer = capture_native_media_state(bundle_id)) {
      record.update(*answer);
      record["source"] = "native_app";
      return record;
    }
  }
  if (k::SCRIPTABLE_BROWSERS.contains(bundle_id)) {
    const std::string lowered = base::text::lower(title);
    const bool media_title = text_contains(lowered, "youtube") ||
                             text_contains(lowered, "netflix") ||
                             text_contains(lowered, "spotify") || text_contains(lowered, "twitch");
    if (media_domain || media_title) {
      if (auto answer = capture_browser_media_state(bundle_id)) {
        record.update(*answer);
        record["source"] = "browser_script";
        return record;
      }
    }
  }
  return record;
}

std::optional<Value> MacOSContextCapture::capture_native_media_state(std::string_view bundle_id) {
  std::string_view app_name;
  if (bundle_id == "com.spotify.client") {
    app_name = "Spotify";
  } else if (bundle_id == "com.apple.Music") {
    app_name = "Music";
  } else {
    return std::nullopt;
  }
  Value answer = parse_object_answer(
      osascript_.run_osascript(media_player_script(app_name), MEDIA_PLAYER_SCRIPT_TIMEOUT_SECONDS));
  if (!answer.is_object()) return std::nullopt;
  answer["is_media"] = true;
  return answer;
}

std::optional<Value> MacOSContextCapture::capture_browser_media_state(std::string_view bundle_id) {
  const Value answer = parse_object_answer(
      osascript_.run_osascript(page_media_script(bundle_id), PAGE_MEDIA_SCRIPT_TIMEOUT_SECONDS));
  return filter_page_answer(answer);
}

Value MacOSContextCapture::task_context(std::string_view /*bundle_id*/, std::string_view app_name,
                                        std::string_view url, std::string_view title,
                                        const Value& artifact) {
  return task_record(base::utf8::repair(app_name), normalize_domain(url),
                     parse_browser_title(title), artifact);
}

Value MacOSContextCapture::task_record(const std::string& app_name, const std::string& domain,
                                       const std::string& clean_title, const Value& artifact) {
  const std::string artifact_id = text_member(artifact, "id");

  if (!domain.empty()) {
    Record record(6);
    record.add("kind", "browser_page");
    record.add("summary", !clean_title.empty() ? clean_title : domain);
    record.add("domain", domain);
    record.add("page_title", clean_title);
    record.add("artifact_id", artifact_id);
    return record.take();
  }
  if (auto editor = patterns::editor_title(clean_title)) {
    Record record(6);
    record.add("kind", "editor_workspace");
    record.add("summary", editor->file_name + " in " + editor->workspace);
    record.add("file_name", editor->file_name);
    record.add("workspace_name", editor->workspace);
    record.add("editor", editor->editor);
    record.add("artifact_id", artifact_id);
    return record.take();
  }
  if (is_terminal_application(app_name)) {
    const std::string directory = patterns::terminal_directory(clean_title).value_or("");
    Record record(6);
    record.add("kind", "terminal_context");
    record.add("summary", !directory.empty()     ? directory
                          : !clean_title.empty() ? clean_title
                                                 : app_name);
    record.add("directory", directory);
    record.add("command_hint", base::utf8::cut(clean_title, kSummaryCut));
    record.add("artifact_id", artifact_id);
    return record.take();
  }
  if (k::COMMUNICATION_APPS.contains(app_name)) {
    Record record(6);
    record.add("kind", "communication_context");
    record.add("summary", base::utf8::cut(clean_title, kSummaryCut));
    record.add("channel", patterns::chat_channel(clean_title).value_or(""));
    record.add("artifact_id", artifact_id);
    return record.take();
  }
  Record record(6);
  record.add("kind", "app_context");
  record.add("summary",
             !clean_title.empty() ? base::utf8::cut(clean_title, kSummaryCut) : app_name);
  record.add("artifact_id", artifact_id);
  return record.take();
}

Value MacOSContextCapture::infer_interruption_provenance(const Value& from_context,
                                                         const Value& to_context,
                                                         const Value& recent_system_events) {
  const Value& from = from_context.is_object() ? from_context : empty_object();
  const Value& to = to_context.is_object() ? to_context : empty_object();
  std::string last_event;
  if (recent_system_events.is_array() && !recent_system_events.empty()) {
    last_event = text_member(recent_system_events.back(), "event_type");
  }
  const auto record = [](const char* primary, double confidence, std::vector<std::string> why) {
    Value out = Value::object();
    out["primary"] = primary;
    out["confidence"] = confidence;
    out["reasons"] = std::move(why);
    return out;
  };
  if (last_event == "system_did_wake" || last_event == "screens_did_wake") {
    return record("resume_after_wake", 0.92, {last_event});
  }
  if (last_event == "session_did_become_active") {
    return record("resume_after_unlock", 0.9, {last_event});
  }
  if (truthy_member(object_member(to, "meeting"), "is_meeting")) {
    return record("meeting_join", 0.86, {"target_is_meeting"});
  }
  if (text_member(object_member(to, "artifact"), "category") == "communication") {
    return record("communication_check", 0.74, {"target_is_communication"});
  }
  if (truthy_member(object_member(to, "media"), "is_playing")) {
    return record("media_resume", 0.7, {"target_media_playing"});
  }
  const Value& from_id = member_or_null(object_member(from, "artifact"), "id");
  const Value& to_id = member_or_null(object_member(to, "artifact"), "id");
  if (from_id == to_id &&
      text_member(object_member(to, "task_context"), "kind") == "browser_page") {
    return record("browser_navigation", 0.62, {"same_browser_artifact_family"});
  }
  return record("manual_switch_assumed", 0.45, {});
}

Value MacOSContextCapture::infer_outcome_labels(double duration_seconds, int url_change_count,
                                                int context_change_count,
                                                const std::vector<std::string>& artifact_ids,
                                                const Value& final_context,
                                                const Value& provenance_hints) {
  const Value& final = final_context.is_object() ? final_context : empty_object();
  const Value& artifact = object_member(final, "artifact");
  const auto hint_is = [&](std::initializer_list<std::string_view> kinds) {
    if (!provenance_hints.is_array()) return false;
    for (const Value& hint : provenance_hints) {
      const std::string primary = text_member(hint, "primary");
      for (auto kind : kinds) {
        if (primary == kind) return true;
      }
    }
    return false;
  };
  const bool final_is_meeting = truthy_member(object_member(final, "meeting"), "is_meeting");
  const bool communication_check = hint_is({"communication_check"});

  int focus = 0;
  if (duration_seconds >= 1200) focus += 2;
  if (url_change_count <= 1) focus += 1;
  if (context_change_count <= 2) focus += 1;
  if (!final_is_meeting) focus += 1;
  if (!communication_check) focus += 1;

  int draining = 0;
  if (url_change_count >= 4) draining += 2;
  if (context_change_count >= 5) draining += 1;
  if (hint_is({"communication_check", "resume_after_unlock", "resume_after_wake"})) draining += 1;
  if (truthy_member(object_member(final, "media"), "is_playing")) draining += 1;

  std::string feel = "neutral";
  double feel_confidence = 0.45;
  if (focus >= 5 && draining <= 1) {
    feel = "focused";
    feel_confidence = 0.82;
  } else if (draining >= 3) {
    feel = "draining";
    feel_confidence = 0.74;
  }

  const bool leisure = text_member(artifact, "category") == "entertainment" &&
                       duration_seconds >= 480 && url_change_count <= 2;
  const std::string summary = text_member(object_member(final, "task_context"), "summary");
  const std::string name = text_member(artifact, "name");
  const bool completed =
      patterns::has_completion_word(base::utf8::repair(!summary.empty() ? summary : name));

  Value candidates = Value::array();
  if (!name.empty()) candidates.push_back(name);
  Value ids = Value::array();
  std::vector<std::string> seen;
  for (const std::string& id : artifact_ids) {
    if (ids.size() >= 5) break;
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    ids.push_back(id);
  }

  Value labels = Value::object();
  labels["planned_task_candidates"] = std::move(candidates);
  labels["planned_task_confidence"] = name.empty() ? 0.2 : 0.6;
  labels["task_completed_likely"] = completed;
  labels["task_completed_confidence"] = completed ? 0.78 : 0.16;
  labels["session_feel"] = feel;
  labels["session_feel_confidence"] = feel_confidence;
  labels["intentional_leisure_likely"] = leisure;
  labels["intentional_leisure_confidence"] = leisure ? 0.75 : 0.18;
  labels["artifact_ids"] = std::move(ids);
  return labels;
}

}  // namespace corvane
