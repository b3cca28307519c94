/*
 * Drives the framework core through an in-memory backend that records each call as a line of text,
 * then checks the exact order of those lines, what the application's handlers saw and the exit
 * code. MemoryBackend plays the desktop: a second thread takes the BackendEvents handed to start
 * and brings a menu click, a page invocation, a window close and an exit request while run holds
 * the loop thread. BackendTerminator records exits and restarts rather than acting on them.
 * Finally the temporary home must hold no file.
 */
#include "shell/framework/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace fw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A static array, because Asset keeps only a string_view of its bytes.
const char kBackendPage[] = "<html></html>";

// A backend that keeps the calls it got as lines, answers every dialog Yes and writes nothing.
class MemoryBackend final : public Backend {
 public:
  // Returns a copy taken under the lock, since the loop thread and callers on other threads may
  // add lines while the test reads.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Empty before start or once the core that owns the events is gone; the desktop thread asserts
  // it is set.
  std::shared_ptr<BackendEvents> events() const { return events_.lock(); }

  void start(std::weak_ptr<BackendEvents> events) override {
    events_ = std::move(events);
    add("start");
  }
  void create_status_item(const StatusItemSpec& spec) override {
    // The status item "main" with tooltip "tip" and items a and separator gives
    // "create_status_item main tip [a-]".
    add("create_status_item " + spec.id + " " + spec.tooltip + " " + menu_text(spec.menu));
  }
  void set_status_item_visible(const std::string& id, bool visible) override {
    add("set_status_item_visible " + id + " " + (visible ? "true" : "false"));
  }
  void set_status_item_title(const std::string& id,
                             const std::optional<std::string>& title) override {
    // A cleared title (nullopt) is recorded as "(none)".
    add("set_status_item_title " + id + " " + title.value_or("(none)"));
  }
  void set_status_item_tooltip(const std::string& id, const std::string& tooltip) override {
    add("set_status_item_tooltip " + id + " " + tooltip);
  }
  void set_status_item_menu(const std::string& id, const Menu& menu) override {
    add("set_status_item_menu " + id + " " + menu_text(menu));
  }
  void build_menu(const std::vector<MenuItem>& items) override {
    // Wraps the items in a Menu so that they print the same way as a status item's menu.
    add("build_menu " + menu_text(Menu{items}));
  }
  void build_window(const WindowSpec& spec, const std::string& url) override {
    add("build_window " + spec.label + " " + url);
  }
  void close_window(const std::string& label) override { add("close_window " + label); }
  void invoked(const Invocation& inv, const InvokeOutcome& out) override {
    // A failed outcome is recorded by its error text in place of "ok".
    add("invoked " + inv.window + " " + inv.command + " " + (out.ok ? "ok" : out.error));
  }
  void notify(const std::string& title, const std::string& body) override {
    add("notify " + title + " " + body);
  }
  // Answers Yes whatever may_wait is, but records it: a dialog asked from setup is expected "at
  // once".
  std::optional<bool> ask(const std::string& title, const std::string&, bool may_wait) override {
    add("ask " + title + (may_wait ? " may wait" : " at once"));
    return true;
  }
  void set_activation_policy(ActivationPolicy policy) override {
    add(policy == ActivationPolicy::kAccessory ? "accessory" : "regular");
  }
  void ready() override { add("ready"); }
  void exit_requested(std::optional<int> code, bool restart, bool prevented) override {
    add("exit_requested " + (code ? std::to_string(*code) : "none") + (restart ? " restart" : "") +
        (prevented ? " prevented" : ""));
  }
  void exiting(int code) override { add("exiting " + std::to_string(code)); }
  void restarting() override { add("restarting"); }
  void menu_event(const std::string& id) override { add("menu_event " + id); }
  void deep_links(const std::vector<std::string>& urls) override {
    add("deep_links " + std::to_string(urls.size()));
  }
  void second_instance(const std::vector<std::string>&, const std::string&) override {
    add("second_instance");
  }

 private:
  // Ids are joined without a separator and a separator item prints as "-", so {a, separator} gives
  // "[a-]".
  static std::string menu_text(const Menu& menu) {
    std::string text = "[";
    for (const MenuItem& item : menu.items) text += item.separator ? "-" : item.id;
    return text + "]";
  }
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  // Written once in start, which has run by the time build returns, before the desktop thread
  // reads it.
  std::weak_ptr<BackendEvents> events_;
};

// Records each exit code and counts restarts; the test expects exit 5 once.
class BackendTerminator final : public Terminator {
 public:
  void exit(int code) override { exits.push_back(code); }
  void restart(const RestartPlan&) override { ++restarts; }
  std::vector<int> exits;
  int restarts = 0;
};

// Lists every entry below dir, recursively; the iterator throws std::filesystem::filesystem_error
// when dir cannot be opened.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    found.push_back(entry.path());
  }
  return found;
}

