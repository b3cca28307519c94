/*
 * Drives the framework through its headless backend and checks what that backend leaves behind.
 * Each fixture test builds an App whose HeadlessUi is rooted in the temporary home's ui directory,
 * with a RecordingTerminator so that run returns instead of ending the process. Effects are read
 * back from that directory: events.jsonl is a journal of one JSON object per line, tray.json is
 * the status item's snapshot, and control.sock takes one text command per connection and answers
 * with one line. Tests that talk to the socket while run blocks the test thread do so from a
 * client thread, and they end the loop with "request-exit". The last two tests cover SemVer
 * parsing and ordering.
 */
#include "shell/framework/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "shell/framework/headless.h"
#include "shell/framework/panic.h"
#include "shell/framework/unix_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace fw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Registered as the asset "/page.html" in test_context. The windows below name that key; a page
// that is not an asset key fails build_window.
const char kPage[] = "<html><body>page</body></html>";

// Keeps each exit code and restart plan instead of ending the process, so App::run returns: the
// exit code, or 0 after a restart.
class RecordingTerminator final : public Terminator {
 public:
  void exit(int code) override { exits.push_back(code); }
  void restart(const RestartPlan& plan) override { restarts.push_back(plan); }
  std::vector<int> exits;
  std::vector<RestartPlan> restarts;
};

