/*
 * Runs the application core: the thread that built the App is the loop thread, which drains a
 * queue of tasks. Other threads reach loop-owned state, such as status items, windows and the
 * exit, by posting a task or through call_on_loop, which waits for it. Builder gathers the parts,
 * initialises plug-ins against a backend that drops every call, then installs and starts the real
 * one with Core as its event sink. App::run calls setup, signals readiness and runs tasks until
 * begin_exit sets finished. Exit and restart requests pass through handle_exit_request, where the
 * run callback may prevent a plain exit, and end in the Terminator.
 */
#include "shell/framework/app.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/child_process.h"
#include "base/exit.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "shell/framework/backend.h"
#include "shell/framework/panic.h"
#include "shell/framework/single_instance.h"
#include "shell/framework/unix_socket.h"

// The process environment; Builder::build copies it into the restart plan, so a restart runs with
// the environment as it was at build time.
extern char** environ;

namespace fw {
namespace {

using base::json::Value;

// Built once on first use; a function-local static is initialised thread-safely, so any thread may
// log through it.
const base::log::Logger& app_logger() {
  static const base::log::Logger l("fw");
  return l;
}

// One-line JSON text, used for event payloads.
std::string compact(const Value& value) {
  return base::json::write(value, base::json::Layout::kCompact, base::json::Escape::kUtf8);
}

// The arguments of this process as the kernel recorded them, each ended by a NUL. A trailing run
// with no closing NUL is not kept. An unreadable file, whether it throws or returns nothing, gives
// an empty list.
std::vector<std::string> read_cmdline() {
  std::vector<std::string> args;
  try {
    if (auto text = base::read_file("/proc/self/cmdline")) {
      std::string current;
      for (char c : *text) {
        if (c == '\0') {
          args.push_back(current);
          current.clear();
        } else {
          current.push_back(c);
        }
      }
    }
  } catch (const std::exception&) {
  }
  return args;
}

// The running executable's path, or an empty path when the link cannot be read; the restart plan
// then inherits that empty program.
std::filesystem::path resolve_program() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

class ProcessTerminator final : public Terminator {
 public:
  void exit(int code) override { base::exit_process(code); }
  // Restart replaces the process image with execve. The argument and environment arrays hold
  // pointers into the plan's strings and end with the null entry that execve needs.
  void restart(const RestartPlan& plan) override {
    std::vector<char*> argv;
    for (const std::string& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // stdio buffers are lost when the image is replaced, so pending output is written out first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execve(plan.program.c_str(), argv.data(), envp.data());
    // errno is taken at once, before logging can change it; reaching this line means execve
    // returned, which it does only on failure.
    const int error = errno;
    app_logger().error("restart failed: cannot execute " + plan.program.string() + ": " +
                       std::generic_category().message(error));
    base::exit_process(1);
  }
};

// Starts the opener and leaves the wait for it to a thread of its own: an opener may stay as
// long as the browser it started, and the loop must not stay with it. False when it could not
// be started.
bool start_url_opener(const std::string& url) {
  // The opener runs in a new session; a non-zero result from start_child means it never started.
  base::ChildSpec spec;
  spec.argv = {"xdg-open", url};
  spec.new_session = true;
  base::StartedChild child;
  if (base::start_child(spec, child) != 0) return false;
  const pid_t pid = child.pid;
  try {
    // The detached thread owns the rest of the child's life: it waits for the child to end and
    // then reaps it.
    base::spawn_thread("url-opener", [pid] {
      base::wait_until_ended(pid);
      base::reap(pid);
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the opener is left unreaped until the application ends.
    app_logger().warning(std::string("no thread to wait for the URL opener: ") + e.what());
  }
  return true;
}

// Until the backend opens (the plug-ins are initialised before it), calls reach this one, which
// shows and keeps nothing.
class DetachedBackend final : public Backend {
 public:
  // Every call is accepted and dropped. ask answers false rather than empty, so a dialog asked for
  // before the backend opens reads as declined and raises no error.
  void start(std::weak_ptr<BackendEvents>) override {}
  void create_status_item(const StatusItemSpec&) override {}
  void set_status_item_visible(const std::string&, bool) override {}
  void set_status_item_title(const std::string&, const std::optional<std::string>&) override {}
  void set_status_item_tooltip(const std::string&, const std::string&) override {}
  void set_status_item_menu(const std::string&, const Menu&) override {}
  void build_menu(const std::vector<MenuItem>&) override {}
  void build_window(const WindowSpec&, const std::string&) override {}
  void close_window(const std::string&) override {}
  void invoked(const Invocation&, const InvokeOutcome&) override {}
  void notify(const std::string&, const std::string&) override {}
  std::optional<bool> ask(const std::string&, const std::string&, bool) override { return false; }
  void set_activation_policy(ActivationPolicy) override {}
  void ready() override {}
  void exit_requested(std::optional<int>, bool, bool) override {}
  void exiting(int) override {}
  void restarting() override {}
  void menu_event(const std::string&) override {}
  void deep_links(const std::vector<std::string>&) override {}
  void second_instance(const std::vector<std::string>&, const std::string&) override {}
};

// True when url begins with one of the schemes directly followed by ':'. Only url's characters are
// lower-cased, so a scheme matches only when written in lower case. With scheme "myapp",
// "MyApp:open" matches (size 10 > 5, url[5] is ':'), while a scheme "MyApp" never matches
// anything.
bool has_scheme(const std::string& url, const std::vector<std::string>& schemes) {
  for (const std::string& scheme : schemes) {
    if (url.size() > scheme.size() && url[scheme.size()] == ':' &&
        std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- the shared core ----
class Core final : public BackendEvents, public std::enable_shared_from_this<Core> {
 public:
  // Loop-side record of one status item: the spec as created plus every change made through
  // StatusItem since.
  struct TrayState {
    StatusItemSpec spec;
    bool visible = false;
    std::optional<std::string> title;
  };

  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  // Values registered by Builder::manage_any, looked up by exact type in AppHandle::state_slot.
  std::map<std::type_index, std::any> managed;
  CommandHandler handler;
  SetupHandler setup;
  std::vector<std::string> args;
  std::filesystem::path program;  // as resolved at start; never changes
  RestartPlan restart_plan;       // loop thread only once built
  std::shared_ptr<Terminator> terminator;
  std::unique_ptr<Backend> backend;
#if defined(CORVANE_TEST_HOOKS)
  TaskSpawner spawner;
#endif
  SecondInstanceHandler second_instance;
  // URL schemes accepted for deep links; only the deep-link plug-in fills this, so without it
  // every deep link is dropped.
  std::vector<std::string> schemes;
  // Deep-link arguments given at start. Only the deep-link plug-in writes them, during build, so
  // they are read from any thread without a trip to the loop.
  std::vector<std::string> start_urls;
  // Set to the thread that ran Builder::build; on_loop compares against it, so App::run has to be
  // called on that same thread.
  std::thread::id loop_thread;
  RunCallback callback;
  std::unique_ptr<single_instance::InstanceLock> instance_lock;

  // Loop-thread state.
  std::map<std::string, TrayState> trays;
  std::map<std::string, WindowSpec> windows;
  // Set by begin_exit; App::run's loop stops once this holds a value and returns that value.
  std::optional<int> finished;

  // Each AppHandle shares ownership of this Core, so Core must already be owned by a shared_ptr,
  // as Builder::build arranges.
  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool on_loop() const { return std::this_thread::get_id() == loop_thread; }

  // Queues `task` unless the exit began.
  bool post(std::function<void()> task) {
    {
      // Once the exit began no task is queued: begin_exit has already cleared the queue and
      // nothing would run it.
      std::lock_guard<std::mutex> lock(mu_);
      if (exiting_) return false;
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }

  // Runs `fn` on the loop thread and waits; rethrows the fw::Error it threw. False once the exit
  // began.
  bool call_on_loop(const std::function<void()>& fn) {
    // On the loop thread the function runs at once; queuing it and waiting would wait on the very
    // thread that has to run it.
    if (on_loop()) {
      fn();
      return true;
    }
    struct Call {
      std::function<void()> fn;
      std::exception_ptr error;
      bool done = false;
    };
    // The call record is shared with the task, so it stays valid even when this caller stops
    // waiting because the exit began.
    auto call = std::make_shared<Call>();
    call->fn = fn;
    auto self = shared_from_this();
    const bool queued = post([call, self] {
      // The backend's own failures go back to the caller; anything else (a panic included) is
      // a failure of the loop thread and takes the path of a panic on main.
      try {
        call->fn();
      } catch (const Error&) {
        call->error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        call->done = true;
      }
      self->cv_.notify_all();
    });
    if (!queued) return false;
    std::unique_lock<std::mutex> lock(mu_);
    // Wakes when the task finished or when begin_exit set exiting_. begin_exit clears the queue,
    // so a task still queued at that moment never runs and the caller gets false.
    cv_.wait(lock, [&] { return call->done || exiting_; });
    if (!call->done) return false;
    lock.unlock();
    // Only fw::Error crosses back; it is rethrown on the caller's thread after the lock is
    // released.
    if (call->error) std::rethrow_exception(call->error);
    return true;
  }

  void must_call_on_loop(const std::function<void()>& fn) {
    // Turns the exiting case into an Error, so a caller that needs the result cannot mistake it
    // for success.
    if (!call_on_loop(fn)) throw Error("the application is exiting");
  }

  bool exiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return exiting_;
  }

  std::function<void()> next_task() {
    std::unique_lock<std::mutex> lock(mu_);
    // Blocks until a task exists; tasks run in the order they were posted.
    cv_.wait(lock, [&] { return !queue_.empty(); });
    auto task = std::move(queue_.front());
    queue_.pop_front();
    return task;
  }

  void dispatch(RunEvent& event) {
    // Events reach the run callback only once App::run has stored it; any event dispatched before
    // that is dropped.
    if (callback) callback(handle(), event);
  }

  // ---- exit ----
  void handle_exit_request(std::optional<int> code, bool restart, bool defer_exit) {
    // A request made during the exit is ignored. The run callback may prevent the request through
    // ExitRequested; that is honoured for a plain exit but never for a restart. The backend hears
    // of the request, and whether it was prevented, before anything ends.
    if (exiting()) return;
    RunEvent event = run_event::ExitRequested(code, restart);
    dispatch(event);
    const bool prevented =
        std::get<run_event::ExitRequested>(event).prevent_requested() && !restart;
    backend->exit_requested(code, restart, prevented);
    if (prevented) return;
    // A restart always ends with code 0, and so does a plain exit without a code. For example,
    // exit(3) gives 3 and request_restart gives 0.
    const int final_code = restart ? 0 : code.value_or(0);
    // A deferred exit runs as a later loop task, after the current call has returned to the
    // backend.
    if (defer_exit) {
      auto self = shared_from_this();
      post([self, final_code, restart] { self->begin_exit(final_code, restart); });
    } else {
      begin_exit(final_code, restart);
    }
  }

  void begin_exit(int code, bool restart) {
    {
      // The exiting_ flag makes the exit happen only once. Clearing the queue drops every pending
      // task, and the notify wakes each call_on_loop waiter so it returns false instead of waiting
      // for a task that will not run.
      std::lock_guard<std::mutex> lock(mu_);
      if (exiting_) return;
      exiting_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    // The order is run callback, then backend, then terminator; with ProcessTerminator the
    // terminator calls exit_process or execve.
    RunEvent event = run_event::Exit{code};
    dispatch(event);
    backend->exiting(code);
    if (restart) {
      backend->restarting();
      terminator->restart(restart_plan);
    } else {
      terminator->exit(code);
    }
    // Reached when the terminator returns, as an injected one can; setting finished stops
    // App::run's loop.
    finished = code;
  }

  // ---- tray ----
  // The backend's `call`, then `change`, on the loop thread.
  void tray_call(const std::string& id, const std::function<void(Backend&)>& call,
                 const std::function<void(TrayState&)>& change) {
    // The lambdas capture by reference, which holds because must_call_on_loop waits until the task
    // has run. An unknown id throws before the backend is called. The mirror is updated after the
    // change, so readers off the loop see the new title.
    must_call_on_loop([&] {
      auto it = trays.find(id);
      if (it == trays.end()) throw Error("no status item " + id);
      call(*backend);
      change(it->second);
      note_tray(id, it->second.title);
    });
  }

  // The status items' ids and titles as last set, readable from any thread: the timer sets the
  // title every second, mostly to what it already is, and such a call needs no trip to the loop.
  void note_tray(const std::string& id, const std::optional<std::string>& title) {
    std::lock_guard<std::mutex> lock(tray_mirror_mu_);
    tray_titles_[id] = title;
  }
  bool has_tray(const std::string& id) {
    std::lock_guard<std::mutex> lock(tray_mirror_mu_);
    return tray_titles_.count(id) != 0;
  }
  // True only for a known item whose recorded title equals title; an item created without a title
  // and then set to std::nullopt counts as already showing it.
  bool shows_title(const std::string& id, const std::optional<std::string>& title) {
    std::lock_guard<std::mutex> lock(tray_mirror_mu_);
    const auto it = tray_titles_.find(id);
    return it != tray_titles_.end() && it->second == title;
  }

  // ---- windows and the bridge ----
  void close_window(const std::string& label) {
    // The backend closes the window before the window leaves `windows`. Closing the last window
    // asks for an exit with no code and no deferral. Called from on_window_close this is already
    // on the loop, so the inner call runs directly.
    must_call_on_loop([&] {
      if (windows.count(label) == 0) throw Error("no window " + label);
      backend->close_window(label);
      windows.erase(label);
      RunEvent event = run_event::WindowDestroyed{label};
      dispatch(event);
      if (windows.empty()) handle_exit_request(std::nullopt, false, false);
    });
  }

  // Serves the framework's own commands, those containing '|'. out.ok is set only at the end, so
  // each refusal returns before it with out.error set. windows.at cannot miss because invoke
  // checked the window first.
  void serve_framework(const Invocation& inv, InvokeOutcome& out) {
    const std::string& c = inv.command;
    if (c == "app|version") {
      out.value = context.package.version.text();
    } else if (c == "app|name") {
      out.value = context.config.product_name;
    } else if (c == "app|identifier") {
      out.value = context.config.identifier;
    } else if (c == "window|title") {
      out.value = windows.at(inv.window).title;
    } else if (c == "deep-link|get_current") {
      out.value = start_urls.empty() ? Value(nullptr) : Value(start_urls);
    } else if (c == "process|open") {
      const Value* target =
          inv.args.is_object() && inv.args.contains("path") ? &inv.args["path"] : nullptr;
      if (target == nullptr || !target->is_string() ||
          target->get_ref<const std::string&>().rfind("https://", 0) != 0) {
        out.error = "only https:// URLs may be opened";
        return;
      }
      if (!start_url_opener(target->get<std::string>())) {
        out.error = "cannot start the URL opener";
        return;
      }
      out.value = nullptr;
    } else {
      out.error = c + " is not available";
      return;
    }
    out.ok = true;
  }

  // Checks run in order: the window exists, the origin is the asset origin, then commands
  // containing '|' must pass the policy and go to serve_framework, while all others go to the
  // handler. allowed records that the checks passed even if the command then failed. The backend
  // hears every outcome, refusals included.
  InvokeOutcome invoke(const Invocation& inv) {
    InvokeOutcome out;
    if (windows.find(inv.window) == windows.end()) {
      out.error = "no window " + inv.window;
    } else if (inv.origin != kAssetOrigin) {
      out.error = "origin not allowed";
    } else if (inv.command.find('|') != std::string::npos) {
      if (!context.policy.allows(inv.window, inv.origin, inv.command)) {
        out.error = inv.command + " is not allowed";
      } else {
        out.allowed = true;
        serve_framework(inv, out);
      }
    } else {
      out.allowed = true;
      try {
        // No handler, or a handler returning nothing, reads as an unknown command. Only fw::Error
        // becomes an error text; any other exception propagates to the caller.
        std::optional<Value> result = handler ? handler(handle(), inv) : std::nullopt;
        if (result) {
          out.ok = true;
          out.value = std::move(*result);
        } else {
          out.error = "unknown command " + inv.command;
        }
      } catch (const Error& e) {
        out.error = e.what();
      }
    }
    backend->invoked(inv, out);
    return out;
  }

  // ---- deep links and events ----
  void deliver_deep_links(std::vector<std::string> urls) {
    // Only URLs with a known scheme go on; when none is left, neither the backend nor the
    // listeners hear anything. The kept list is emitted as one compact JSON array, for example
    // ["myapp:open"].
    std::vector<std::string> kept;
    for (std::string& url : urls) {
      if (has_scheme(url, schemes)) kept.push_back(std::move(url));
    }
    if (kept.empty()) return;
    backend->deep_links(kept);
    emit("deep-link://new-url", compact(Value(kept)));
  }

  // Ids start at 1 and only grow, so no id is handed out twice and unlisten on an old id does
  // nothing.
  std::uint64_t listen(std::string event, AppHandle::Listener listener) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t id = next_listener_++;
    listeners_[id] = {std::move(event), std::move(listener)};
    return id;
  }
  void unlisten(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.erase(id);
  }
  // Matching listeners are copied under mu_ and called after it is released, so a listener may
  // listen, unlisten or emit without locking mu_ again. Off the loop, the delivery is posted and
  // runs on the loop; once the exit began it is dropped. Listeners run in id order, which is the
  // order they registered in.
  void emit(std::string event, std::string payload) {
    auto self = shared_from_this();
    auto deliver = [self, event = std::move(event), payload = std::move(payload)] {
      std::vector<AppHandle::Listener> targets;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        for (auto& [id, entry] : self->listeners_) {
          if (entry.first == event) targets.push_back(entry.second);
        }
      }
      for (auto& listener : targets) listener(payload);
    };
    if (on_loop()) {
      deliver();
    } else {
      post(std::move(deliver));
    }
  }

  // ---- what the backend brings ----
  void on_menu_click(const std::string& id) override {
    // Each backend event is handled on the loop thread. It throws Error once the exit began or
    // when handling fails, so the backend sees failures as exceptions.
    must_call_on_loop([&] { click(id); });
  }
  InvokeOutcome on_invoke(const Invocation& invocation) override {
    InvokeOutcome out;
    must_call_on_loop([&] { out = invoke(invocation); });
    return out;
  }
  void on_window_close(const std::string& label) override {
    must_call_on_loop([&] { close_window(label); });
  }
  void on_deep_links(std::vector<std::string> urls) override {
    must_call_on_loop([&] { deliver_deep_links(urls); });
  }
  // Both leave the loop after the call returned, so the backend's caller gets its answer first.
  void on_exit_request(std::optional<int> code) override {
    must_call_on_loop([&] { handle_exit_request(code, false, true); });
  }
  void on_restart_request() override {
    must_call_on_loop([&] { handle_exit_request(std::nullopt, true, true); });
  }

  // Searches every status item's menu, and the first item with that id that is not a separator
  // decides the result. The order is backend, then run callback, then the item's own handler; a
  // disabled item throws before any of them.
  void click(const std::string& id) {
    for (auto& [tray_id, tray] : trays) {
      for (const MenuItem& item : tray.spec.menu.items) {
        if (item.separator || item.id != id) continue;
        if (!item.enabled) throw Error("menu item " + id + " is disabled");
        backend->menu_event(id);
        RunEvent event = run_event::MenuEvent{id};
        dispatch(event);
        if (tray.spec.on_menu_event) tray.spec.on_menu_event(handle(), id);
        return;
      }
    }
    throw Error("no menu item " + id);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  // Set once by begin_exit and never cleared; from then on post refuses tasks.
  bool exiting_ = false;                     // guarded by mu_
  // Ordered by id, so emit calls listeners in the order they registered.
  std::map<std::uint64_t, std::pair<std::string, AppHandle::Listener>>
      listeners_;                    // guarded by mu_
  std::uint64_t next_listener_ = 1;  // guarded by mu_
  std::mutex tray_mirror_mu_;
  // Written on the loop thread with each change of `trays`; guarded by tray_mirror_mu_.
  std::map<std::string, std::optional<std::string>> tray_titles_;
};

// ---- StatusItem and Window ----
void StatusItem::set_visible(bool visible) const {
  // Each setter goes through tray_call, so it runs on the loop thread and throws Error for an
  // unknown id or once the exit began.
  core_->tray_call(
      id_, [&](Backend& b) { b.set_status_item_visible(id_, visible); },
      [&](Core::TrayState& t) { t.visible = visible; });
}

void StatusItem::set_title(std::optional<std::string> title) const {
  // Setting the title it already shows changes nothing, so nothing is journalled or written.
  if (core_->shows_title(id_, title)) return;
  core_->tray_call(
      id_, [&](Backend& b) { b.set_status_item_title(id_, title); },
      [&](Core::TrayState& t) { t.title = title; });
}

void StatusItem::set_tooltip(std::string tooltip) const {
  core_->tray_call(
      id_, [&](Backend& b) { b.set_status_item_tooltip(id_, tooltip); },
      [&](Core::TrayState& t) { t.spec.tooltip = tooltip; });
}

void StatusItem::set_menu(Menu menu) const {
  core_->tray_call(
      id_, [&](Backend& b) { b.set_status_item_menu(id_, menu); },
      [&](Core::TrayState& t) { t.spec.menu = std::move(menu); });
}

void Window::close() const { core_->close_window(label_); }

// ---- AppHandle ----
std::any& AppHandle::state_slot(const std::type_info& type) const {
  // A type that was never managed panics instead of giving an empty any.
  auto it = core_->managed.find(std::type_index(type));
  if (it == core_->managed.end()) {
    panic(std::string("state not managed for the type ") + type.name());
  }
  return it->second;
}

const Context& AppHandle::context() const { return core_->context; }

void AppHandle::exit(int code) const {
  // The request is posted rather than run, even when called on the loop. If the exit already
  // began, the post fails and the request is dropped without notice.
  auto core = core_;
  core->post([core, code] { core->handle_exit_request(code, false, false); });
}

void AppHandle::request_restart() const {
  auto core = core_;
  core->post([core] { core->handle_exit_request(std::nullopt, true, false); });
}

const std::filesystem::path& AppHandle::program_path() const { return core_->program; }

bool AppHandle::set_restart_program(std::filesystem::path program) const {
  auto core = core_;
  // False once the exit began; the restart program then stays unchanged.
  return core->call_on_loop([&] { core->restart_plan.program = program; });
}

bool AppHandle::run_on_main_sync(const std::function<void()>& fn) const {
  return core_->call_on_loop(fn);
}

bool AppHandle::run_on_main_async(std::function<void()> fn) const {
  return core_->post(std::move(fn));
}

bool AppHandle::on_loop_thread() const { return core_->on_loop(); }

std::uint64_t AppHandle::listen(std::string event, Listener listener) const {
  return core_->listen(std::move(event), std::move(listener));
}
void AppHandle::unlisten(std::uint64_t id) const { core_->unlisten(id); }
void AppHandle::emit(std::string event, std::string payload) const {
  core_->emit(std::move(event), std::move(payload));
}

void AppHandle::spawn_task(std::function<void()> task) const {
#if defined(CORVANE_TEST_HOOKS)
  // A test spawner, when one is set, takes the place of the detached thread.
  if (core_->spawner) {
    core_->spawner(std::move(task));
    return;
  }
#endif
  base::spawn_thread("async-task", std::move(task)).detach();
}

Menu AppHandle::build_menu(std::vector<MenuItem> items) const {
  // Called on the caller's thread, not through the loop.
  core_->backend->build_menu(items);
  return Menu{std::move(items)};
}

StatusItem AppHandle::create_status_item(StatusItemSpec spec) const {
  // The id is copied first because spec is moved into the stored state. A second item with the
  // same id replaces the first, both in trays and in the mirror.
  const std::string id = spec.id;
  core_->must_call_on_loop([&] {
    core_->backend->create_status_item(spec);
    Core::TrayState state;
    state.spec = std::move(spec);
    auto& stored = core_->trays[id] = std::move(state);
    core_->note_tray(id, stored.title);
  });
  return StatusItem(core_, id);
}

std::optional<StatusItem> AppHandle::status_item_by_id(const std::string& id) const {
  // Answered from the mirror, with no trip to the loop.
  if (!core_->has_tray(id)) return std::nullopt;
  return StatusItem(core_, id);
}

Window AppHandle::build_window(const WindowSpec& spec) const {
  core_->must_call_on_loop([&] {
    // Labels must be unique, and the page must be one of the application's assets; it loads from
    // kAssetOrigin followed by the page.
    if (core_->windows.count(spec.label) != 0) throw Error("a window " + spec.label + " exists");
    if (core_->context.assets.find(spec.page) == core_->context.assets.end()) {
      throw Error("windows load the application's own pages only");
    }
    core_->backend->build_window(spec, std::string(kAssetOrigin) + spec.page);
    core_->windows[spec.label] = spec;
  });
  return Window(core_, spec.label);
}

std::optional<Window> AppHandle::window(const std::string& label) const {
  bool found = false;
  core_->must_call_on_loop([&] { found = core_->windows.count(label) != 0; });
  if (!found) return std::nullopt;
  return Window(core_, label);
}

InvokeOutcome AppHandle::invoke(const Invocation& invocation) const {
  InvokeOutcome out;
  core_->must_call_on_loop([&] { out = core_->invoke(invocation); });
  return out;
}

void AppHandle::notify(const std::string& title, const std::string& body) const {
  core_->backend->notify(title, body);
}

bool AppHandle::message_dialog(const std::string& title, const std::string& message) const {
  // A dialog that waits for its click on the loop thread would hold up everything else there.
  const std::optional<bool> answer = core_->backend->ask(title, message, !core_->on_loop());
  // The third argument tells the backend it may wait, which holds only off the loop; an empty
  // answer is reported as Error.
  if (!answer) throw Error("a dialog that waits for its answer cannot run on the loop thread");
  return *answer;
}

std::optional<std::vector<std::string>> AppHandle::deep_link_current() const {
  if (core_->start_urls.empty()) return std::nullopt;
  return core_->start_urls;
}

void AppHandle::set_activation_policy(ActivationPolicy policy) const {
  core_->backend->set_activation_policy(policy);
}

// ---- App ----
App::~App() = default;

const std::vector<std::string>& App::args() const { return core_->args; }

void App::set_second_instance_handler(SecondInstanceHandler handler) {
  core_->second_instance = std::move(handler);
}

// Must run on the thread that built the App. A setup result that holds a value panics. Ready goes
// to the backend and then to the run callback, and tasks then run until finished is set; its value
// is the exit code.
int App::run(RunCallback callback) {
  core_->callback = std::move(callback);
  if (core_->setup) {
    SetupResult result = core_->setup(*this);
    if (result) panic(*result);
  }
  core_->backend->ready();
  RunEvent ready = run_event::Ready{};
  core_->dispatch(ready);
  while (!core_->finished) {
    std::function<void()> task = core_->next_task();
    task();
  }
  return *core_->finished;
}

// ---- Builder ----
struct Builder::Parts {
  // What the builder gathers before build moves it into Core.
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::any> managed;
  CommandHandler handler;
  SetupHandler setup;
  std::optional<std::vector<std::string>> args;
  std::unique_ptr<Backend> backend;
#if defined(CORVANE_TEST_HOOKS)
  TaskSpawner spawner;
#endif
  std::shared_ptr<Terminator> terminator;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::manage_any(std::type_index type, std::any value) {
  parts_->managed[type] = std::move(value);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  parts_->setup = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}
Builder& Builder::terminator(std::shared_ptr<Terminator> terminator) {
  parts_->terminator = std::move(terminator);
  return *this;
}
#if defined(CORVANE_TEST_HOOKS)
Builder& Builder::task_spawner(TaskSpawner spawner) {
  parts_->spawner = std::move(spawner);
  return *this;
}
#endif

std::unique_ptr<App> Builder::build(Context context) {
  auto core = std::make_shared<Core>();
  core->context = std::move(context);
  core->managed = std::move(parts_->managed);
  core->handler = std::move(parts_->handler);
  core->setup = std::move(parts_->setup);
  // Args given to the builder win; otherwise the kernel's record of this process's arguments is
  // used.
  core->args = parts_->args ? std::move(*parts_->args) : read_cmdline();
  core->terminator =
      parts_->terminator ? parts_->terminator : std::make_shared<ProcessTerminator>();
  core->loop_thread = std::this_thread::get_id();
  core->program = resolve_program();
  // The restart plan starts as this program with the same arguments and environment;
  // set_restart_program can change the program later.
  core->restart_plan.program = core->program;
  core->restart_plan.args = core->args;
  // environ is a null-terminated array; each entry is copied, so later changes to the environment
  // do not reach the plan.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) core->restart_plan.env.push_back(*e);
#if defined(CORVANE_TEST_HOOKS)
  core->spawner = std::move(parts_->spawner);
#endif
  // Plug-ins initialise before the real backend exists; any backend call they make reaches this
  // one and is dropped.
  core->backend = std::make_unique<DetachedBackend>();

  std::unique_ptr<App> app(new App(core));
  core->plugins = std::move(parts_->plugins);
  for (auto& plugin : core->plugins) {
    plugin->initialize(*app);
    app_logger().debug("plug-in initialised: " + std::string(plugin->name()));
  }

  // The real backend gets only a weak pointer, so it does not keep Core alive; its events arrive
  // through Core's BackendEvents methods.
  core->backend = parts_->backend ? std::move(parts_->backend) : make_backend(core->context);
  core->backend->start(std::weak_ptr<BackendEvents>(core));
  return app;
}

// ---- plug-ins ----
namespace {

// A plug-in that does nothing when initialised and only carries its name.
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  void initialize(App&) override {}

 private:
  std::string_view name_;
};

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  void initialize(App& app) override;
};

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  std::string_view name() const override { return "single-instance"; }
  void initialize(App& app) override;

 private:
  SecondInstanceHandler handler_;
};

}  // namespace

// Friends of Core reach its internals through the App they are given.
struct PluginAccess {
  // The App's handle carries the shared Core; plug-ins reach Core's fields this way.
  static std::shared_ptr<Core> core(App& app) { return app.handle().core_; }
};

namespace {

void DeepLinkPlugin::initialize(App& app) {
  std::shared_ptr<Core> core = PluginAccess::core(app);
  // Schemes come from plugins["deep-link"]["desktop"]["schemes"]; a missing "desktop" or "schemes"
  // reads as empty, and entries that are not strings are skipped.
  const Value& settings = core->context.config.plugins;
  if (settings.contains("deep-link")) {
    const Value& desktop = settings["deep-link"].value("desktop", Value::object());
    for (const Value& s : desktop.value("schemes", Value::array())) {
      if (s.is_string()) core->schemes.push_back(s.get<std::string>());
    }
  }
  // Index 0 is the program, so the scan starts at 1; arguments with an accepted scheme become the
  // start URLs.
  for (std::size_t i = 1; i < core->args.size(); ++i) {
    if (has_scheme(core->args[i], core->schemes)) core->start_urls.push_back(core->args[i]);
  }
}

void SingleInstancePlugin::initialize(App& app) {
  std::shared_ptr<Core> core = PluginAccess::core(app);
  const std::filesystem::path dir = single_instance::instance_dir(core->context.directory_name);
  // No lock means another instance holds it. This process hands its arguments and working
  // directory to that instance, waiting at most 5 seconds, then exits with 0 if the instance took
  // them and 1 otherwise. A working directory that cannot be read is sent as empty text.
  auto lock = single_instance::InstanceLock::try_acquire(dir);
  if (!lock) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    const bool handed =
        single_instance::hand_off(dir, core->args, cwd.string(), std::chrono::seconds(5));
    if (!handed) {
      const std::string message =
          core->context.config.product_name + ": the running instance did not take over\n";
      std::fputs(message.c_str(), stderr);
    }
    base::exit_process(handed ? 0 : 1);
  }
  // Core holds the lock for as long as it lives.
  core->instance_lock = std::make_unique<single_instance::InstanceLock>(std::move(*lock));
  std::weak_ptr<Core> weak = core;
  SecondInstanceHandler handler = handler_;
  // The server holds only a weak pointer, so once Core is gone incoming hand-offs are ignored.
  // Each hand-off is posted to the loop, where the backend hears of it before the handler does.
  single_instance::serve(dir, [weak, handler](std::vector<std::string> args, std::string cwd) {
    std::shared_ptr<Core> c = weak.lock();
    if (!c) return;
    c->post([c, handler, args = std::move(args), cwd = std::move(cwd)] {
      c->backend->second_instance(args, cwd);
      if (handler) handler(c->handle(), args, cwd);
    });
  });
}

}  // namespace

namespace plugins {
// notification, process and updater only carry a name; deep_link and single_instance do their work
// at initialise.
std::unique_ptr<Plugin> notification() { return std::make_unique<NamedPlugin>("notification"); }
std::unique_ptr<Plugin> process() { return std::make_unique<NamedPlugin>("process"); }
std::unique_ptr<Plugin> deep_link() { return std::make_unique<DeepLinkPlugin>(); }
std::unique_ptr<Plugin> updater() { return std::make_unique<NamedPlugin>("updater"); }
std::unique_ptr<Plugin> single_instance(SecondInstanceHandler handler) {
  return std::make_unique<SingleInstancePlugin>(std::move(handler));
}
}  // namespace plugins

}  // namespace fw