// The core runs on whatever backend it is given, reports to it in order, takes what the desktop
// brings through BackendEvents, and writes no file of its own: the headless backend's directory
// named in the environment stays untouched.
TEST(FwBackend, TheCoreRunsOnAnyBackendAndWritesNothing) {
  corvane_test::TempHome home;
  corvane_test::ScopedEnv ui_dir("CORVANE_UI_DIR", (home.path() / "ui").string());
  auto owned = std::make_unique<MemoryBackend>();
  // Kept before the backend moves into the builder; the app owns it from then on and lives to the
  // end of the test.
  MemoryBackend& backend = *owned;
  auto terminator = std::make_shared<BackendTerminator>();
  Context context;
  context.package.version = *SemVer::parse("2.9.7");
  context.assets["/page.html"] = Asset{std::string_view(kBackendPage), "text/html"};

  std::vector<std::string> clicked;
  Builder b;
  b.backend(std::move(owned)).terminator(terminator).args({"app"});
  b.invoke_handler([](const AppHandle&, const Invocation& inv) -> std::optional<base::json::Value> {
    if (inv.command == "hello") return base::json::Value("hi");
    return std::nullopt;
  });
  b.setup([&](App& app) -> SetupResult {
    const AppHandle h = app.handle();
    StatusItemSpec spec;
    spec.id = "main";
    spec.tooltip = "tip";
    // Building the menu reaches the backend as its own build_menu call before create_status_item.
    spec.menu = h.build_menu({MenuItem::item("a", "A"), MenuItem::separator_item()});
    spec.on_menu_event = [&](const AppHandle&, const std::string& id) { clicked.push_back(id); };
    const StatusItem item = h.create_status_item(std::move(spec));
    item.set_title("12:00");
    item.set_title("12:00");  // what it shows already: no call
    item.set_visible(true);
    // Replaces the menu, so item "a" stops being clickable.
    item.set_menu(h.build_menu({MenuItem::item("b", "B")}));
    h.build_window(WindowSpec{"w", "/page.html", "Page", 400, 300, false});
    h.build_window(WindowSpec{"x", "/page.html", "Other", 400, 300, false});
    // The core finds label "w" taken before calling the backend, so no third build_window line is
    // recorded.
    EXPECT_THROW(h.build_window(WindowSpec{"w", "/page.html", "Again", 1, 1, false}), Error);
    h.notify("Break", "now");
    // Asked from setup, the dialog may not wait ("ask Quit? at once"); MemoryBackend answers Yes.
    EXPECT_TRUE(h.message_dialog("Quit?", "Sure?"));
    return std::nullopt;
  });
  auto app = b.build(context);
  // Setup has not run yet: its calls appear after "start" and before "ready", inside run.
  EXPECT_THAT(backend.calls(), ElementsAre("start"));

  // BackendEvents must be called off the loop thread and each call waits for the loop, so these
  // run one after another while run is active, in a fixed order.
  std::thread desktop([&] {
    std::shared_ptr<BackendEvents> events = backend.events();
    ASSERT_TRUE(events);
    events->on_menu_click("b");
    EXPECT_THROW(events->on_menu_click("a"), Error);  // no longer in the menu
    const InvokeOutcome out =
        events->on_invoke(Invocation{"w", std::string(kAssetOrigin), "hello", {}});
    EXPECT_EQ(out.value, base::json::Value("hi"));
    events->on_window_close("x");
    // Ends the run with code 5: the backend sees "exit_requested 5", then "exiting 5", and the
    // terminator exit(5).
    events->on_exit_request(5);
  });
  std::vector<std::string> seen;
  // Blocks this thread as the loop until the exit; the callback records menu events and the labels
  // of destroyed windows.
  const int code = app->run([&](const AppHandle&, RunEvent& e) {
    if (auto* menu = std::get_if<run_event::MenuEvent>(&e)) seen.push_back("menu " + menu->id);
    if (auto* closed = std::get_if<run_event::WindowDestroyed>(&e)) seen.push_back(closed->label);
  });
  // The desktop thread's last call returned once the loop handled the exit, so the join does not
  // hang.
  desktop.join();

  EXPECT_EQ(code, 5);
  EXPECT_THAT(terminator->exits, ElementsAre(5));
  EXPECT_THAT(clicked, ElementsAre("b"));
  EXPECT_THAT(seen, ElementsAre("menu b", "x"));
  const std::string page = std::string(kAssetOrigin) + "/page.html";
  // One title line despite two set_title calls, no line for the rejected click on "a" or the
  // duplicate window, and "menu_event b" before the invocation.
  EXPECT_THAT(backend.calls(),
              ElementsAre("start", "build_menu [a-]", "create_status_item main tip [a-]",
                          "set_status_item_title main 12:00", "set_status_item_visible main true",
                          "build_menu [b]", "set_status_item_menu main [b]",
                          "build_window w " + page, "build_window x " + page, "notify Break now",
                          "ask Quit? at once", "ready", "menu_event b", "invoked w hello ok",
                          "close_window x", "exit_requested 5", "exiting 5"));
  // Nothing written under the home, including the headless backend's ui directory.
  EXPECT_THAT(files_under(home.path()), IsEmpty());
}

}  // namespace
}  // namespace fw