// Appends "init <name>" to a log it holds by reference, so the log must outlive the App that is
// built.
class OrderPlugin final : public Plugin {
 public:
  OrderPlugin(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  void initialize(App&) override { log_.push_back("init " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// Version 2.9.7 is what app|version answers over the socket. The windows policy "*" admits every
// window label. Only the three listed commands pass the policy check; window|set_title, for
// example, is refused as "not allowed".
Context test_context() {
  Context c;
  c.config.product_name = "corvane";
  c.package.version = *SemVer::parse("2.9.7");
  c.config.plugins["deep-link"] =
      base::json::Value{{"desktop", base::json::Value{{"schemes", {"corvane"}}}}};
  c.policy.windows = {"*"};
  c.policy.allowed = {"app|version", "window|title", "process|open"};
  c.assets["/page.html"] = Asset{std::string_view(kPage), "text/html"};
  return c;
}

class FwApp : public ::testing::Test {
 protected:
  // Each builder gets a fresh HeadlessUi on ui_dir_, the shared terminator and the argument list
  // {"corvane"}, which the restart plan must echo. The deep-link test replaces those arguments by
  // calling args again.
  Builder builder() {
    Builder b;
    b.backend(std::make_unique<HeadlessUi>(ui_dir_)).terminator(terminator_).args({"corvane"});
    return b;
  }
  // Rereads the whole journal on each call and parses every line; the dereference assumes each
  // line is valid JSON.
  std::vector<base::json::Value> events() const {
    std::vector<base::json::Value> out;
    std::ifstream in(ui_dir_ / "events.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(*base::json::parse(line));
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e["event"].get<std::string>());
    return names;
  }
  // One connection per command. The reply is read as a single line of at most 64 KiB, and a failed
  // read gives "(no reply)", so an assertion shows a readable mismatch rather than failing on an
  // empty optional.
  std::string control(const std::string& line) const {
    const int fd = unix_socket::connect_to(ui_dir_ / "control.sock");
    EXPECT_GE(fd, 0);
    unix_socket::write_all(fd, line + "\n");
    auto reply = unix_socket::read_line(fd, 1 << 16, 10000);
    ::close(fd);
    return reply.value_or("(no reply)");
  }

  corvane_test::TempHome home_;
  // Declared after home_, so it is initialised from an existing temporary home.
  std::filesystem::path ui_dir_ = home_.path() / "ui";
  std::shared_ptr<RecordingTerminator> terminator_ = std::make_shared<RecordingTerminator>();
};

TEST_F(FwApp, PluginsInRegistrationOrderThenSetupThenReady) {
  std::vector<std::string> log;
  Builder b = builder();
  b.plugin(std::make_unique<OrderPlugin>("notification", log))
      .plugin(std::make_unique<OrderPlugin>("process", log))
      .plugin(std::make_unique<OrderPlugin>("deep-link", log));
  // The managed type is itself a shared_ptr, so state<std::shared_ptr<std::string>>() hands back
  // the one stored pointer, and the lambda dereferences it to read "bridge".
  b.manage<std::shared_ptr<std::string>>(std::make_shared<std::string>("bridge"));
  b.setup([&](App& app) -> SetupResult {
    log.push_back("setup " + *app.state<std::shared_ptr<std::string>>());
    return std::nullopt;
  });
  // build initialises the plug-ins in registration order, before "built" is logged; setup runs
  // only later, inside run.
  auto app = b.build(test_context());
  log.push_back("built");
  // The same value for every fetch, for the application's lifetime.
  EXPECT_EQ(&app->state<std::shared_ptr<std::string>>(),
            &app->handle().state<std::shared_ptr<std::string>>());
  const int code = app->run([&](const AppHandle& h, RunEvent& e) {
    if (std::holds_alternative<run_event::Ready>(e)) {
      log.push_back("ready");
      // An exit asked for from Ready yields ExitRequested and then Exit with code 4. The
      // terminator receives 4 and, because it returns, run returns 4.
      h.exit(4);
    } else if (std::holds_alternative<run_event::ExitRequested>(e)) {
      log.push_back("exit requested");
    } else if (std::holds_alternative<run_event::Exit>(e)) {
      log.push_back("exit " + std::to_string(std::get<run_event::Exit>(e).code));
    }
  });
  EXPECT_EQ(code, 4);
  EXPECT_THAT(log, ElementsAre("init notification", "init process", "init deep-link", "built",
                               "setup bridge", "ready", "exit requested", "exit 4"));
  EXPECT_THAT(terminator_->exits, ElementsAre(4));
}

TEST_F(FwApp, RunOnMainSyncIsInlineOnTheLoopAndQueuedUntilSetupReturnedElsewhere) {
  std::atomic<bool> setup_returned{false};
  std::atomic<bool> inline_ran{false};
  std::atomic<bool> queued_saw_setup_done{false};
  std::atomic<bool> queued_on_loop{false};
  std::thread worker;
  Builder b = builder();
  b.setup([&](App& app) -> SetupResult {
    const AppHandle h = app.handle();
    // Setup runs on the loop thread, so this call runs inline and sees on_loop_thread() as true.
    EXPECT_TRUE(h.run_on_main_sync([&] { inline_ran = h.on_loop_thread(); }));
    // The worker's run_on_main_sync must wait until setup has returned. The 100 ms sleep below
    // gives it time to queue first, so a call that ran early would see setup_returned still false.
    worker = std::thread([h, &queued_saw_setup_done, &queued_on_loop, &setup_returned] {
      EXPECT_TRUE(h.run_on_main_sync([&] {
        queued_saw_setup_done = setup_returned.load();
        queued_on_loop = h.on_loop_thread();
      }));
      // The worker's exit request is what lets run return; join only after that.
      h.exit(0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setup_returned = true;
    return std::nullopt;
  });
  auto app = b.build(test_context());
  EXPECT_EQ(app->run([](const AppHandle&, RunEvent&) {}), 0);
  worker.join();
  EXPECT_TRUE(inline_ran);
  EXPECT_TRUE(queued_saw_setup_done);
  EXPECT_TRUE(queued_on_loop);

  // Once the exit began, work from other threads fails instead of waiting.
  bool ran = false;
  bool accepted = true;
  const AppHandle h = app->handle();
  // run has returned, so the exit has begun: the call returns false and never runs the function.
  std::thread([&] { accepted = h.run_on_main_sync([&] { ran = true; }); }).join();
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(ran);
}

TEST_F(FwApp, APreventedExitChangesNothingButARestartGoesAhead) {
  Builder b = builder();
  auto app = b.build(test_context());
  int ready = 0;
  app->run([&](const AppHandle& h, RunEvent& e) {
    if (std::holds_alternative<run_event::Ready>(e)) {
      ++ready;
      // exit(3) raises an ExitRequested that the callback prevents. request_restart raises a
      // second one with restart set, whose prevention is ignored, so Exit and the restart follow
      // and Ready is seen only once.
      h.exit(3);
      h.request_restart();
    } else if (auto* request = std::get_if<run_event::ExitRequested>(&e)) {
      request->prevent_exit();
    }
  });
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(terminator_->exits.empty());
  ASSERT_EQ(terminator_->restarts.size(), 1u);
  // The restart plan carries the program file resolved at start, that is, the target of
  // /proc/self/exe.
  EXPECT_EQ(terminator_->restarts[0].program, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_THAT(terminator_->restarts[0].args, ElementsAre("corvane"));
  EXPECT_FALSE(terminator_->restarts[0].env.empty());

  EXPECT_THAT(event_names(),
              ElementsAre("ready", "exit_requested", "exit_requested", "exit", "restart"));
  const auto e = events();
  // The journal records the prevented request with its code. The restart's request is recorded
  // with prevented false even though the callback called prevent_exit, and the Exit carries 0.
  EXPECT_EQ(e[1]["code"], 3);
  EXPECT_EQ(e[1]["prevented"], true);
  EXPECT_EQ(e[2]["restart"], true);
  EXPECT_EQ(e[2]["prevented"], false);
  EXPECT_EQ(e[3]["code"], 0);
}

TEST_F(FwApp, JournalAndTrayFileLayout) {
  Builder b = builder();
  b.setup([](App& app) -> SetupResult {
    const AppHandle h = app.handle();
    StatusItemSpec spec;
    spec.id = "main";
    // A 36 by 36 icon with no pixel data; tray.json records only its size and the template flag.
    spec.icon = Icon{36, 36, {}};
    spec.icon_as_template = true;
    spec.tooltip = "corvane";
    spec.menu = h.build_menu({MenuItem::item("a", "A"), MenuItem::separator_item()});
    h.create_status_item(std::move(spec)).set_visible(true);
    // Non-ASCII text is journalled verbatim rather than escaped, as the regular expression below
    // expects.
    h.notify("Time Limit Reached", "été → 5 min");
    h.exit(0);
    return std::nullopt;
  });
  b.build(test_context())->run([](const AppHandle&, RunEvent&) {});
  // title is null because none was set; a separator item is written with only its separator key.
  EXPECT_EQ(*base::read_file(ui_dir_ / "tray.json"),
            R"({"id":"main","visible":true,"tooltip":"corvane","title":null,)"
            R"("icon":{"w":36,"h":36,"template":true},)"
            R"("menu":[{"id":"a","label":"A","enabled":true},{"separator":true}]})");
  std::ifstream in(ui_dir_ / "events.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            R"(\{"event":"tray","call":"create","value":"main","t":[0-9]+\})"));
  EXPECT_THAT(
      lines[2],
      ::testing::MatchesRegex(
          R"(\{"event":"notification","title":"Time Limit Reached","body":"été → 5 min","t":[0-9]+\})"));
}

TEST_F(FwApp, ACallThatChangesNothingLeavesTrayJsonAlone) {
  std::vector<ino_t> inodes;
  Builder b = builder();
  b.setup([&](App& app) -> SetupResult {
    const AppHandle h = app.handle();
    // tray.json is rewritten by renaming a new file over it, so a changed inode means a rewrite
    // happened.
    const auto inode = [&] {
      struct stat st {};
      ::stat((ui_dir_ / "tray.json").c_str(), &st);
      inodes.push_back(st.st_ino);
    };
    StatusItemSpec spec;
    spec.id = "main";
    spec.menu = h.build_menu({MenuItem::item("a", "A")});
    const StatusItem item = h.create_status_item(std::move(spec));
    item.set_title("x");
    inode();
    // Setting the same title again and setting an equal menu both leave the file untouched
    // (inodes[0] equals inodes[1]), and the repeated title is not journalled either.
    item.set_title("x");
    item.set_menu(h.build_menu({MenuItem::item("a", "A")}));
    inode();
    item.set_title("y");
    inode();
    h.exit(0);
    return std::nullopt;
  });
  b.build(test_context())->run([](const AppHandle&, RunEvent&) {});
  ASSERT_EQ(inodes.size(), 3u);
  EXPECT_EQ(inodes[0], inodes[1]);  // every rewrite is a rename of a new file
  EXPECT_NE(inodes[1], inodes[2]);
  EXPECT_THAT(*base::read_file(ui_dir_ / "tray.json"), ::testing::HasSubstr(R"("title":"y")"));
  std::ifstream in(ui_dir_ / "events.jsonl");
  int titles = 0;
  for (std::string line; std::getline(in, line);) {
    titles += line.find(R"("call":"set_title")") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(titles, 2);  // a title the item already shows is no call at all
}

// The title changes every second while paused: a state directory that refuses tray.json logs
// that once, not at every write, and once more when writes work again; the next failure after
// that is logged again.
TEST_F(FwApp, AFailingTrayJsonWriteIsLoggedOnceUntilWritesWorkAgain) {
  corvane_test::LogCapture log(base::log::Level::kDebug);
  const std::filesystem::path tray = ui_dir_ / "tray.json";
  // A directory in its place fails the rename whoever runs the test, root included.
  const auto block = [&] {
    std::filesystem::remove(tray);
    // The inner x keeps the directory non-empty, so a plain remove cannot delete it; the test uses
    // remove_all to clear it.
    std::filesystem::create_directories(tray / "x");
  };
  Builder b = builder();
  b.setup([&](App& app) -> SetupResult {
    const AppHandle h = app.handle();
    StatusItemSpec spec;
    spec.id = "main";
    spec.menu = h.build_menu({MenuItem::item("a", "A")});
    const StatusItem item = h.create_status_item(std::move(spec));
    block();
    // Five failing writes produce one error in the log.
    for (int i = 0; i < 5; ++i) item.set_title("t" + std::to_string(i));
    std::filesystem::remove_all(tray);
    // The first write that works again logs the single warning; "still" logs nothing.
    item.set_title("back");
    item.set_title("still");
    // Blocking again makes the next failure log a second error, which gives the counts of 2, 2 and
    // 1 below.
    block();
    item.set_title("again");
    item.set_title("and again");
    h.exit(0);
    return std::nullopt;
  });
  b.build(test_context())->run([](const AppHandle&, RunEvent&) {});
  EXPECT_EQ(log.count("[fw::headless] ERROR: cannot write tray.json: "), 2);
  EXPECT_EQ(log.count(" (logged once until a write works again)"), 2);
  EXPECT_EQ(log.count("[fw::headless] WARNING: tray.json written again in " + ui_dir_.string()), 1);
  std::filesystem::remove_all(tray);
}

TEST_F(FwApp, ControlSocketClicksInvokesAndReportsErrors) {
  std::vector<std::string> clicked;
  std::atomic<bool> ready{false};
  Builder b = builder();
  // Only "hello" is claimed; returning nullopt for anything else lets other commands fall through
  // to "unknown command".
  b.invoke_handler([](const AppHandle&, const Invocation& inv) -> std::optional<base::json::Value> {
    if (inv.command == "hello") return base::json::Value("hi");
    return std::nullopt;
  });
  b.setup([&](App& app) -> SetupResult {
    const AppHandle h = app.handle();
    StatusItemSpec spec;
    spec.id = "main";
    spec.menu = h.build_menu({MenuItem::item("a", "A"), MenuItem::item("off", "Off", false)});
    // Captures clicked by reference; the handler is called for each click on an enabled item the
    // socket names.
    spec.on_menu_event = [&](const AppHandle&, const std::string& id) { clicked.push_back(id); };
    h.create_status_item(std::move(spec));
    // Aggregate order: label "w", page "/page.html", title "Page", 400 by 300, not resizable.
    h.build_window(WindowSpec{"w", "/page.html", "Page", 400, 300, false});
    return std::nullopt;
  });
  auto app = b.build(test_context());
  std::thread client([&] {
    EXPECT_EQ(control("click a"), "ok");
    EXPECT_EQ(control("click off"), "error menu item off is disabled");
    EXPECT_EQ(control("click nope"), "error no menu item nope");
    EXPECT_EQ(control("bogus"), "error unknown command bogus");
    // An invoke line gives the window, the origin, the command and optional JSON arguments; a
    // success reply is "ok" followed by the JSON value.
    EXPECT_EQ(control("invoke w corvane-app://localhost hello"), R"(ok "hi")");
    // app|version answers with the context's package version, and window|title with the title of
    // the named window.
    EXPECT_EQ(control("invoke w corvane-app://localhost app|version"), R"(ok "2.9.7")");
    EXPECT_EQ(control("invoke w corvane-app://localhost window|title"), R"(ok "Page")");
    EXPECT_EQ(control("invoke w https://evil.example hello"), "error origin not allowed");
    EXPECT_EQ(control("invoke nope corvane-app://localhost hello"), "error no window nope");
    EXPECT_EQ(control("invoke w corvane-app://localhost window|set_title"),
              "error window|set_title is not allowed");
    EXPECT_EQ(control("invoke w corvane-app://localhost other"), "error unknown command other");
    EXPECT_EQ(
        control(R"(invoke w corvane-app://localhost process|open {"path":"file:///etc/passwd"})"),
        "error only https:// URLs may be opened");
    // The answer is stored before any dialog opens. The message_dialog that the callback shows on
    // ExitRequested takes it on the loop thread instead of refusing to wait.
    EXPECT_EQ(control("dialog-answer yes"), "ok");
    // The request is not prevented, so run ends with 7 after the dialog has taken "yes".
    EXPECT_EQ(control("request-exit 7"), "ok");
  });
  int dialog_answer = -1;
  const int code = app->run([&](const AppHandle& h, RunEvent& e) {
    if (std::holds_alternative<run_event::Ready>(e)) ready = true;
    if (std::holds_alternative<run_event::ExitRequested>(e)) {
      dialog_answer = h.message_dialog("Quit corvane?", "Sure?") ? 1 : 0;
    }
  });
  client.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(dialog_answer, 1);
  EXPECT_THAT(clicked, ElementsAre("a"));
  int invokes = 0;
  for (const auto& e : events()) {
    if (e["event"] == "invoke" && e["origin"] == "https://evil.example") {
      EXPECT_EQ(e["allowed"], false);
      EXPECT_EQ(e["ok"], false);
    }
    // Each of the eight invoke lines is journalled, whether it was refused for its origin, its
    // window, the policy or an unknown command.
    if (e["event"] == "invoke") ++invokes;
  }
  EXPECT_EQ(invokes, 8);
}

// Threads of this process with the given (cut) name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

template <class F>
bool eventually(F condition) {
  // Polls for up to about ten seconds, then checks the condition one last time and returns that
  // result.
  for (int i = 0; i < 1000 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST_F(FwApp, AStateDirectoryMadeAgainGetsItsJournalAndControlSocketBackAtTheNextWrite) {
  corvane_test::LogCapture log(base::log::Level::kDebug);
  std::optional<AppHandle> handle;
  Builder b = builder();
  b.setup([&](App& app) -> SetupResult {
    handle = app.handle();
    StatusItemSpec spec;
    spec.id = "main";
    spec.menu = handle->build_menu({MenuItem::item("a", "A")});
    handle->create_status_item(std::move(spec));
    return std::nullopt;
  });
  auto app = b.build(test_context());
  const auto notes = [&] {
    std::vector<std::string> titles;
    for (const auto& e : events()) {
      if (e["event"] == "notification") titles.push_back(e["title"].get<std::string>());
    }
    return titles;
  };
  std::thread client([&] {
    EXPECT_EQ(control("click a"), "ok");
    // Counts the socket's listener threads before the directory disappears, to compare after it is
    // restored.
    const int listeners = threads_named("ui-control");
    std::filesystem::remove_all(ui_dir_);
    handle->notify("gone", "");  // nowhere to write: dropped quietly
    std::filesystem::create_directory(ui_dir_);
    // An empty directory made again has no socket until the framework next writes something there.
    EXPECT_EQ(unix_socket::connect_to(ui_dir_ / "control.sock"), -1);
    // This write reopens the journal and binds a new control socket; the notification of "gone"
    // was dropped, so the new journal holds only "back".
    handle->notify("back", "");
    EXPECT_EQ(control("click a"), "ok");
    EXPECT_THAT(notes(), ElementsAre("back"));
    // The restore also rewrites tray.json from the status item's current state.
    EXPECT_THAT(*base::read_file(ui_dir_ / "tray.json"), HasSubstr(R"("id":"main")"));
    handle->notify("still", "");
    EXPECT_EQ(log.count("UI state restored in " + ui_dir_.string() +
                        ": events.jsonl reopened, control.sock listening again"),
              1);
    // The old socket's accept loop has ended; only the new one listens.
    EXPECT_TRUE(eventually([&] { return threads_named("ui-control") == listeners; }));

    // The journal alone removed: reopened, the socket left as it is.
    std::filesystem::remove(ui_dir_ / "events.jsonl");
    // Only the journal is reopened. The log search is a prefix of the earlier message too, so the
    // count of 2 covers both restores.
    handle->notify("journal", "");
    EXPECT_THAT(notes(), ElementsAre("journal"));
    EXPECT_EQ(log.count("UI state restored in " + ui_dir_.string() + ": events.jsonl reopened"), 2);
    // Ends run; the callback passed to run does nothing, so the exit code is 0.
    EXPECT_EQ(control("request-exit 0"), "ok");
  });
  EXPECT_EQ(app->run([](const AppHandle&, RunEvent&) {}), 0);
  client.join();
}

TEST_F(FwApp, FaultsFailOperationsAndPagesMustBeAssets) {
  base::create_directories(ui_dir_);
  // The fail file names operations that fail on every call.
  base::write_file_atomic(ui_dir_ / "fail", "notification\n");
  Builder b = builder();
  auto app = b.build(test_context());
  const AppHandle h = app->handle();
  EXPECT_THROW(h.notify("a", "b"), Error);
  EXPECT_THROW(h.notify("a", "b"), Error);  // a standing fault fails every time
  // A fault set over the socket fails only the next call: the first create throws and the second
  // succeeds.
  EXPECT_EQ(control("fail status_item"), "ok");
  EXPECT_THROW(h.create_status_item(StatusItemSpec{"main", {}, false, "", {}, {}}), Error);
  EXPECT_NO_THROW(h.create_status_item(StatusItemSpec{"main", {}, false, "", {}, {}}));
  // A page must be a key of a registered asset: a URL and an unknown key both throw.
  EXPECT_THROW(h.build_window(WindowSpec{"w", "https://example.com/", "x", 1, 1, true}), Error);
  EXPECT_THROW(h.build_window(WindowSpec{"w", "/missing.html", "x", 1, 1, true}), Error);
}

TEST_F(FwApp, DialogsTakeAGivenAnswerOrWaitOffTheLoopThread) {
  Builder b = builder();
  auto app = b.build(test_context());
  // This thread built the app, so it is the loop thread, although run is never called here.
  const AppHandle h = app->handle();
  const auto count = [&](const char* kind) {
    int n = 0;
    for (const auto& e : events()) n += e["event"] == kind ? 1 : 0;
    return n;
  };
  // Polls the journal for n dialog entries, then sleeps 100 ms more, because the entry is written
  // just before the dialog starts to wait.
  const auto wait_for_dialogs = [&](int n) {
    for (int i = 0; i < 100 && count("dialog") < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The journal shows a dialog just before it starts to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };

  // Two dialogs open on threads that may wait: answers reach them oldest first.
  std::atomic<int> first{-1}, second{-1};
  std::thread a([&] { first = h.message_dialog("A", "m") ? 1 : 0; });
  wait_for_dialogs(1);
  std::thread c([&] { second = h.message_dialog("B", "m") ? 1 : 0; });
  wait_for_dialogs(2);
  EXPECT_EQ(count("dialog_answered"), 0);
  // Answers go to the oldest waiting dialog first, so only a returns and second stays -1.
  EXPECT_EQ(control("dialog-answer yes"), "ok");
  a.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(control("dialog-answer no"), "ok");
  c.join();
  EXPECT_EQ(second, 0);

  // An answer given beforehand is taken at once, on the loop thread too; without one the loop
  // thread's dialog refuses to wait.
  EXPECT_EQ(control("dialog-answer yes"), "ok");
  EXPECT_TRUE(h.message_dialog("t", "m"));
  // With no stored answer, a dialog on the loop thread throws instead of waiting, and the journal
  // records its answer as null.
  EXPECT_THROW(h.message_dialog("t", "m"), Error);
  std::vector<std::string> answers;
  for (const auto& e : events()) {
    if (e["event"] == "dialog_answered") answers.push_back(e["answer"].dump());
  }
  EXPECT_THAT(answers, ElementsAre("\"yes\"", "\"no\"", "\"yes\"", "null"));
}

TEST_F(FwApp, WithoutAStateDirectoryDialogsAnswerNo) {
  Builder b = builder();
  b.backend(std::make_unique<HeadlessUi>(std::nullopt));
  auto app = b.build(test_context());
  // Without a state directory there is no socket to answer through, so a dialog returns No at once
  // on any thread.
  EXPECT_FALSE(app->handle().message_dialog("t", "m"));
  std::atomic<bool> answer{true};
  std::thread([&] { answer = app->handle().message_dialog("t", "m"); }).join();
  EXPECT_FALSE(answer);
}

TEST_F(FwApp, WindowBuiltRecordsThePlacementAndTitleBarAfterTheSize) {
  Builder b = builder();
  auto app = b.build(test_context());
  WindowSpec plain{"w", "/page.html", "Page", 400, 300, false};
  WindowSpec styled = plain;
  styled.label = "s";
  styled.centered = true;
  styled.focused = false;
  styled.title_bar = TitleBarStyle::kTransparent;
  styled.title_hidden = true;
  app->handle().build_window(plain);
  app->handle().build_window(styled);
  std::vector<std::string> records;
  for (auto e : events()) {
    if (e["event"] != "window_built") continue;
    // The timestamp differs on each run and is removed before the whole record is compared.
    e.erase("t");
    records.push_back(e.dump());
  }
  EXPECT_THAT(
      records,
      ElementsAre(
          R"({"event":"window_built","label":"w","url":"corvane-app://localhost/page.html",)"
          R"("title":"Page","width":400.0,"height":300.0,"resizable":false,)"
          R"("centered":false,"focused":true,"title_bar":"visible","title_hidden":false})",
          R"({"event":"window_built","label":"s","url":"corvane-app://localhost/page.html",)"
          R"("title":"Page","width":400.0,"height":300.0,"resizable":false,)"
          R"("centered":true,"focused":false,"title_bar":"transparent","title_hidden":true})"));
}

TEST_F(FwApp, ClosingTheLastWindowRequestsAnExitWithoutCode) {
  Builder b = builder();
  std::vector<std::optional<int>> requested;
  b.setup([](App& app) -> SetupResult {
    const AppHandle h = app.handle();
    h.build_window(WindowSpec{"w", "/page.html", "Page", 400, 300, false});
    // Queued work runs after setup has returned, so window_built comes before ready and the close
    // after it.
    h.run_on_main_async([h] { h.window("w")->close(); });
    return std::nullopt;
  });
  auto app = b.build(test_context());
  EXPECT_EQ(app->run([&](const AppHandle&, RunEvent& e) {
    if (auto* r = std::get_if<run_event::ExitRequested>(&e)) requested.push_back(r->code);
  }),
            0);
  // Closing the last window asks to exit with no code, and run returns 0.
  EXPECT_THAT(requested, ElementsAre(std::nullopt));
  EXPECT_THAT(event_names(),
              ElementsAre("window_built", "ready", "window_closed", "exit_requested", "exit"));
}

TEST_F(FwApp, DeepLinksKeepTheRegisteredSchemeAndHideTheQuery) {
  Builder b = builder();
  // Only arguments with the registered scheme count as deep links, so the https argument is left
  // out of deep_link_current.
  b.args({"corvane", "corvane://auth?api_key=SECRET", "https://example.com"});
  b.plugin(plugins::deep_link());
  std::vector<std::string> payloads;
  b.setup([&](App& app) -> SetupResult {
    const AppHandle h = app.handle();
    h.listen("deep-link://new-url", [&, h](const std::string& payload) {
      payloads.push_back(payload);
      h.exit(0);
    });
    return std::nullopt;
  });
  auto app = b.build(test_context());
  EXPECT_THAT(*app->handle().deep_link_current(), ElementsAre("corvane://auth?api_key=SECRET"));
  std::thread client(
      [&] { EXPECT_EQ(control(R"(deep-link ["ftp://x","CORVANE://auth?api_key=K2"])"), "ok"); });
  app->run([](const AppHandle&, RunEvent&) {});
  client.join();
  // Listeners get the surviving URLs as a JSON array, exactly as given and with their query.
  EXPECT_THAT(payloads, ElementsAre(R"(["CORVANE://auth?api_key=K2"])"));
  const std::string journal = *base::read_file(ui_dir_ / "events.jsonl");
  // The journal shows links in their log form: scheme (lower-cased), host and path.
  EXPECT_THAT(journal, HasSubstr(R"("event":"deep_link","urls":["corvane://auth"])"));
  // The journal keeps only the scheme, host and path of each link, so the query never reaches it.
  EXPECT_EQ(journal.find("K2"), std::string::npos);
}

TEST_F(FwApp, APanicInWorkBroughtToTheLoopIsAPanicOnMain) {
  // The threadsafe death-test style re-executes the test binary for the child, because this test
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder b = builder();
        b.setup([](App& app) -> SetupResult {
          const AppHandle h = app.handle();
          StatusItemSpec spec;
          spec.id = "main";
          spec.menu = h.build_menu({MenuItem::item("a", "A")});
          // The handler runs on the loop thread, so its panic reports as a panic there, ending
          // with code 101.
          spec.on_menu_event = [](const AppHandle&, const std::string&) { panic("menu boom"); };
          h.create_status_item(std::move(spec));
          return std::nullopt;
        });
        auto app = b.build(test_context());
        std::thread([this] { control("click a"); }).detach();
        run_main_guarded([&] { app->run([](const AppHandle&, RunEvent&) {}); });
      },
      ::testing::ExitedWithCode(101), "thread '.*' panicked at .*: menu boom");
}

TEST_F(FwApp, AFailedSetupPanicsOnMain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder b = builder();
        b.setup([](App&) -> SetupResult { return std::string("status_item failed"); });
        auto app = b.build(test_context());
        run_main_guarded([&] { app->run([](const AppHandle&, RunEvent&) {}); });
      },
      ::testing::ExitedWithCode(101), "panicked at .*: status_item failed");
}

TEST(FwSemVer, ParsesAndRefuses) {
  EXPECT_EQ(SemVer::parse("2.9.7")->text(), "2.9.7");
  EXPECT_EQ(SemVer::parse("1.0.0-beta.1+b5")->pre, "beta.1");
  // Parts compare as numbers, so 9 ranks below 10.
  EXPECT_LT(*SemVer::parse("2.9.7"), *SemVer::parse("2.10.0"));
  // Refused: a missing patch number, a leading zero, a non-numeric part and an empty pre-release
  // after the hyphen.
  for (const char* bad : {"", "2.9", "02.9.7", "2.9.x", "2.9.7-", "a.b.c"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

TEST(FwSemVer, OrdersByPrecedence) {
  // Each version ranks below the next one.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.2.0",         "2.0.0-rc.1",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after "+" plays no part in equality.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

}  // namespace
}  // namespace fw
