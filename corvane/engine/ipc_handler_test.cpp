#include "corvane/engine/ipc_handler.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "corvane/engine/monitor.h"
#include "corvane/receiver/browser_receiver.h"
#include "tests/support/fake_native_bridge.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/manual_clock.h"
#include "tests/support/polling.h"
#include "tests/support/scripted_process_runner.h"
#include "tests/support/temp_home.h"

namespace {

using base::json::Value;
using corvane::CorvaneMonitor;
using corvane::IPCHandler;
using corvane_test::LogCapture;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every line the handler writes, with its "\n".
class CapturedOutput {
 public:
  CapturedOutput() {
    writer_.set_capture([this](std::string_view bytes) { lines_.emplace_back(bytes); });
  }
  base::LineWriter& writer() { return writer_; }
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  base::LineWriter writer_{-1};
  std::vector<std::string> lines_;
};

// --- the message lines ---

TEST(IPCHandlerSend, EveryBuilderWritesItsExactLine) {
  CapturedOutput out;
  IPCHandler ipc(nullptr, -1, out.writer());
  struct Case {
    std::function<void()> send;
    std::string line;
  };
  const Value rule_status = {{"name", "Social"}, {"remaining_minutes", 12.5}};
  const Case cases[] = {
      {[&] { ipc.send_status(true); },
       R"({"type": "status", "data": {"is_monitoring": true, "current_app": "", )"
       R"("unsynced_count": 0}})"},
      {[&] { ipc.send_status(false); },
       R"({"type": "status", "data": {"is_monitoring": false, "current_app": "", )"
       R"("unsynced_count": 0}})"},
      {[&] { ipc.send_app_switch("None", "Xcode", ""); },
       R"({"type": "app_switch", "data": {"from": "None", "to": "Xcode", "url": ""}})"},
      {[&] { ipc.send_app_switch("Xcode", "Safari", "https://a.example/x?q=1"); },
       R"({"type": "app_switch", "data": {"from": "Xcode", "to": "Safari", )"
       R"("url": "https://a.example/x?q=1"}})"},
      // An empty list is still data.
      {[&] { ipc.send_rules_status(Value::array()); },
       R"({"type": "rules_status", "data": {"rules": []}})"},
      {[&] { ipc.send_rules_status(Value::array({rule_status})); },
       R"({"type": "rules_status", "data": {"rules": [{"name": "Social", )"
       R"("remaining_minutes": 12.5}]}})"},
      {[&] { ipc.send_rule_timer("YouTube", 12.46, 30, true); },
       R"({"type": "rule_timer", "data": {"rule": "YouTube", "remaining_minutes": 12.5, )"
       R"("limit_minutes": 30, "active": true}})"},
      {[&] { ipc.send_rule_timer("YouTube", 29.96, 30.0, true); },
       R"({"type": "rule_timer", "data": {"rule": "YouTube", "remaining_minutes": 30.0, )"
       R"("limit_minutes": 30.0, "active": true}})"},
      {[&] { ipc.send_rule_timer("", 0, 0, false); },
       R"({"type": "rule_timer", "data": {"rule": "", "remaining_minutes": 0, )"
       R"("limit_minutes": 0, "active": false}})"},
      {[&] { ipc.send_limit_warning("Social media", 25.54, 30, 4.46); },
       R"({"type": "limit_warning", "data": {"rule": "Social media", "usage_minutes": 25.5, )"
       R"("limit_minutes": 30, "remaining_minutes": 4.5}})"},
      // The limit is the rule's own value, not rounded.
      {[&] { ipc.send_limit_exceeded("Social media", 30.04, 45.25); },
       R"({"type": "limit_exceeded", "data": {"rule": "Social media", "usage_minutes": 30.0, )"
       R"("limit_minutes": 45.25}})"},
      {[&] { ipc.send_moment(7, "streak", "Caf\u00e9 \U0001F389", "Line\nnext \"q\"", 1); },
       R"({"type": "moment", "data": {"id": 7, "moment_type": "streak", )"
       R"("title": "Caf\u00e9 \ud83c\udf89", "message": "Line\nnext \"q\"", "priority": 1}})"},
      {[&] { ipc.send_moment("m-1", "system", "", "", 3); },
       R"({"type": "moment", "data": {"id": "m-1", "moment_type": "system", "title": "", )"
       R"("message": "", "priority": 3}})"},
      {[&] { ipc.send_config_warning(corvane::SYNC_DISABLED_WARNING); },
       R"({"type": "config_warning", "data": {"message": "Sync disabled \u2014 sign in from )"
       R"(the tray menu to connect your device."}})"},
      {[&] { ipc.send_sync_status(3); },
       R"({"type": "sync_status", "data": {"unsynced_count": 3, "last_error": null}})"},
      {[&] { ipc.send_sync_status(0, "timed out"); },
       R"({"type": "sync_status", "data": {"unsynced_count": 0, "last_error": "timed out"}})"},
      // Without data, or with empty data, the member is left out.
      {[&] { ipc.send("ping"); }, R"({"type": "ping"})"},
      {[&] { ipc.send("ping", Value::object()); }, R"({"type": "ping"})"},
      {[&] { ipc.send("ping", Value(nullptr)); }, R"({"type": "ping"})"},
  };
  for (const Case& c : cases) {
    c.send();
    EXPECT_THAT(out.take(), ElementsAre(c.line + "\n"));
  }
}

