#include "shell/src/menu_actions.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "base/utf8.h"
#include "shell/framework/panic.h"
#include "shell/src/app_state.h"
#include "shell/src/build_settings.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/lib.h"
#include "shell/src/menu.h"
#include "shell/src/tray.h"

namespace corvane_lib {
namespace {

const base::log::Logger& menu_actions_logger() {
  static const base::log::Logger l("corvane_lib::tray");
  return l;
}

struct Seams {
  base::ProcessRunner* runner = nullptr;
  std::function<std::string()> host_name;
  base::Sleeper* sleeper = nullptr;
  std::function<void(std::function<void()>)> launch;  // empty: a thread of its own
};

std::mutex g_seams_mu;
Seams g_seams;  // guarded by g_seams_mu; null members mean the real ones

Seams seams() {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  Seams s = g_seams;
  if (s.runner == nullptr) s.runner = &base::system_process_runner();
  if (!s.host_name) s.host_name = system_host_name;
  if (s.sleeper == nullptr) s.sleeper = &base::uninterruptible_sleeper();
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Threads of run_off_loop still running; each holds one slot.
std::atomic<int> g_openers_running{0};

void open_page(std::string_view what, std::string_view path_and_query) {
  const std::string url = page_url(get_server_url(), path_and_query);
  menu_actions_logger().info("Opening " + std::string(what) + ": " + url);
  run_off_loop(url, [url] { open_url(url); });
}

void open_sign_in_here() {
  const Seams s = seams();
  std::string hardware_uuid;
  base::RunOptions options;
  options.argv = {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
  options.timeout_seconds = 0;
  options.capture_stderr = false;
  try {
    const base::RunResult result = s.runner->run(options);
    if (result.outcome != base::RunResult::Outcome::kSpawnFailed) {
      hardware_uuid = hardware_uuid_from_ioreg(result.out);
    }
  } catch (...) {
    // Without ioreg the sign-in goes on with an empty hardware UUID.
  }
  const std::string query = sign_in_query(hardware_uuid, s.host_name());
  const std::string url = page_url(get_server_url(), "/connect-device?" + query);
  menu_actions_logger().info("Opening sign in: " + url);
  open_url(url);
}

void send_to_monitor(const fw::AppHandle& app, const std::string& type) {
  app.state<std::shared_ptr<CompanionBridgeTrait>>()->send(type);
}

// What a monitor writes when it is told to stop; a failed write is ignored, as it is there.
void write_paused_flag() {
  try {
    base::write_file_atomic(base::paths::data_file("paused"), "1");
  } catch (const std::exception&) {
  }
}

}  // namespace

// ---- URLs ----
bool is_absolute_http_url(std::string_view url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  }
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!ascii_iequal(scheme, "http") && !ascii_iequal(scheme, "https")) return false;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const std::size_t c = host.find(':'); c != std::string_view::npos) {
    port = host.substr(c);
    host = host.substr(0, c);
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    for (const char d : port.substr(1)) {
      if (d < '0' || d > '9') return false;
    }
  }
  return true;
}

std::string page_url(std::string_view base, std::string_view path_and_query) {
  std::string url = std::string(base) + std::string(path_and_query);
  if (is_absolute_http_url(url)) return url;
  std::string fallback =
      std::string(build_settings::kWebServiceOrigin) + std::string(path_and_query);
  // Quoted: the refused text comes from a file and may hold line breaks.
  menu_actions_logger().warning("Page URL " + base::json::quote(url) +
                                " is not an absolute http(s) URL; opening " + fallback +
                                " instead");
  return fallback;
}

void open_url(const std::string& url) {
  // Nothing that could read as an option reaches the opener.
  if (url.empty() || url.front() == '-') return;
  base::RunOptions options;
  options.argv = {kUrlOpener, url};
  options.timeout_seconds = 0;  // waited for, as long as it takes
  options.capture_stderr = false;
  options.max_output_bytes = 4096;
  try {
    (void)seams().runner->run(options);
  } catch (...) {
    // A page that cannot be opened fails silently (a stop request included).
  }
}

void run_off_loop(const std::string& what, std::function<void()> work) {
  if (auto launch = seams().launch) {
    launch(std::move(work));
    return;
  }
  if (g_openers_running.fetch_add(1) >= kMaxOpenersRunning) {
    g_openers_running.fetch_sub(1);
    menu_actions_logger().warning("Too many URL openers still running (" +
                                  std::to_string(kMaxOpenersRunning) + "); not opening " + what);
    return;
  }
  try {
    base::spawn_thread("url-opener", [work = std::move(work)] {
      struct Slot {
        ~Slot() { g_openers_running.fetch_sub(1); }
      } slot;
      work();
    }).detach();
  } catch (const std::system_error& e) {
    g_openers_running.fetch_sub(1);
    menu_actions_logger().warning("No thread for the URL opener (" + std::string(e.what()) +
                                  "); not opening " + what);
  }
}

