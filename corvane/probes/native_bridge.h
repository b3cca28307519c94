// native_bridge.h
//
// NativeBridge: the monitor's one door to the desktop system's frameworks (application registry,
// window server, screens, Accessibility, input idle time, workspace notifications with a run
// loop, autorelease pools). Each capability is optional: its accessor gives an interface, or
// null when this machine's bridge does not offer it, and callers take their no-bridge path then.
// Which capabilities exist is decided at run time from the object, never at compile time.
// All decisions stay in portable code; a capability is a thin translation of the framework call
// it names, so that a desktop implementation has nothing to decide.
//
// Failure: a capability's call may throw a std::exception when the framework call fails; the
// caller decides what that means (most probes fall back or give nothing). Absent values (a
// missing dictionary key, a nil property) are std::nullopt, never an empty text.
// Thread safety: the bridge object and its capabilities may be used from several threads;
// run-loop calls act on the calling thread's run loop, autorelease pools on the calling
// thread's pool stack.
//
// Everything here is inline on purpose: test fakes implement the interfaces without linking the
// monitor's library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One running application as the application registry describes it.
struct RunningApplication {
  long long pid = 0;
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> localized_name;
  bool terminated = false;
};

// A window's frame in the window list; each key may be missing from the list's record.
struct WindowBounds {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
};

// One entry of the on-screen window list.
struct WindowInfo {
  std::optional<long long> layer;         // the window's layer; 0 is the normal layer
  std::optional<std::string> owner_name;  // the owning process's name
  std::optional<long long> owner_pid;     // the owning process's id
  std::optional<double> alpha;            // opacity, 0 to 1
  std::optional<WindowBounds> bounds;
};

// A screen's frame in points.
struct ScreenFrame {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// Something the bridge made that must be undone when it goes (a notification registration, a
// run-loop timer). Destroying it undoes it; it must be destroyed on the thread that made it.
class NativeResource {
 public:
  virtual ~NativeResource() = default;
};

namespace native {

// The shared workspace's view of running applications.
class FrontmostApplication {
 public:
  virtual ~FrontmostApplication() = default;
  // The application the workspace records as frontmost, or none.
  virtual std::optional<RunningApplication> frontmost() = 0;
  // Every running application in the workspace's order.
  virtual std::vector<RunningApplication> running_applications() = 0;
};

// The running application of a process id.
class RunningApplicationByPid {
 public:
  virtual ~RunningApplicationByPid() = default;
  virtual std::optional<RunningApplication> running_application_with_pid(long long pid) = 0;
};

// The window server's list of on-screen windows, front to back, desktop elements excluded.
class WindowList {
 public:
  virtual ~WindowList() = default;
  virtual std::vector<WindowInfo> on_screen_windows() = 0;
};

// The attached screens; the first is the main one.
class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<ScreenFrame> screen_frames() = 0;
};

// Window titles through the Accessibility API, in process (no child, no Automation permission).
class FocusedWindowTitle {
 public:
  enum class WindowAttribute { kFocusedWindow, kMainWindow };
  // One attribute request on an application's Accessibility element and, when it gave a
  // window, the title request on that window. Error codes are the API's (0 is success).
  struct TitleRead {
    int window_error = 0;
    bool has_window = false;
    int title_error = 0;
    std::optional<std::string> title;  // when the title request gave text
  };
  virtual ~FocusedWindowTitle() = default;
  // None when no Accessibility element can be made for `pid`.
  virtual std::optional<TitleRead> read_window_title(long long pid, WindowAttribute attribute) = 0;
};

// Seconds since the last keyboard or mouse input of any kind, in the HID system state.
class InputIdle {
 public:
  virtual ~InputIdle() = default;
  virtual double seconds_since_last_input() = 0;
};

// The shared workspace's notification centre and the calling thread's run loop, which delivers
// the notifications.
class WorkspaceNotifications {
 public:
  // Called on the thread that runs the run loop, with the notification's name and the keys of
  // its user-info dictionary (empty when it has none) as text.
  using Handler =
      std::function<void(const std::string& name, const std::vector<std::string>& user_info_keys)>;
  virtual ~WorkspaceNotifications() = default;
  // Makes a receiver holding `handler` and registers it for each of `names`, from any sender.
  // Destroying the result removes the receiver from the centre.
  virtual std::unique_ptr<NativeResource> subscribe(const std::vector<std::string>& names,
                                                    Handler handler) = 0;
  // Adds a repeating timer that does nothing to the calling thread's run loop in the default
  // mode, so that a run of the loop waits for input instead of returning at once. Destroying
  // the result invalidates the timer.
  virtual std::unique_ptr<NativeResource> add_idle_timer(double interval_seconds) = 0;
  // Runs the calling thread's run loop in the default mode until `seconds` from now; the
  // notifications posted meanwhile reach their receivers.
  virtual void run_loop_for(double seconds) = 0;
};

// The calling thread's autorelease pools.
class AutoreleasePools {
 public:
  using Token = std::uintptr_t;
  virtual ~AutoreleasePools() = default;
  virtual Token push_pool() = 0;
  // Drains the pool `push_pool` gave; pools are popped in the reverse order of their pushes.
  virtual void pop_pool(Token token) noexcept = 0;
};

}  // namespace native

class NativeBridge {
 public:
  virtual ~NativeBridge() = default;

  virtual native::FrontmostApplication* frontmost_application() { return nullptr; }
  virtual native::RunningApplicationByPid* running_application_by_pid() { return nullptr; }
  virtual native::WindowList* window_list() { return nullptr; }
  virtual native::Screens* screens() { return nullptr; }
  virtual native::FocusedWindowTitle* focused_window_title() { return nullptr; }
  virtual native::InputIdle* input_idle() { return nullptr; }
  virtual native::WorkspaceNotifications* workspace_notifications() { return nullptr; }
  virtual native::AutoreleasePools* autorelease_pools() { return nullptr; }
};

// Whether `bridge` offers at least one capability: the desktop parts that need a bridge (the
// context capture, the workspace observer) are built only then.
inline bool offers_any_capability(NativeBridge& bridge) {
  return bridge.frontmost_application() != nullptr ||
         bridge.running_application_by_pid() != nullptr || bridge.window_list() != nullptr ||
         bridge.screens() != nullptr || bridge.focused_window_title() != nullptr ||
         bridge.input_idle() != nullptr || bridge.workspace_notifications() != nullptr ||
         bridge.autorelease_pools() != nullptr;
}

// The bridge of the machine the program runs on. Here it offers no capability at all, so the
// monitor runs its no-bridge paths (System Events through osascript, ioreg for idle time, no
// context capture, no observer).
std::unique_ptr<NativeBridge> make_native_bridge();

}  // namespace corvane