TEST(IPCHandlerSend, AValueWithoutJsonFormIsLoggedAndDropped) {
  CapturedOutput out;
  IPCHandler ipc(nullptr, -1, out.writer());
  LogCapture log;
  ipc.send_limit_exceeded("Social media", std::nan(""), 30);
  EXPECT_THAT(out.take(), IsEmpty());
  EXPECT_EQ(log.count("[corvane.ipc_handler] ERROR: IPC send error: "), 1);
}

TEST(IPCHandlerSend, AClosedOutputIsLoggedAndNeverRaises) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  base::LineWriter writer(fds[1]);
  IPCHandler ipc(nullptr, -1, writer);
  // The companions ignore SIGPIPE; here it is blocked for this thread and the one raised taken.
  sigset_t pipe_set, previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  LogCapture log;
  ipc.send_status(true);
  ipc.send_config_warning("still going");
  const timespec zero{0, 0};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0 || errno == EINTR) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[1]);
  EXPECT_EQ(log.count("[corvane.ipc_handler] ERROR: IPC send error: Broken pipe"), 2);
}

// --- the reader ---

// A pipe whose write end a thread fills with `input` and then closes, so the reader sees the
// end of input after it (also for more than a pipe holds).
class FedPipe {
 public:
  explicit FedPipe(std::string input) {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    writer_ = std::thread([this, input = std::move(input)] {
      std::string_view rest = input;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds_[1], rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds_[1]);
    });
  }
  ~FedPipe() {
    writer_.join();
    ::close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

std::vector<std::string> compact(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(base::json::write(v, base::json::Layout::kCompact));
  return out;
}

TEST(IPCHandlerReader, SkipsNoiseHandsOverObjectsAndEndsAtANonObject) {
  FedPipe input(
      "   \t \n"
      "\n"
      "plain words here\n"
      "{\"type\": \"bad\xff\"}\n"
      "{\"type\": \"update_config\", \"data\": {\"rules\": [1, 2]}}\r\n"
      "  {\"type\":\"other\"}  \n"
      "[1]\n"
      "{\"type\": \"stop_monitoring\"}\n");
  std::vector<Value> got;
  IPCHandler ipc([&](const Value& m) { got.push_back(m); }, input.read_fd());
  LogCapture log;
  ipc.read_loop();

  EXPECT_THAT(compact(got), ElementsAre(R"({"type":"update_config","data":{"rules":[1,2]}})",
                                        R"({"type":"other"})"));
  EXPECT_EQ(log.count("[corvane.ipc_handler] WARNING: Invalid IPC message: "), 2);
  EXPECT_EQ(log.count("[corvane.ipc_handler] WARNING: Invalid IPC message: line is not valid "
                      "UTF-8"),
            1);
  EXPECT_EQ(log.count("[corvane.ipc_handler] ERROR: IPC read error: "), 1);
}

TEST(IPCHandlerReader, EndOfInputEndsTheReaderAfterTheLastLine) {
  FedPipe input("{\"type\": \"a\"}\n{\"type\": \"b\"}");
  std::vector<Value> got;
  IPCHandler ipc([&](const Value& m) { got.push_back(m); }, input.read_fd());
  LogCapture log;
  ipc.read_loop();  // returns: the end of input is the end
  EXPECT_THAT(compact(got), ElementsAre(R"({"type":"a"})", R"({"type":"b"})"));
  EXPECT_EQ(log.count("IPC read error"), 0);
}

TEST(IPCHandlerReader, AHandlerErrorEndsTheReader) {
  FedPipe input("{\"type\": \"a\"}\n{\"type\": \"b\"}\n");
  int calls = 0;
  IPCHandler ipc(
      [&](const Value&) {
        ++calls;
        throw std::runtime_error("boom");
      },
      input.read_fd());
  LogCapture log;
  ipc.read_loop();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.count("[corvane.ipc_handler] ERROR: IPC read error: boom"), 1);
}

