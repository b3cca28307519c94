// Soak of the monitor's session engine: 200,000 passes of CorvaneMonitor::run_one_pass (about
// eleven and a half days of the loop at its 5-second interval) on a manual clock, with a real
// activity store on a temp file, a scripted foreground, a fake native bridge and a fake context
// capture. Each pass moves the clock 5 s; an application switch every 40 passes, a new page every
// 8 passes while a browser is in front, a new editor file every 120 passes (so the 15-second
// snapshot duty records a changed context now and then), a spell away from the keyboard every
// 10,000 passes and a two-hour sleep every 50,000. The store commits every row as it does in the
// program (WAL, synchronous FULL); the reload (60 s) reads config.json and the heartbeat (30 s)
// writes its file, as they do in the program.
//
// Prints the resident set (VmRSS) and SQLite's own heap (sqlite3_memory_used) at 10,000 passes,
// every 50,000 and at the end, the growth between the first and the last (also apart from
// SQLite's heap, whose page cache fills to its fixed cap as the file grows), and the CPU time per
// pass, split into user and system time (the commits' fsyncs are system time). The bare limit
// measured in the same run is a quiet pass: nothing changes in front and no duty is due, so it
// costs only the look at the foreground and the duty clocks. Goals: growth under 5 % between 10,000
// and 200,000 passes; resident set under 16 MB.
//
// Then the desktop context capture's share: the same rhythm for 10,000 passes on a fresh store,
// alternately with the real capture (window titles through Accessibility, the layout from the
// window list, no script) on a fake desktop bridge and without a capture, twice each, with the
// lower CPU per pass of each and the resident set of the last run with the capture. Goal: within
// +10 % of the run without it, under the same memory goals.
//
// Usage: bench_soak [passes]   (default 200000; the first measurement stays at 10,000)
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "corvane/config.h"
#include "corvane/context/context_capture.h"
#include "corvane/engine/monitor.h"
#include "corvane/probes/osascript_util.h"
#include "corvane/probes/url_watcher.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_native_bridge.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_home.h"

namespace {

using base::json::Value;
using corvane::ChangeReport;
using corvane::FrontmostApp;
using corvane::PageInfo;

constexpr long kFirstMark = 10'000;
constexpr long kDefaultPasses = 200'000;
constexpr long kQuietPasses = 100'000;
constexpr double kPassSeconds = 5.0;
constexpr int kSwitchEvery = 40;
constexpr int kPageEvery = 8;
constexpr int kFileEvery = 120;
constexpr long kIdleEvery = 10'000;
constexpr int kIdlePasses = 12;  // 60 s away: past the 120-second threshold after a minute
constexpr long kSleepEvery = 50'000;
constexpr long kCapturePasses = 10'000;
constexpr int kCaptureRounds = 2;  // without, with, without, with: load changes hit both alike

struct App {
  const char* bundle_id;
  const char* name;
  bool browser;
};

const App kApps[] = {
    {"com.apple.dt.Xcode", "Xcode", false},        {"com.google.Chrome", "Google Chrome", true},
    {"com.tinyspeck.slackmacgap", "Slack", false}, {"com.apple.Safari", "Safari", true},
    {"com.spotify.client", "Spotify", false},
};

// The foreground as the loop sees it: the application in front changes on a fixed rhythm, and a
// browser in front shows a new page on another.
class ScriptedForeground final : public corvane::ForegroundSource {
 public:
  long pass = 0;
  bool quiet = false;  // nothing changes

