// tray.h
//
// The status item "main" and the state behind it: setup_tray (the item with its 36x36 template
// icon, tooltip "corvane", menu and menu-event callback, the first Accessibility probe, the tray
// timer thread), update_tray (a new menu and the title), tray_title, the one-second tray timer
// (title every pass with the blinking pause marker, the age of the last sync every 10th pass,
// the Accessibility probe with it, a menu rebuild every 30th), and the two readers of
// config.json. Log target corvane_lib::tray.
// Thread safety: update_tray and the timer may run on any thread at once; each takes the AppState
// lock only to copy fields and never holds it across a menu build, a file read or a status-item
// call (those go to the loop thread through the framework, inline when already there).
// Failure: status-item failures (no item, the exit under way, an injected fault) are ignored;
// unreadable files give the absent or default value. A poisoned AppState lock ends the calling
// thread by the fatal-error path.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/time.h"
#include "shell/framework/app.h"
#include "shell/src/app_state.h"

namespace corvane_lib {

inline constexpr const char* kTrayId = "main";

// A 36x36 RGBA template image, black on transparent: the system tints it to the menu bar's colour.
fw::Icon tray_icon();

// Needs AppState managed (the builder registers it with its initial values, so the monitor's
// messages and every thread can fetch it from the first moment on).
fw::SetupResult setup_tray(fw::App& app);
void update_tray(const fw::AppHandle& app);

// A float cut toward zero into an unsigned whole number that never overflows: NaN, negatives and
// zero give 0, values at or above the type's maximum give the maximum.
template <class T>
T saturating_whole(double value) {
  static_assert(std::is_unsigned_v<T>);
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(value);
}

// " · NAME Mm" or " · NAME Hh" (60 minutes and more); empty without an active, named countdown.
std::string rule_part(const AppState& state);
// The caller holds the lock: "⚠" when Accessibility is known denied; "⬆" and the rule part with
// an update waiting; else the rule part without its leading " · ".
std::string tray_title(const AppState& state);
// What the title shows in front of the rule part while monitoring is paused: "||" for two passes,
// two blanks for the next two.
std::string paused_marker(std::uint64_t counter);

// A finite decimal number ("1700000000.25", "-3", ".5", "1e9"); hex, "nan", "inf" and anything
// with other characters give nullopt.
std::optional<double> parse_decimal(std::string_view text);
// Whole seconds since the time in `last_sync` (~/.corvane/last_sync), 0 for a time in the
// future; nullopt without a home, a readable file holding a finite decimal number, or with a
// clock before the epoch.
std::optional<std::uint64_t> last_sync_age(const base::Clock& clock);

// The data-directory file `name` parsed strictly as JSON: nullopt without a home, when it cannot
// be read, is not UTF-8, starts with a byte-order mark or is not exactly one JSON value.
std::optional<base::json::Value> read_data_json(std::string_view name);

// config.json holds an object whose api_key is a non-empty string.
bool has_config();
// server_url of config.json with every trailing "/" removed (may be empty); else the build's web
// service origin.
std::string get_server_url();

// The tray timer: tick(counter) is one pass after its one-second sleep.
class TrayTimer final {
 public:
  TrayTimer(fw::AppHandle app, SharedAppState state, const base::Clock& clock,
            base::Sleeper& sleeper);
  void tick(std::uint64_t counter);
  // Sleeps one second and ticks, counting from 1, for the life of the process.
  [[noreturn]] void run();

 private:
  fw::AppHandle app_;
  SharedAppState state_;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
};

// The tray timer thread's body, on the real clock.
[[noreturn]] void timer_tick_loop(const fw::AppHandle& app);

#ifdef CORVANE_TEST_HOOKS
struct TrayTimerSeams {
  const base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
};
// Replaces the clock and sleeper of timers started afterwards (null members keep the real ones);
// returns the previous seams.
TrayTimerSeams set_tray_timer_seams(TrayTimerSeams seams);
#endif

}  // namespace corvane_lib