TEST(IPCHandlerReader, AnOverlongLineIsSkippedToItsEnd) {
  const std::string overlong(IPCHandler::kMaxLineBytes + 10, ' ');
  FedPipe input("{\"type\": \"a\", \"pad\": \"" + overlong + "\"}\n{\"type\": \"b\"}\n");
  std::vector<Value> got;
  IPCHandler ipc([&](const Value& m) { got.push_back(m); }, input.read_fd());
  LogCapture log;
  ipc.read_loop();
  EXPECT_THAT(compact(got), ElementsAre(R"({"type":"b"})"));
  EXPECT_EQ(log.count("WARNING: Invalid IPC message: line longer than 1048576 bytes"), 1);
}

// A pipe the test writes to line by line.
class OpenPipe {
 public:
  OpenPipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~OpenPipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }
  // Bytes written and not yet read.
  int unread() const {
    int n = 0;
    ::ioctl(fds_[0], FIONREAD, &n);
    return n;
  }
  void write(const std::string& text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Handler calls seen from the reader thread.
class Calls {
 public:
  void add(const Value& message) {
    std::lock_guard lock(mu_);
    types_.push_back(message.value("type", ""));
    threads_.push_back(base::current_thread_name());
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return types_.size() >= count; });
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mu_);
    return types_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> types_;    // guarded by mu_
  std::vector<std::string> threads_;  // guarded by mu_
};

TEST(IPCHandlerReader, StartReadsOnItsOwnThreadWithTheHandlerSetLater) {
  OpenPipe input;
  Calls calls;
  LogCapture log;
  IPCHandler ipc(nullptr, input.read_fd());
  std::atomic<long> reader_tid{0};
  ipc.set_message_handler([&](const Value& m) {
    reader_tid.store(static_cast<long>(::gettid()));
    calls.add(m);
  });
  ipc.start();
  EXPECT_TRUE(ipc.running());
  EXPECT_EQ(log.count("[corvane.ipc_handler] INFO: IPC handler started"), 1);
  input.write("{\"type\": \"update_config\"}\n");
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_THAT(calls.threads(), ElementsAre("corvane-ipc"));
  ipc.stop();
  EXPECT_FALSE(ipc.running());
  // A stop that lands while the reader is on its way back to read() ends it before it reads
  // again; one that finds it blocked in read() ends it on the next line, which it takes without
  // handing it over. Either way the reader ends, no handler runs, and the pipe may close.
  const std::string next = "{\"type\": \"stop_monitoring\"}\n";
  input.write(next);
  const auto reader_running = [&] {
    for (const auto& t : base::registered_threads()) {
      if (t.tid == reader_tid.load()) return true;
    }
    return false;
  };
  EXPECT_TRUE(corvane_test::wait_until([&] { return !reader_running(); }, 30.0))
      << "the reader ends after stop()";
  EXPECT_THAT(input.unread(), AnyOf(0, static_cast<int>(next.size())))
      << "the line is taken whole or left whole";
  EXPECT_THAT(calls.types(), ElementsAre("update_config"));
}