// ---- pause and resume ----
void toggle_monitoring(const fw::AppHandle& app) {
  // While the user's pause holds the item resumes, whatever a monitor that was told to stop
  // reported since (a monitor that was starting as the pause came says it monitors, then stops).
  const bool pause_held = monitor_pause_held();
  bool pausing = false;
  {
    auto state = app.state<SharedAppState>()->lock();
    pausing = state->is_monitoring && !pause_held;
    state->is_monitoring = !pausing;
    menu_actions_logger().info(std::string("Monitoring ") + (pausing ? "paused" : "started"));
  }
  if (pausing) {
    // Held before the monitor hears of it, so that its supervisor, seeing it end, waits.
    hold_monitor_pause();
    const auto bridge = app.state<std::shared_ptr<CompanionBridgeTrait>>();
    // No monitor to write `paused` (one waits out its restart delay, or is just starting): the
    // sync companion would report the pause to nobody. The next monitor's loop start removes it.
    if (!bridge->send_to_running("stop_monitoring")) write_paused_flag();
  } else if (!release_monitor_pause()) {
    // A monitor still runs (or is about to end): tell it. Otherwise its supervisor starts one,
    // which records from its start.
    send_to_monitor(app, "start_monitoring");
  }
  update_tray(app);
}

// ---- sign-in ----
std::string hardware_uuid_from_ioreg(std::string_view output) {
  const std::string text = base::utf8::repair(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
      const std::size_t quote = line.find('"', start);
      pieces.push_back(line.substr(start, quote == std::string_view::npos ? quote : quote - start));
      if (quote == std::string_view::npos) break;
      start = quote + 1;
    }
    if (pieces.size() >= 4) return std::string(pieces[3]);
  }
  return {};
}

std::string sign_in_query(const std::string& hardware_uuid, const std::string& host_name) {
  return base::text::form_urlencoded({{"hw", hardware_uuid}, {"name", host_name}});
}

std::string system_host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return base::utf8::repair(std::string_view(buffer));
}

void open_sign_in() { run_off_loop("the sign-in page", open_sign_in_here); }

// ---- quit ----
void confirm_quit(fw::AppHandle app) {
  bool yes = false;
  try {
    yes = app.message_dialog(kQuitTitle, kQuitMessage);
  } catch (const fw::Error&) {
    yes = false;
  }
  if (!yes) return;
  menu_actions_logger().info("Quitting corvane");
  send_to_monitor(app, "stop_monitoring");
  shutdown_children();
  seams().sleeper->sleep_for(1.0);
  menu_actions_logger().info("Cleanup complete, exiting");
  QUIT_REQUESTED.store(true);
  app.exit(0);
}

// ---- dispatch ----
void on_tray_menu_event(const fw::AppHandle& app, const std::string& id) {
  handle_menu_event(app, id);
}

void handle_menu_event(const fw::AppHandle& app, const std::string& id) {
  if (id == menu_id::kQuit) {
    try {
      base::spawn_thread("", [app] { confirm_quit(app); }).detach();
    } catch (const std::system_error&) {
      fw::panic("failed to spawn thread");
    }
  } else if (id == menu_id::kSignIn) {
    open_sign_in();
  } else if (id == menu_id::kDevices) {
    open_page("devices", "/devices");
  } else if (id == menu_id::kSettings) {
    open_page("settings", "/settings");
  } else if (id == menu_id::kDashboard) {
    open_page("autopsy", "/autopsy");
  } else if (id == menu_id::kFixBrowserExtension) {
    open_page("browser extension help", "/help/extension");
  } else if (id == menu_id::kInstallUpdate) {
    menu_actions_logger().info("User requested update install");
    app.spawn_task([app] { run_update_install_task(app); });
  } else if (id == menu_id::kToggleMonitoring) {
    toggle_monitoring(app);
  } else if (id == menu_id::kGrantAccessibility) {
    // tccutil and the opener are waited for: not on the loop thread.
    run_off_loop("Accessibility settings", [app] { run_accessibility_grant_flow(app); });
  }
}

#ifdef CORVANE_TEST_HOOKS
MenuActionSeams set_menu_action_seams(MenuActionSeams next) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  MenuActionSeams previous{g_seams.runner, g_seams.host_name, g_seams.sleeper, g_seams.launch};
  g_seams = Seams{next.runner, std::move(next.host_name), next.sleeper, std::move(next.launch)};
  return previous;
}
#endif

}  // namespace corvane_lib
