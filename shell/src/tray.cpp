/*
 * Builds and refreshes the menu-bar status item. setup_tray creates the item from tray_icon, the
 * menu and the event callback, then starts a detached thread that runs TrayTimer on a clock and
 * sleeper that a test may swap. Each timer tick rewrites the title from AppState. Every tenth tick
 * also reads the last_sync file and reprobes Accessibility, and every thirtieth tick also rebuilds
 * the menu through update_tray. Titles are computed under the AppState lock and applied after it
 * is released, so status-item calls never run with the lock held. The config.json readers and
 * parse_decimal turn an unreadable or malformed file into an absent or default value.
 */
#include "shell/src/tray.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "base/utf8.h"
#include "shell/framework/panic.h"
#include "shell/src/build_settings.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/lib.h"
#include "shell/src/menu.h"
#include "shell/src/menu_actions.h"

namespace corvane_lib {
namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe for
// the timer thread and the loop thread alike.
const base::log::Logger& tray_logger() {
  static const base::log::Logger l("corvane_lib::tray");
  return l;
}

constexpr const char* kRuleSeparator = " \u00B7 ";

// Serialises a test's replacement of the seams against timers being started on other threads.
std::mutex g_timer_seams_mu;
const base::Clock* g_timer_clock = nullptr;  // guarded by g_timer_seams_mu; null: the real one
base::Sleeper* g_timer_sleeper = nullptr;    // guarded by g_timer_seams_mu; null: the real one

// The clock and sleeper of a new tray timer: the real ones unless a test replaced them.
std::pair<const base::Clock*, base::Sleeper*> timer_seams() {
  std::lock_guard<std::mutex> lock(g_timer_seams_mu);
  return {g_timer_clock != nullptr ? g_timer_clock : &base::system_clock(),
          g_timer_sleeper != nullptr ? g_timer_sleeper : &base::uninterruptible_sleeper()};
}

// Only fw::Error is caught, so a missing item or a failing status-item call leaves the old title
// and does not propagate into the timer loop.
void set_main_title(const fw::AppHandle& app, const std::string& title) {
  try {
    if (auto item = app.status_item_by_id(kTrayId)) item->set_title(title);
  } catch (const fw::Error&) {
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each of the 36x36 pixels appends four bytes in row-major order, 5184 bytes in all.
fw::Icon tray_icon() {
  constexpr int kSide = 36;
  fw::Icon icon{kSide, kSide, {}};
  icon.rgba.reserve(kSide * kSide * 4);
  // A ring around a dot: a focus target. Only the alpha channel counts in a template image.
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const int dx = 2 * x + 1 - kSide, dy = 2 * y + 1 - kSide;  // doubled, centred offsets
      const int d2 = dx * dx + dy * dy;
      // Doubling keeps the pixel centre an integer, so d2 is four times the squared distance: the
      // ring covers radii 12 to 16 pixels and the dot radius 6. For the corner pixel x=y=0,
      // dx=dy=-35 and d2=2450, which is outside both.
      const bool ring = d2 <= 32 * 32 && d2 >= 24 * 24;
      const bool dot = d2 <= 12 * 12;
      icon.rgba.insert(icon.rgba.end(),
                       {0, 0, 0, static_cast<std::uint8_t>(ring || dot ? 255 : 0)});
    }
  }
  return icon;
}

// ---- title ----
std::string rule_part(const AppState& state) {
  // With no countdown or an empty name, the part is empty and tray_title then yields an empty
  // title.
  if (!state.rule_timer_active || state.active_rule_name.empty()) return {};
  // The value is cut toward zero with saturation, so 12.7 shows 12m, and a negative value or NaN
  // shows 0m.
  const auto minutes = saturating_whole<std::uint64_t>(state.active_rule_remaining_minutes);
  std::string part = kRuleSeparator + state.active_rule_name + " ";
  // From 60 minutes on, whole hours are shown, truncated: 119 minutes gives 1h and 120 gives 2h.
  if (minutes >= 60) {
    part += std::to_string(minutes / 60) + "h";
  } else {
    part += std::to_string(minutes) + "m";
  }
  return part;
}

std::string tray_title(const AppState& state) {
  // A known denial overrides every other field. An unknown (nullopt) answer falls through to the
  // normal title.
  if (state.accessibility_granted.has_value() && !*state.accessibility_granted) return "\u26A0";
  const std::string part = rule_part(state);
  // The separator is kept here so the arrow and the rule name stay apart, as in "⬆ · YouTube 12m".
  if (state.pending_update) return "\u2B06" + part;
  // The leading separator is dropped by its byte length, which is four, because the middle dot
  // takes two UTF-8 bytes.
  return part.empty() ? part : part.substr(std::string_view(kRuleSeparator).size());
}

// Bit 1 of the counter flips every two ticks: counters 1, 4, 5, 8 and 9 show "||", while 2, 3, 6
// and 7 show blanks, which makes the marker blink.
std::string paused_marker(std::uint64_t counter) { return (counter & 2) == 0 ? "||" : "  "; }

// ---- last_sync ----
std::optional<double> parse_decimal(std::string_view text) {
  // The whole text is first checked against the shape sign, digits, optional fraction, optional
  // exponent. from_chars alone would stop at a valid prefix, would accept "inf" and "nan", and
  // would refuse a leading '+'.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Parsing starts after the sign because from_chars accepts no '+'. The sign is reapplied at the
  // end.
  const std::size_t number_start = i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // At least one digit is needed across the integer and fraction parts, so "." and "-" fail while
  // ".5" and "5." pass.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // Anything left over, such as the space in "17000 00000" or the 'x' of "0x1p4", fails the whole
  // parse.
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  const char* begin = text.data() + number_start;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // Out of range leaves `value` untouched; strtod tells overflow (not a time) from underflow (as
  // good as zero).
  if (ec == std::errc::result_out_of_range) {
    // For "1e400" strtod gives infinity, which is rejected. For "1e-400" it gives a magnitude
    // below 1, which is read as zero.
    const double magnitude = std::strtod(std::string(begin, end).c_str(), nullptr);
    if (std::fabs(magnitude) >= 1.0) return std::nullopt;
    return 0.0;
  }
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  // text[0] is the sign character whenever one was scanned, so "-5" becomes -5.0.
  return text[0] == '-' ? -value : value;
}

// The file holds Unix seconds. A missing home, a read error, invalid UTF-8 or a malformed number
// all give nullopt.
std::optional<std::uint64_t> last_sync_age(const base::Clock& clock) {
  const auto home = base::paths::home_dir();
  if (!home) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = base::read_file(*home / base::paths::kDataDirName / "last_sync");
  } catch (const base::FileError&) {
    return std::nullopt;
  }
  if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
  // Whitespace around the number, such as a trailing newline, is stripped before the strict parse.
  const std::optional<double> synced = parse_decimal(base::text::strip(*text));
  if (!synced) return std::nullopt;
  const base::UnixMicros now = clock.now_utc();
  if (now < 0) return std::nullopt;
  // A time in the future gives a negative age, which saturating_whole turns into 0. With now at
  // 1700000000.5 and a file holding 1699999990.75, the age of 9.75 becomes 9.
  const double age = base::to_seconds(now) - *synced;
  return saturating_whole<std::uint64_t>(age);
}