TEST(IPCHandlerReader, NoHandlerCallAfterStop) {
  OpenPipe input;
  Calls calls;
  IPCHandler ipc([&](const Value& m) { calls.add(m); }, input.read_fd());
  std::thread reader([&] { ipc.read_loop(); });
  input.write("{\"type\": \"a\"}\n");
  ASSERT_TRUE(calls.wait_for(1));
  ipc.stop();
  input.write("{\"type\": \"b\"}\n{\"type\": \"c\"}\n");
  input.close_write();
  reader.join();
  EXPECT_THAT(calls.types(), ElementsAre("a"));
}

// --- the engine's command handling ---

class Foreground final : public corvane::ForegroundSource {
 public:
  corvane::FrontmostApp app{"com.apple.dt.Xcode", "Xcode"};
  std::function<void()> on_detect;
  corvane::ChangeReport detect_app_changes() override {
    if (on_detect) on_detect();
    return {};
  }
  corvane::FrontmostApp get_current_app_info() override { return app; }
  corvane::PageInfo browser_url_and_title(std::string_view) override { return {}; }
  void adopt_current_app(const std::string&, const std::string&) override {}
};

class Rules final : public corvane::SessionRules {
 public:
  int reloads = 0;
  int broadcasts = 0;
  void check_rule_at_session_start(const corvane::UsageSession&) override {}
  void clear_rule_timer() override {}
  void check_current_session_limits(corvane::UsageSession*) override {}
  void check_page_change(const corvane::UsageSession&, const std::string&,
                         const std::string&) override {}
  void on_loop_start(base::UnixMicros) override {}
  void reload_rules() override { ++reloads; }
  void broadcast_rules_status() override { ++broadcasts; }
};

// A report to the receiver; true when it was answered 200.
bool post_report(int port) {
  return corvane_test::post_browser_event(
      port, R"({"event_type": "browser_navigation", "url": "https://example.com/", )"
            R"("metadata": {"browser": "chrome"}})");
}

class EngineCommands : public ::testing::Test {
 protected:
  EngineCommands() {
    bridge_.offers = corvane_test::FakeNativeBridge::no_capabilities();
    runner_.on("ioreg",
               {corvane_test::ScriptedProcessRunner::output("    | |   \"HIDIdleTime\" = 0\n")});
    db_ = std::make_shared<corvane::LocalActivityDB>(home_.data_dir() / "activity.db", clock_);
    corvane::LocalConfig config;
    config.check_interval_seconds = 0.01;
    monitor_ = std::make_unique<CorvaneMonitor>(
        config, db_,
        corvane::MonitorDeps{clock_, runner_, bridge_, foreground_, nullptr, &rules_, &stop_,
                             &receiver_, &ipc_});
  }

  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& row : db_->get_unsynced_batch()) out.push_back(row.event_type);
    return out;
  }
  std::vector<std::string> sent_types() {
    std::vector<std::string> out;
    for (const std::string& line : out_.take()) {
      const auto message = base::json::parse(line);
      out.push_back(message ? message->value("type", "") : "?");
    }
    return out;
  }
  void command(const std::string& json) { monitor_->handle_ipc_message(*base::json::parse(json)); }

  corvane_test::TempHome home_;
  corvane_test::ManualClock clock_;
  corvane_test::ScriptedProcessRunner runner_;
  corvane_test::FakeNativeBridge bridge_;
  Foreground foreground_;
  Rules rules_;
  base::StopToken stop_;
  corvane::BrowserReceiver receiver_{0, 5.0, clock_, &stop_};
  CapturedOutput out_;
  IPCHandler ipc_{nullptr, -1, out_.writer()};
  std::shared_ptr<corvane::LocalActivityDB> db_;
  std::unique_ptr<CorvaneMonitor> monitor_;
};

TEST_F(EngineCommands, StopDuringTheLoopPausesAndEndsIt) {
  int passes = 0;
  bool stored_before = false;
  foreground_.on_detect = [&] {
    clock_.advance_seconds(2);
    if (++passes == 1) stored_before = post_report(receiver_.port());
    if (passes == 2) command(R"({"type": "stop_monitoring", "data": {"reason": "pause"}})");
  };
  monitor_->monitor_loop();

  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(monitor_->is_monitoring());
  EXPECT_EQ(monitor_->loop_state(), CorvaneMonitor::LoopState::kEnded);
  EXPECT_EQ(home_.read_data_file("paused"), "1");
  EXPECT_THAT(types(), ElementsAre("monitoring_start", "session_start", "browser_navigation",
                                   "session_end", "monitoring_end"));
  EXPECT_EQ(db_->get_unsynced_batch()[3].metadata["end_reason"], "monitor_stop");
  EXPECT_THAT(sent_types(), ElementsAre("status", "config_warning", "status"));
  // Recording is off now: a report is answered but not kept.
  EXPECT_TRUE(stored_before);
  EXPECT_TRUE(post_report(receiver_.port()));
  EXPECT_EQ(receiver_.get_event_counter(), 1);
}

