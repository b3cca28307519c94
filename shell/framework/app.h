// app.h
//
// The desktop framework layer: Builder (plug-ins initialised in registration order, managed
// state by type, the command dispatcher, the setup callback, build with a Context), App and its
// copyable AppHandle (state, exit, restart, work on the loop thread, named events, tasks), the
// status item and menus, web-view windows with the page bridge, notifications, deep links, the
// message dialog. The core keeps the application's side of all of it and asks the one backend
// the build was configured with (backend.h; here the headless one) to show it; it writes no file
// of its own. The application's names (product name, identifier, directories) come from its
// Context.
//
// Threads: the thread that builds the app owns the event loop ("main"). Setup runs once on it,
// before Ready. run_on_main_sync runs inline on the loop thread and otherwise waits for the loop;
// work that other threads, deep links, second launches and control commands bring before setup
// returned waits until then; once the exit began such work fails instead of waiting.
// Exit: an ExitRequested whose callback prevents it changes nothing; a restart ignores the
// prevention, runs Exit and re-executes the program file resolved at start with the same
// arguments and environment. An exit ends through base::exit_process with the requested code.
// Failure: operations of the backend throw fw::Error (the desktop failed them, an unknown window,
// the exit under way).
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/json.h"
#include "shell/framework/context.h"

namespace fw {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class App;
class AppHandle;
class Backend;
class Core;

// ---- run events ----
namespace run_event {
struct Ready {};
class ExitRequested {
 public:
  ExitRequested(std::optional<int> code, bool restart) : code(code), restart(restart) {}
  std::optional<int> code;  // none when the last window closed
  bool restart = false;     // a restart: prevent_exit() is not honoured
  void prevent_exit() { prevented_ = true; }
  bool prevent_requested() const { return prevented_; }

 private:
  bool prevented_ = false;
};
struct Exit {
  int code = 0;
};
struct WindowDestroyed {
  std::string label;
};
struct MenuEvent {
  std::string id;
};
}  // namespace run_event
using RunEvent = std::variant<run_event::Ready, run_event::ExitRequested, run_event::Exit,
                              run_event::WindowDestroyed, run_event::MenuEvent>;
using RunCallback = std::function<void(const AppHandle&, RunEvent&)>;

// ---- menus and the status item ----
struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;

  static MenuItem item(std::string id, std::string label, bool enabled = true) {
    return MenuItem{std::move(id), std::move(label), enabled, false};
  }
  static MenuItem separator_item() { return MenuItem{"", "", true, true}; }
};
struct Menu {
  std::vector<MenuItem> items;
};

using MenuEventHandler = std::function<void(const AppHandle&, const std::string& id)>;

struct StatusItemSpec {
  std::string id;
  Icon icon;
  bool icon_as_template = false;
  std::string tooltip;
  Menu menu;
  MenuEventHandler on_menu_event;
};

// Each call runs on the loop thread while its caller waits; a set_title to the title the item
// already shows returns at once and changes, journals and writes nothing.
class StatusItem {
 public:
  const std::string& id() const { return id_; }
  void set_visible(bool visible) const;
  void set_title(std::optional<std::string> title) const;
  void set_tooltip(std::string tooltip) const;
  void set_menu(Menu menu) const;

 private:
  friend class Core;
  friend class AppHandle;
  StatusItem(std::shared_ptr<Core> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}
  std::shared_ptr<Core> core_;
  std::string id_;
};

// ---- windows and the page bridge ----
// The title bar: the system's own; transparent (the window's background shows through it and
// the page starts below it); or an overlay (transparent, with the page drawn under it).
enum class TitleBarStyle { kVisible, kTransparent, kOverlay };

struct WindowSpec {
  std::string label;
  std::string page;  // an asset key such as "/onboarding.html"
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  bool resizable = true;
  bool centered = false;  // false: where the system places a new window
  bool focused = true;    // the window and its web view take focus when shown
  TitleBarStyle title_bar = TitleBarStyle::kVisible;
  bool title_hidden = false;  // the title text is not drawn in the title bar
};

class Window {
 public:
  const std::string& label() const { return label_; }
  void close() const;

 private:
  friend class Core;
  friend class AppHandle;
  Window(std::shared_ptr<Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<Core> core_;
  std::string label_;
};

struct Invocation {
  std::string window;
  std::string origin;
  std::string command;
  base::json::Value args = base::json::Value::object();
};

// What a page gets back: a value, or an error text.
struct InvokeOutcome {
  bool allowed = false;  // passed the window, origin and policy checks
  bool ok = false;
  base::json::Value value;  // on success
  std::string error;        // on failure
};

// The application's dispatcher: nullopt means "not my command"; fw::Error is a failure.
using CommandHandler =
    std::function<std::optional<base::json::Value>(const AppHandle&, const Invocation&)>;

// ---- plug-ins ----
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs at build, in registration order, on the building thread.
  virtual void initialize(App& app) = 0;
};