  ChangeReport detect_app_changes() override {
    if (quiet) return {};
    if (pass % kSwitchEvery == 0) {
      current_ = (current_ + 1) % std::size(kApps);
      ++page_;
      return {true, "[10:00:00] ACTIVATED - " + std::string(app().name),
              ChangeReport::Kind::kActivation};
    }
    if (app().browser && pass % kPageEvery == 0) {
      ++page_;
      return {true, "[10:00:00] URL CHANGED - " + std::string(app().name),
              ChangeReport::Kind::kPageChange};
    }
    return {};
  }
  FrontmostApp get_current_app_info() override {
    return {std::string(app().bundle_id), std::string(app().name)};
  }
  PageInfo browser_url_and_title(std::string_view) override {
    return {"https://docs.example.com/guide/" + std::to_string(page_ % 500) + "?tab=2",
            "Guide, chapter " + std::to_string(page_ % 500) + " \u2014 Docs"};
  }
  void adopt_current_app(const std::string&, const std::string&) override {}

  const App& app() const { return kApps[current_]; }

 private:
  std::size_t current_ = 0;
  long page_ = 0;
};

// Snapshots shaped like the desktop capture's, with a capture time that changes every call.
class SoakCapture final : public corvane::ContextCapture {
 public:
  long pass = 0;

