// tray_fixture.h
//
// TrayFixture: a headless application in a temp home, built on the test's thread (so that thread
// is the loop thread and status-item calls run inline), with AppState and a bridge that records
// what would go to the monitor (and says, as the test sets it, whether a monitor heard). Helpers
// read tray.json and the journal and drive the control socket. For tests of the tray, the menu and
// the menu actions. The tasks the application spawns run on threads the fixture joins before it
// restores the environment (HOME) they may read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "shell/framework/app.h"
#include "shell/framework/unix_socket.h"
#include "shell/src/app_context.h"
#include "shell/src/app_state.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/embedded_assets.h"
#include "shell/src/menu.h"
#include "shell/src/tray.h"
#include "tests/support/headless_backend.h"
#include "tests/support/temp_home.h"

namespace corvane_lib::testing {

class RecordingBridge final : public CompanionBridgeTrait {
 public:
  void send(const std::string& type, const std::optional<base::json::Value>& data) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(vellum_line_or_type(type, data));
  }
  // Recorded as send; says whether a monitor was there to be told (set_running).
  bool send_to_running(const std::string& type,
                       const std::optional<base::json::Value>& data) override {
    send(type, data);
    return running_.load();
  }
  void set_running(bool running) { running_.store(running); }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  static std::string vellum_line_or_type(const std::string& type,
                                         const std::optional<base::json::Value>& data) {
    return data ? type + " " + base::json::write(*data, base::json::Layout::kCompact) : type;
  }
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::atomic<bool> running_{true};
};

class NoExit final : public fw::Terminator {
 public:
  void exit(int) override {}
  void restart(const fw::RestartPlan&) override {}
};

class TrayFixture : public ::testing::Test {
 protected:
  TrayFixture() {
    // This machine's probe answers trusted: starting from that answer, the probe's refreshes on
    // the timer change nothing, and the tests see only what the tray itself does.
    state_->lock()->accessibility_granted = true;
    fw::Builder b;
    b.backend(corvane_test::headless_backend(ui_dir_))
        .terminator(std::make_shared<NoExit>())
        .args({"corvane"});
    b.task_spawner([this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks_.push_back(base::spawn_thread("async-task", std::move(task)));
    });
    b.manage<std::shared_ptr<CompanionBridgeTrait>>(bridge_);
    b.manage<SharedAppState>(state_);
    app_ = b.build(generate_context(embedded_assets()));
  }
  // Every task has ended before the members go, the temp home (and the HOME it set) last.
  ~TrayFixture() override {
    for (;;) {  // a task may spawn another
      std::vector<std::thread> tasks;
      {
        std::lock_guard<std::mutex> lock(tasks_mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) break;
      for (std::thread& task : tasks) task.join();
    }
  }

  fw::AppHandle handle() const { return app_->handle(); }

  // The status item as setup_tray makes it, without the timer thread.
  void create_item() {
    fw::StatusItemSpec spec;
    spec.id = kTrayId;
    spec.icon = tray_icon();
    spec.icon_as_template = true;
    spec.tooltip = "corvane";
    spec.menu = build_tray_menu(handle());
    handle().create_status_item(std::move(spec));
  }

  base::json::Value tray() const {
    std::ifstream in(ui_dir_ / "tray.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = base::json::parse(text);
    return parsed ? *parsed : base::json::Value();
  }
  base::json::Value title() const { return tray().value("title", base::json::Value()); }

  // The menu of tray.json as "id|label|e" (enabled) or "id|label|-" lines, "---" for separators.
  std::vector<std::string> menu_lines() const {
    std::vector<std::string> lines;
    const base::json::Value snapshot = tray();
    for (const auto& entry : snapshot["menu"]) {
      if (entry.contains("separator")) {
        lines.push_back("---");
      } else {
        lines.push_back(entry["id"].get<std::string>() + "|" + entry["label"].get<std::string>() +
                        (entry["enabled"].get<bool>() ? "|e" : "|-"));
      }
    }
    return lines;
  }

  std::vector<base::json::Value> events() const {
    std::vector<base::json::Value> out;
    std::ifstream in(ui_dir_ / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto v = base::json::parse(line)) out.push_back(*v);
    }
    return out;
  }

  std::string control(const std::string& line) const {
    const int fd = fw::unix_socket::connect_to(ui_dir_ / "control.sock");
    if (fd < 0) return "(no socket)";
    fw::unix_socket::write_all(fd, line + "\n");
    auto reply = fw::unix_socket::read_line(fd, 1 << 16, 10000);
    ::close(fd);
    return reply.value_or("(no reply)");
  }

  corvane_test::TempHome home_;
  std::filesystem::path ui_dir_ = home_.path() / "ui";
  std::shared_ptr<RecordingBridge> recording_ = std::make_shared<RecordingBridge>();
  std::shared_ptr<CompanionBridgeTrait> bridge_ = recording_;
  SharedAppState state_ = std::make_shared<fw::PoisonMutex<AppState>>();
  std::unique_ptr<fw::App> app_;

 private:
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;  // guarded by tasks_mu_
};

}  // namespace corvane_lib::testing