using SecondInstanceHandler = std::function<void(
    const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

namespace plugins {
std::unique_ptr<Plugin> notification();
std::unique_ptr<Plugin> process();
std::unique_ptr<Plugin> deep_link();
std::unique_ptr<Plugin> updater();
// Takes the instance lock at build; a second process hands its arguments over and ends.
std::unique_ptr<Plugin> single_instance(SecondInstanceHandler handler);
}  // namespace plugins

// ---- process end, the one seam around leaving the loop ----
struct RestartPlan {
  std::filesystem::path program;  // the program file as resolved at start
  std::vector<std::string> args;  // argv, argv[0] included
  std::vector<std::string> env;   // "NAME=value"
};
class Terminator {
 public:
  virtual ~Terminator() = default;
  // The default ends the process (base::exit_process / execve) and never returns; when one
  // returns, App::run returns `code` (0 after a restart).
  virtual void exit(int code) = 0;
  virtual void restart(const RestartPlan& plan) = 0;
};

enum class ActivationPolicy { kRegular, kAccessory };

// ---- handles ----
class AppHandle {
 public:
  template <class T>
  T& state() const {
    return *std::any_cast<std::shared_ptr<T>&>(state_slot(typeid(T)));
  }
  const Context& context() const;

  void exit(int code) const;  // asks the loop to exit; the callback may prevent it
  void request_restart() const;
  // The program file as resolved at start.
  const std::filesystem::path& program_path() const;
  // Makes a later restart execute `program` (an installed update) instead of the program file
  // resolved at start, whose image may be gone. Runs on the loop thread; false once the exit
  // began.
  bool set_restart_program(std::filesystem::path program) const;

  // Runs `fn` on the loop thread and waits (inline when already there). False, without running
  // it, once the exit began.
  bool run_on_main_sync(const std::function<void()>& fn) const;
  // Queues `fn` for the loop; false once the exit began.
  bool run_on_main_async(std::function<void()> fn) const;
  bool on_loop_thread() const;

  // Named application events: listeners run on the loop thread with the text payload.
  using Listener = std::function<void(const std::string& payload)>;
  std::uint64_t listen(std::string event, Listener listener) const;
  void unlisten(std::uint64_t id) const;
  void emit(std::string event, std::string payload) const;

  // Runs `task` on a thread of its own; what escapes it is a panic of that thread.
  void spawn_task(std::function<void()> task) const;

  // Status item and menus.
  Menu build_menu(std::vector<MenuItem> items) const;
  StatusItem create_status_item(StatusItemSpec spec) const;
  std::optional<StatusItem> status_item_by_id(const std::string& id) const;

  // Windows.
  Window build_window(const WindowSpec& spec) const;
  std::optional<Window> window(const std::string& label) const;
  // The page bridge: what window.__CORVANE__.core.invoke(command, args) reaches.
  InvokeOutcome invoke(const Invocation& invocation) const;

  void notify(const std::string& title, const std::string& body) const;
  // A modal Yes/No dialog with warning style; true for Yes. It blocks its caller until it is
  // answered, as a click would, so it belongs on a thread that may wait: on the loop thread a
  // dialog that would wait throws fw::Error instead (a given answer is still taken there).
  bool message_dialog(const std::string& title, const std::string& message) const;

  // The URLs of the registered schemes the application was opened with.
  std::optional<std::vector<std::string>> deep_link_current() const;

  void set_activation_policy(ActivationPolicy policy) const;

 private:
  friend class App;
  friend class Core;
  friend struct PluginAccess;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::any& state_slot(const std::type_info& type) const;
  std::shared_ptr<Core> core_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const { return AppHandle(core_); }
  template <class T>
  T& state() const {
    return handle().state<T>();
  }
  // Runs the loop: setup, Ready, then events until the exit. Returns only when the Terminator
  // returns (tests); otherwise the process ends inside.
  int run(RunCallback callback);

  // For plug-ins at build.
  const std::vector<std::string>& args() const;
  void set_second_instance_handler(SecondInstanceHandler handler);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

using SetupResult = std::optional<std::string>;  // nullopt: success; else the error text
using SetupHandler = std::function<SetupResult(App&)>;

#if defined(CORVANE_TEST_HOOKS)
using TaskSpawner = std::function<void(std::function<void()> task)>;
#endif

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(T value) {
    return manage_any(typeid(T), std::any(std::make_shared<T>(std::move(value))));
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHandler handler);

  // Seams: the process's arguments (default: /proc/self/cmdline), the backend (default:
  // make_backend(context), made after the plug-ins), the end of the process.
  Builder& args(std::vector<std::string> args);
  Builder& backend(std::unique_ptr<Backend> backend);
  Builder& terminator(std::shared_ptr<Terminator> terminator);
#if defined(CORVANE_TEST_HOOKS)
  // How spawn_task starts a task (default: a detached thread of its own), so a test can wait for
  // the tasks it caused.
  Builder& task_spawner(TaskSpawner spawner);
#endif

  // Initialises the plug-ins in order, then opens the backend. Throws fw::Error.
  std::unique_ptr<App> build(Context context);

 private:
  Builder& manage_any(std::type_index type, std::any value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace fw
