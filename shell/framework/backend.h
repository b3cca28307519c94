// backend.h
//
// fw::Backend: what the framework's core asks of the desktop it runs on: the status item and its
// menu, windows holding the application's pages, notifications, the Yes/No dialog and the
// activation policy; and the milestones of the run the core reports (ready, exit requested, exit,
// restart, menu events, the page bridge's invocations, deep links, second launches), which a
// backend may show or record. What the desktop brings (a menu click, a page's invocation, a
// window closed, links opened, an exit or restart asked for) reaches the core through
// BackendEvents. One backend is compiled in, chosen by CORVANE_UI_BACKEND at configure time;
// make_backend is its factory (the headless one: headless.h).
//
// Order: the core checks its own side first (a status item it knows, a free window label, a page
// among the assets) and calls the backend before it changes its own state, so a call that throws
// leaves the core as it was. Each call reflects one change the core made; the core keeps the
// state (what items and windows exist), the backend only what it needs to show them.
// Threads: build_menu, notify, ask and set_activation_policy come from any thread (ask may block
// its caller until answered); every other call comes on the loop thread, one at a time. The
// BackendEvents calls may come from any thread but the loop thread: each waits for the loop.
// Failure: an operation the desktop cannot carry out throws fw::Error, which reaches the
// application's caller as it is; the milestones never throw.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/framework/app.h"
#include "shell/framework/context.h"

namespace fw {

// The core's side, for what the desktop brings. Each call runs its work on the loop thread and
// waits for it; fw::Error is a failure of that work, or "the application is exiting" once the
// exit began.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  virtual void on_menu_click(const std::string& id) = 0;  // an enabled item of a status item
  virtual InvokeOutcome on_invoke(const Invocation& invocation) = 0;  // a page's call
  virtual void on_window_close(const std::string& label) = 0;
  virtual void on_deep_links(std::vector<std::string> urls) = 0;  // those of other schemes dropped
  virtual void on_exit_request(std::optional<int> code) = 0;      // as AppHandle::exit, nullopt 0
  virtual void on_restart_request() = 0;

 protected:
  BackendEvents() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Once, after the plug-ins were initialised: from now on the desktop's events go to `events`.
  // It belongs to the core, which owns the backend: hold it weakly; while it is locked, both stay.
  virtual void start(std::weak_ptr<BackendEvents> events) = 0;

  // ---- the status item ----
  virtual void create_status_item(const StatusItemSpec& spec) = 0;  // hidden, without a title
  virtual void set_status_item_visible(const std::string& id, bool visible) = 0;
  virtual void set_status_item_title(const std::string& id,
                                     const std::optional<std::string>& title) = 0;
  virtual void set_status_item_tooltip(const std::string& id, const std::string& tooltip) = 0;
  virtual void set_status_item_menu(const std::string& id, const Menu& menu) = 0;
  // A menu is made of these items (before it is given to a status item).
  virtual void build_menu(const std::vector<MenuItem>& items) = 0;

  // ---- windows and the page bridge ----
  // `url` is the page's address under the application's origin.
  virtual void build_window(const WindowSpec& spec, const std::string& url) = 0;
  virtual void close_window(const std::string& label) = 0;
  // A page's call as the core answered it (the backend hands `outcome` back to the page).
  virtual void invoked(const Invocation& invocation, const InvokeOutcome& outcome) = 0;

  // ---- notifications, dialogs, the activation policy ----
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // A modal Yes/No dialog: true for Yes. With `may_wait` it may block until answered; without,
  // nullopt when no answer is at hand at once.
  virtual std::optional<bool> ask(const std::string& title, const std::string& message,
                                  bool may_wait) = 0;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;

  // ---- milestones ----
  virtual void ready() = 0;  // setup returned, the loop starts
  virtual void exit_requested(std::optional<int> code, bool restart, bool prevented) = 0;
  virtual void exiting(int code) = 0;  // the exit began with `code`
  virtual void restarting() = 0;       // after exiting(), when the exit is a restart
  virtual void menu_event(const std::string& id) = 0;  // before the application sees the click
  virtual void deep_links(const std::vector<std::string>& urls) = 0;
  virtual void second_instance(const std::vector<std::string>& args, const std::string& cwd) = 0;

 protected:
  Backend() = default;
};

// The backend this build was configured with.
std::unique_ptr<Backend> make_backend(const Context& context);

}  // namespace fw