TEST_F(EngineCommands, StopBeforeTheLoopStartIsKept) {
  ASSERT_TRUE(monitor_->claim_loop());
  command(R"({"type": "stop_monitoring"})");
  int passes = 0;
  foreground_.on_detect = [&] {
    if (++passes == 3) monitor_->stop_monitoring();  // only a lost stop gets here
  };
  monitor_->monitor_loop();

  EXPECT_EQ(passes, 0);
  EXPECT_EQ(home_.read_data_file("paused"), "1");
  EXPECT_THAT(types(), ElementsAre("monitoring_start", "monitoring_end"));
  EXPECT_THAT(sent_types(), ElementsAre("status", "config_warning", "status"));
  EXPECT_TRUE(post_report(receiver_.port()));
  EXPECT_EQ(receiver_.get_event_counter(), 0);
}

TEST_F(EngineCommands, AFailedPausedWriteStillStops) {
  std::filesystem::create_directories(home_.data_file("paused"));  // rename onto it fails
  command(R"({"type": "stop_monitoring"})");
  EXPECT_FALSE(monitor_->is_monitoring());
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_file("paused")));
}

TEST_F(EngineCommands, UpdateConfigReloadsTheRulesOnly) {
  command(R"({"type": "update_config", "data": {"anything": [1]}})");
  EXPECT_EQ(rules_.reloads, 1);
  EXPECT_EQ(rules_.broadcasts, 0);
  EXPECT_THAT(sent_types(), IsEmpty());
}

TEST_F(EngineCommands, StartRunsALoopOnlyWhenNoneWasEverClaimed) {
  // Claimed by the main thread (the process start): nothing happens.
  {
    CorvaneMonitor& m = *monitor_;
    ASSERT_TRUE(m.claim_loop());
    command(R"({"type": "start_monitoring"})");
    EXPECT_EQ(m.loop_state(), CorvaneMonitor::LoopState::kStarting);
    EXPECT_THAT(types(), IsEmpty());
  }
  // While the loop runs, and after it ended: still one loop.
  int passes = 0;
  foreground_.on_detect = [&] {
    if (++passes == 1) {
      command(R"({"type": "start_monitoring"})");
      monitor_->stop_monitoring();
    }
  };
  monitor_->monitor_loop();
  command(R"({"type": "start_monitoring"})");
  EXPECT_EQ(passes, 1);
  EXPECT_THAT(types(),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
  EXPECT_FALSE(monitor_->claim_loop());
}

TEST_F(EngineCommands, StartWithoutAClaimedLoopRunsOneOnTheCallingThread) {
  foreground_.on_detect = [&] { monitor_->stop_monitoring(); };
  command(R"({"type": "start_monitoring"})");
  EXPECT_EQ(monitor_->loop_state(), CorvaneMonitor::LoopState::kEnded);
  EXPECT_THAT(types(),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
}

TEST_F(EngineCommands, OtherMessagesAreIgnoredAndNonObjectsRaise) {
  for (const char* json : {R"({"type": "shutdown"})", R"({})", R"({"type": 5})",
                           R"({"data": {"type": "stop_monitoring"}})"}) {
    command(json);
  }
  EXPECT_EQ(rules_.reloads, 0);
  EXPECT_FALSE(home_.data_file_exists("paused"));
  EXPECT_EQ(monitor_->loop_state(), CorvaneMonitor::LoopState::kNotRunning);
  for (const char* json : {"[1]", "\"stop_monitoring\"", "null"}) {
    EXPECT_THROW(command(json), std::invalid_argument) << json;
  }
}

}  // namespace