// ---- config.json ----
std::optional<base::json::Value> read_data_json(std::string_view name) {
  const auto home = base::paths::home_dir();
  if (!home) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = base::read_file(*home / base::paths::kDataDirName / name);
  } catch (const base::FileError&) {
    return std::nullopt;
  }
  if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
  // The parser would skip a byte-order mark; the companions' reader does not, and the files they
  // share must mean the same to both.
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  return base::json::parse(*text);
}

bool has_config() {
  const auto config = read_data_json("config.json");
  if (!config || !config->is_object()) return false;
  const auto it = config->find("api_key");
  // Only the emptiness check applies, with no trimming, so an api_key of " " counts as configured.
  return it != config->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string get_server_url() {
  const auto config = read_data_json("config.json");
  // A server_url string wins even when it is empty or all slashes, giving an empty URL. Only a
  // missing, non-string or unreadable value falls back to the build origin.
  if (config && config->is_object()) {
    const auto it = config->find("server_url");
    if (it != config->end() && it->is_string()) {
      std::string url = it->get<std::string>();
      while (!url.empty() && url.back() == '/') url.pop_back();
      return url;
    }
  }
  return std::string(build_settings::kWebServiceOrigin);
}

// ---- the status item ----
fw::SetupResult setup_tray(fw::App& app) {
  const fw::AppHandle handle = app.handle();
  // AppState is managed from the build on, with its initial values, so the monitor's first
  // messages and every thread find it; fetching it here proves that before anything needs it.
  (void)handle.state<SharedAppState>();
  try {
    fw::StatusItemSpec spec;
    spec.id = kTrayId;
    spec.icon = tray_icon();
    spec.icon_as_template = true;
    spec.tooltip = "corvane";
    spec.menu = build_tray_menu(handle);
    spec.on_menu_event = on_tray_menu_event;
    const fw::StatusItem item = handle.create_status_item(std::move(spec));
    try {
      item.set_visible(true);
    } catch (const fw::Error&) {
    }
  } catch (const fw::Error& e) {
    // The message becomes the setup error, for example "menu failed" when the menu build throws.
    // Because creation never ran, no item exists afterwards.
    return std::string(e.what());
  }
  refresh_accessibility(handle);
  try {
    // The seams are taken here, not on the new thread, so a test's seams are the ones it set.
    const std::pair<const base::Clock*, base::Sleeper*> seams = timer_seams();
    // The thread is detached and never returns. It captures the handle and the seam pointers by
    // value, so it does not depend on this stack frame.
    base::spawn_thread("", [handle, seams] {
      TrayTimer(handle, handle.state<SharedAppState>(), *seams.first, *seams.second).run();
    }).detach();
  } catch (const std::system_error&) {
    // Failing to spawn the timer thread goes to the fatal-error path rather than returning a setup
    // error.
    fw::panic("failed to spawn thread");
  }
  tray_logger().info("System tray initialized");
  // nullopt reports a successful setup.
  return std::nullopt;
}

void update_tray(const fw::AppHandle& app) {
  std::optional<fw::Menu> menu;
  try {
    menu = build_tray_menu(app);
  } catch (const fw::Error&) {
    // The old menu stays.
  }
  if (menu) {
    try {
      if (auto item = app.status_item_by_id(kTrayId)) item->set_menu(std::move(*menu));
    } catch (const fw::Error&) {
    }
  }
  // The title is computed inside the lock scope and applied after it ends, so the status-item
  // call, which may wait for the loop thread, never runs with AppState locked.
  std::string title;
  {
    auto state = app.state<SharedAppState>()->lock();
    title = tray_title(*state);
  }
  set_main_title(app, title);
}

// ---- the timer ----
TrayTimer::TrayTimer(fw::AppHandle app, SharedAppState state, const base::Clock& clock,
                     base::Sleeper& sleeper)
    : app_(std::move(app)), state_(std::move(state)), clock_(clock), sleeper_(sleeper) {}

void TrayTimer::tick(std::uint64_t counter) {
  // On counters 10, 20, 30 and so on, the sync age and Accessibility are refreshed. Only multiples
  // of 30 also rebuild the menu, after the new age is stored, so the rebuilt menu sees it.
  if (counter % 10 == 0) {
    const std::optional<std::uint64_t> age = last_sync_age(clock_);
    // The age is stored even when it is nullopt, so a file that becomes unparseable clears the
    // previous age.
    state_->lock()->last_sync_age_secs = age;
    refresh_accessibility(app_);
    if (counter % 30 == 0) update_tray(app_);
  }
  // The user's pause shows as one whatever a monitor that was told to stop still reports.
  const bool pause_held = monitor_pause_held();
  std::string title;
  {
    auto state = state_->lock();
    const bool denied = state->accessibility_granted.has_value() && !*state->accessibility_granted;
    const bool monitoring = state->is_monitoring && !pause_held;
    // While paused, the blinking marker replaces the update arrow in front of the rule part: a
    // 12.4-minute rule gives "|| · YouTube 12m". A denial still shows the warning.
    title = monitoring || denied ? tray_title(*state) : paused_marker(counter) + rule_part(*state);
  }
  set_main_title(app_, title);
}

void TrayTimer::run() {
  // Counting from 1, with the sleep before each tick, makes the sync refresh first run at the
  // tenth second and the menu rebuild at the thirtieth.
  for (std::uint64_t counter = 1;; ++counter) {
    sleeper_.sleep_for(1.0);
    tick(counter);
  }
}

// Runs the same loop as setup's thread, but on the calling thread, with the seams read at the
// moment of the call.
void timer_tick_loop(const fw::AppHandle& app) {
  const std::pair<const base::Clock*, base::Sleeper*> seams = timer_seams();
  TrayTimer(app, app.state<SharedAppState>(), *seams.first, *seams.second).run();
}

#ifdef CORVANE_TEST_HOOKS
// Both pointers are swapped under the mutex and the old pair is returned so a test can restore it.
// Timers already running keep the seams they were built with.
TrayTimerSeams set_tray_timer_seams(TrayTimerSeams seams) {
  std::lock_guard<std::mutex> lock(g_timer_seams_mu);
  TrayTimerSeams previous{g_timer_clock, g_timer_sleeper};
  g_timer_clock = seams.clock;
  g_timer_sleeper = seams.sleeper;
  return previous;
}
#endif

}  // namespace corvane_lib