  std::string capture_frontmost_window_title(const std::string& app_name) override {
    if (app_name == "Xcode") return "engine_" + std::to_string(pass / kFileEvery % 40) + ".cpp";
    return app_name + " \u2014 main window";
  }
  Value build_context_snapshot(const std::string& bundle_id, const std::string& app_name,
                               const std::string& url, const std::string& title,
                               const Value& system_state) override {
    Value snapshot = Value::object();
    snapshot["captured_at"] = "2025-12-15T10:00:" + std::to_string(10 + pass % 50) + "+00:00";
    snapshot["context_version"] = 1;
    snapshot["window_title"] = title;
    snapshot["artifact"] = Value{{"id", url.empty() ? "app:" + bundle_id + ":" + title
                                                    : "website:docs.example.com:" + title},
                                 {"type", url.empty() ? "app_context" : "website_page"}};
    snapshot["task_context"] = Value{{"kind", "focus"}, {"summary", app_name + ": " + title}};
    snapshot["meeting"] = Value{{"provider", ""}, {"is_meeting", false}};
    snapshot["media"] = Value{{"provider", ""}, {"is_playing", false}};
    snapshot["window_topology"] =
        Value{{"front_app_window_count", 2}, {"is_fullscreen_like", false}};
    snapshot["system_state"] = system_state;
    return snapshot;
  }
  Value infer_interruption_provenance(const Value&, const Value&, const Value&) override {
    return Value{{"primary", "self_initiated"},
                 {"confidence", 0.6},
                 {"reasons", Value::array({"no_recent_system_event"})}};
  }
  Value infer_outcome_labels(double duration, int url_changes, int context_changes,
                             const std::vector<std::string>& artifact_ids, const Value&,
                             const Value&) override {
    return Value{{"deep_work", duration > 120.0},
                 {"fragmented", url_changes + context_changes > 3},
                 {"artifact_count", artifact_ids.size()}};
  }
};

// The desktop application's end of the channel, which reads and drops every message.
class DroppingChannel final : public corvane::EngineChannel {
 public:
  long messages = 0;
  void send_status(bool) override { ++messages; }
  void send_app_switch(const std::string&, const std::string&, const std::string&) override {
    ++messages;
  }
  void send_config_warning(const std::string&) override { ++messages; }
  void send_moment(const Value&, const Value&, const Value&, const Value&, const Value&) override {
    ++messages;
  }
  void send_rules_status(const Value&) override { ++messages; }
  void send_rule_timer(const std::string&, const Value&, const Value&, bool) override {
    ++messages;
  }
  void send_limit_warning(const std::string&, double, const Value&, double) override { ++messages; }
  void send_limit_exceeded(const std::string&, double, const Value&) override { ++messages; }
};

// No child process is needed: idle time comes from the bridge.
class NoProcesses final : public base::ProcessRunner {
 public:
  base::RunResult run(const base::RunOptions&) override {
    base::RunResult result;
    result.outcome = base::RunResult::Outcome::kSpawnFailed;
    return result;
  }
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system CPU of the process so far (the store's and the heartbeat's fsyncs are system
// time).
std::pair<double, double> user_and_system_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Mark {
  long passes;
  long rss_kib;
  long long sqlite_bytes;
  long rows;
};

void print_mark(const Mark& m) {
  std::printf("  after %7ld passes: resident %6.2f MB, SQLite heap %5.2f MB, rows %ld\n", m.passes,
              static_cast<double>(m.rss_kib) / 1024.0,
              static_cast<double>(m.sqlite_bytes) / (1024.0 * 1024.0), m.rows);
}

// Forwards to the real capture and keeps the CPU time spent inside it, so the run can tell the
// capture's own work from the cost of storing its larger rows.
class TimedCapture final : public corvane::ContextCapture {
 public:
  explicit TimedCapture(corvane::ContextCapture& inner) : inner_(inner) {}
  double seconds = 0.0;

  std::string capture_frontmost_window_title(const std::string& app_name) override {
    const Timer timer(seconds);
    return inner_.capture_frontmost_window_title(app_name);
  }
  Value build_context_snapshot(const std::string& bundle_id, const std::string& app_name,
                               const std::string& url, const std::string& title,
                               const Value& system_state) override {
    const Timer timer(seconds);
    return inner_.build_context_snapshot(bundle_id, app_name, url, title, system_state);
  }
  Value infer_interruption_provenance(const Value& from, const Value& to,
                                      const Value& events) override {
    const Timer timer(seconds);
    return inner_.infer_interruption_provenance(from, to, events);
  }
  Value infer_outcome_labels(double duration, int url_changes, int context_changes,
                             const std::vector<std::string>& artifact_ids,
                             const Value& final_context, const Value& hints) override {
    const Timer timer(seconds);
    return inner_.infer_outcome_labels(duration, url_changes, context_changes, artifact_ids,
                                       final_context, hints);
  }

 private:
  struct Timer {
    explicit Timer(double& total) : total_(total), start_(thread_cpu_seconds()) {}
    ~Timer() { total_ += thread_cpu_seconds() - start_; }
    double& total_;
    double start_;
  };
  static double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  corvane::ContextCapture& inner_;
};

struct CaptureRun {
  double capture_per_pass_us = 0.0;  // inside the capture's own calls
  double cpu_per_pass_us = 0.0;
  double user_per_pass_us = 0.0;
  double system_per_pass_us = 0.0;
  long rss_first_kib = 0;  // after a tenth of the passes
  long rss_last_kib = 0;
  long long sqlite_first_bytes = 0;
  long long sqlite_last_bytes = 0;
  long rows = 0;
  long failed_passes = 0;
};

// kCapturePasses passes of the soak's rhythm on a fresh store `db_name`, with the desktop context
// capture on a fake desktop bridge when `real_capture`, else with no capture.
CaptureRun run_with_capture(bool real_capture, const char* db_name, corvane_test::TempHome& home) {
  corvane_test::ManualClock clock;
  NoProcesses processes;
  corvane_test::FakeNativeBridge bridge;
  bridge.offers.workspace_notifications = false;
  bridge.idle_seconds = 1.0;
  bridge.screen_list = {corvane::ScreenFrame{0, 0, 1440, 900}};
  for (long long pid = 1; pid <= static_cast<long long>(std::size(kApps)); ++pid) {
    const App& app = kApps[pid - 1];
    bridge.applications.push_back(corvane::RunningApplication{pid, app.bundle_id, app.name, false});
    bridge.accessibility_elements.push_back(pid);
    bridge.window_titles[{pid,
                          corvane::native::FocusedWindowTitle::WindowAttribute::kFocusedWindow}] =
        corvane_test::FakeNativeBridge::TitleRead{0, true, 0,
                                                  std::string(app.name) + " \u2014 main"};
  }
  ScriptedForeground foreground;
  DroppingChannel channel;
  base::StopToken stop;
  base::LineWriter out{-1};
  corvane::OsascriptRunner osascript{processes, clock};
  corvane::UrlWatcher watcher{bridge, osascript, out};
  corvane::MacOSContextCapture real{bridge, watcher, osascript, clock};
  TimedCapture capture(real);

  corvane::LocalConfig config = corvane::LocalConfig::load();
  auto db = std::make_shared<corvane::LocalActivityDB>(home.data_file(db_name), clock);
  corvane::CorvaneMonitor engine(
      config, db,
      corvane::MonitorDeps{clock, processes, bridge, foreground, real_capture ? &capture : nullptr,
                           nullptr, &stop, nullptr, &channel});
  engine.reset_duty_times();

  CaptureRun result;
  const double cpu_start = cpu_seconds();
  const auto [user_start, system_start] = user_and_system_seconds();
  for (long p = 1; p <= kCapturePasses; ++p) {
    foreground.pass = p;
    // The window of the application in front, as the window list shows it.
    const long long front_pid = 1 + static_cast<long long>(&foreground.app() - &kApps[0]);
    if (bridge.windows.empty() || bridge.windows[0].owner_pid != front_pid) {
      corvane::WindowInfo window;
      window.layer = 0;
      window.owner_pid = front_pid;
      window.owner_name = foreground.app().name;
      window.alpha = 1.0;
      window.bounds = corvane::WindowBounds{0.0, 25.0, 1280.0, 800.0};
      bridge.windows = {window};
    }
    clock.advance_seconds(kPassSeconds);
    try {
      engine.run_one_pass();
    } catch (const std::exception& e) {
      if (++result.failed_passes <= 3) std::fprintf(stderr, "pass %ld failed: %s\n", p, e.what());
    }
    if (p == kCapturePasses / 10) {
      result.rss_first_kib = resident_kib();
      result.sqlite_first_bytes = sqlite3_memory_used();
    }
  }
  const auto [user_end, system_end] = user_and_system_seconds();
  const double n = static_cast<double>(kCapturePasses);
  result.cpu_per_pass_us = 1e6 * (cpu_seconds() - cpu_start) / n;
  result.capture_per_pass_us = 1e6 * capture.seconds / n;
  result.user_per_pass_us = 1e6 * (user_end - user_start) / n;
  result.system_per_pass_us = 1e6 * (system_end - system_start) / n;
  result.rss_last_kib = resident_kib();
  result.sqlite_last_bytes = sqlite3_memory_used();
  result.rows = static_cast<long>(db->get_total_count());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const long passes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : kDefaultPasses;
  if (passes <= kFirstMark) {
    std::fprintf(stderr, "usage: bench_soak [passes > %ld]\n", kFirstMark);
    return 2;
  }

  corvane_test::TempHome home;  // HOME: the data directory, config.json and the heartbeat
  home.write_data_file("config.json", R"({"check_interval_seconds": 5})");
  corvane_test::ManualClock clock;
  NoProcesses processes;
  corvane_test::FakeNativeBridge bridge;
  bridge.offers = corvane_test::FakeNativeBridge::no_capabilities();
  bridge.offers.input_idle = true;
  bridge.offers.autorelease_pools = true;
  ScriptedForeground foreground;
  SoakCapture capture;
  DroppingChannel channel;
  base::StopToken stop;

  corvane::LocalConfig config = corvane::LocalConfig::load();
  config.ensure_dirs();
  auto db =
      std::make_shared<corvane::LocalActivityDB>(std::filesystem::path(config.db_path), clock);
  corvane::CorvaneMonitor engine(config, db,
                                 corvane::MonitorDeps{clock, processes, bridge, foreground,
                                                      &capture, nullptr, &stop, nullptr, &channel});
  engine.reset_duty_times();

  const auto rows = [&] { return static_cast<long>(db->get_total_count()); };
  std::vector<Mark> marks;
  const double cpu_start = cpu_seconds();
  const auto [user_start, system_start] = user_and_system_seconds();
  const double wall_start = wall_seconds();
  double cpu_at_first_mark = 0.0;
  long failed_passes = 0;

  for (long p = 1; p <= passes; ++p) {
    foreground.pass = p;
    capture.pass = p;
    // Away from the keyboard for a minute, then back.
    const long into_idle = p % kIdleEvery;
    bridge.idle_seconds = (into_idle >= 1 && into_idle <= kIdlePasses)
                              ? 100.0 + kPassSeconds * static_cast<double>(into_idle)
                              : 1.0;
    clock.advance_seconds(p % kSleepEvery == 0 ? 7200.0 : kPassSeconds);
    try {
      engine.run_one_pass();
    } catch (const std::exception& e) {
      if (++failed_passes <= 3) std::fprintf(stderr, "pass %ld failed: %s\n", p, e.what());
    }
    if (p == kFirstMark || p == passes || p % 50'000 == 0) {
      if (p == kFirstMark) cpu_at_first_mark = cpu_seconds() - cpu_start;
      marks.push_back(Mark{p, resident_kib(), sqlite3_memory_used(), rows()});
    }
  }
  const double cpu_total = cpu_seconds() - cpu_start;
  const auto [user_end, system_end] = user_and_system_seconds();
  const double wall_total = wall_seconds() - wall_start;

  // The bare limit: passes in which nothing changes and no duty is due.
  foreground.quiet = true;
  engine.reset_duty_times();
  const double quiet_start = cpu_seconds();
  for (long p = 1; p <= kQuietPasses; ++p) {
    clock.advance_seconds(1e-4);
    engine.run_one_pass();
  }
  const double quiet_cpu = cpu_seconds() - quiet_start;

  const Mark& first = marks.front();
  const Mark& last = marks.back();
  const double growth = 100.0 * static_cast<double>(last.rss_kib - first.rss_kib) /
                        static_cast<double>(first.rss_kib);
  // What the resident set grew by apart from SQLite's own heap (its page cache fills up to its
  // fixed cap as the file grows).
  const double sqlite_growth_kib =
      static_cast<double>(last.sqlite_bytes - first.sqlite_bytes) / 1024.0;
  const double growth_outside_sqlite =
      100.0 * (static_cast<double>(last.rss_kib - first.rss_kib) - sqlite_growth_kib) /
      static_cast<double>(first.rss_kib);
  const double last_mb = static_cast<double>(last.rss_kib) / 1024.0;
  const double per_pass_us = 1e6 * cpu_total / static_cast<double>(passes);
  const double late_per_pass_us =
      1e6 * (cpu_total - cpu_at_first_mark) / static_cast<double>(passes - kFirstMark);
  const double quiet_per_pass_us = 1e6 * quiet_cpu / static_cast<double>(kQuietPasses);

  std::printf(
      "Session engine soak: %ld passes (%.1f simulated days), %ld rows written, "
      "%ld channel messages, %ld failed passes\n",
      passes, static_cast<double>(passes) * kPassSeconds / 86400.0, last.rows, channel.messages,
      failed_passes);
  for (const Mark& m : marks) print_mark(m);
  std::printf("  resident growth %ld..%ld passes: %+.2f %% (goal < 5 %%): %s\n", first.passes,
              last.passes, growth, growth < 5.0 ? "met" : "MISSED");
  std::printf("  of it outside SQLite's heap: %+.2f %% (SQLite's heap grew %+.2f MB)\n",
              growth_outside_sqlite, sqlite_growth_kib / 1024.0);
  std::printf("  resident at the end: %.2f MB (goal < 16 MB): %s\n", last_mb,
              last_mb < 16.0 ? "met" : "MISSED");
  std::printf("  CPU per pass: %.1f us (after the first %ld: %.1f us); wall %.1f s for the run\n",
              per_pass_us, kFirstMark, late_per_pass_us, wall_total);
  std::printf("  of which user %.1f us and system %.1f us per pass\n",
              1e6 * (user_end - user_start) / static_cast<double>(passes),
              1e6 * (system_end - system_start) / static_cast<double>(passes));
  std::printf("  bare limit, a quiet pass: %.2f us; a soak pass costs %.1fx a quiet one\n",
              quiet_per_pass_us, per_pass_us / quiet_per_pass_us);

  CaptureRun without;
  CaptureRun with;
  long capture_failed = 0;
  for (int round = 0; round < kCaptureRounds; ++round) {
    const std::string suffix = std::to_string(round) + ".db";
    const CaptureRun plain = run_with_capture(false, ("without_capture_" + suffix).c_str(), home);
    const CaptureRun captured = run_with_capture(true, ("with_capture_" + suffix).c_str(), home);
    capture_failed += plain.failed_passes + captured.failed_passes;
    if (round == 0 || plain.cpu_per_pass_us < without.cpu_per_pass_us) without = plain;
    if (round == 0 || captured.cpu_per_pass_us < with.cpu_per_pass_us) {
      with = captured;
    } else {
      // Keep the last run's memory readings: it ran longest in this process.
      with.rss_first_kib = captured.rss_first_kib;
      with.rss_last_kib = captured.rss_last_kib;
      with.sqlite_first_bytes = captured.sqlite_first_bytes;
      with.sqlite_last_bytes = captured.sqlite_last_bytes;
    }
  }
  const double capture_ratio = with.cpu_per_pass_us / without.cpu_per_pass_us;
  const double capture_growth = 100.0 *
                                static_cast<double>(with.rss_last_kib - with.rss_first_kib) /
                                static_cast<double>(with.rss_first_kib);
  const double capture_sqlite_kib =
      static_cast<double>(with.sqlite_last_bytes - with.sqlite_first_bytes) / 1024.0;
  const double capture_growth_outside_sqlite =
      100.0 * (static_cast<double>(with.rss_last_kib - with.rss_first_kib) - capture_sqlite_kib) /
      static_cast<double>(with.rss_first_kib);
  const double capture_mb = static_cast<double>(with.rss_last_kib) / 1024.0;
  std::printf("Desktop context capture, %d runs of %ld passes each way:\n", kCaptureRounds,
              kCapturePasses);
  std::printf(
      "  CPU per pass: %.1f us with the real capture, %.1f us without: %+.1f %% (goal <= "
      "+10 %%): %s\n",
      with.cpu_per_pass_us, without.cpu_per_pass_us, 100.0 * (capture_ratio - 1.0),
      capture_ratio <= 1.10 ? "met" : "MISSED");
  std::printf(
      "  resident with it: %.2f MB (goal < 16 MB): %s; growth over its last 90 %% of passes "
      "%+.2f %% (goal < 5 %%): %s\n",
      capture_mb, capture_mb < 16.0 ? "met" : "MISSED", capture_growth,
      capture_growth < 5.0 ? "met" : "MISSED");
  std::printf(
      "  CPU inside the capture's own calls: %.1f us per pass; the rest of the difference is "
      "storing the snapshots (JSON text, SQLite, the commits' fsyncs)\n",
      with.capture_per_pass_us);
  std::printf("  of it outside SQLite's heap: %+.2f %% (the fresh store's heap grew %+.2f MB)\n",
              capture_growth_outside_sqlite, capture_sqlite_kib / 1024.0);
  std::printf(
      "  user %.1f / system %.1f us per pass with it, %.1f / %.1f without; rows %ld with "
      "it, %ld without (the snapshots' own rows and bytes are committed too)\n",
      with.user_per_pass_us, with.system_per_pass_us, without.user_per_pass_us,
      without.system_per_pass_us, with.rows, without.rows);
  failed_passes += capture_failed;
  return failed_passes == 0 ? 0 : 1;
}
