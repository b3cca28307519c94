// Black-box test of the crash forwarding with a telemetry key: the desktop application's crash
// record left in ~/.corvane reaches the (fake) telemetry service as a native_crash event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_hooks.h"

namespace corvane_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A crash record planted in the data directory before the monitor starts must be reported, logged,
// deleted and finally uploaded as a native_crash event. Both paths get standing answers, so every
// request to them gets the same reply; any other path gets 404.
TEST(MonitorTelemetry, PendingCrashArrivesAsNativeCrashEvent) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  FakeHttpService service;
  ScriptedAnswer session;
  session.body = R"({"session_token": "tok-1", "expires_in": 3600, "customer_id": "c1"})";
  service.answer("/auth/session", session);
  ScriptedAnswer accepted;
  accepted.body = R"({"accepted": 1})";
  service.answer("/ingest", accepted);

  TempHome home;
  const std::string record =
      R"({"source":"vellum","error_type":"NativePanic","message":"boom","location":"src/lib.rs:10:5","app_version":"2.9.7","thread":"main"})";
  home.write_data_file("pending_crash.json", record);

  Environment env = child_environment(home.path());
  // The key is "qmk_live" plus 43 'A's, 51 characters in all; the last check looks for its prefix
  // in stderr, so no part of the key may be logged.
  env["QUILLMETRY_VELLUM_API_KEY"] = "qmk_live" + std::string(43, 'A');
  env["CORVANE_TEST_TELEMETRY_ORIGIN"] = service.origin();
  ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string()}, env});

  ASSERT_TRUE(monitor.wait_for_stderr(
      "[corvane.crash_reporting] INFO: Reported native crash: NativePanic at src/lib.rs:10:5"));
  // The record is deleted after the report is logged; the banner comes later in the start.
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));  // the stop handlers are in place
  EXPECT_FALSE(home.data_file_exists("pending_crash.json"));
  monitor.signal(SIGTERM);
  // Status 0 after SIGTERM means the stop handlers ran rather than the default signal action.
  EXPECT_EQ(monitor.wait(), 0);

  // The exit hook flushes what the sender still holds, so the event has arrived by now.
  bool found = false;
  // Each upload is a JSON batch with an "events" array; custom_data must equal the record as
  // parsed, so the forwarded payload is the whole record unchanged.
  for (const RecordedRequest& request : service.requests_to("/ingest")) {
    const auto batch = base::json::parse(request.body);
    ASSERT_TRUE(batch.has_value()) << request.body;
    for (const auto& event : (*batch)["events"]) {
      if (event.value("custom_event_name", "") != "native_crash") continue;
      found = true;
      EXPECT_EQ(event.value("custom_level", ""), "critical");
      EXPECT_EQ(event["custom_data"], *base::json::parse(record));
    }
  }
  // The upload count only explains a failure; found stays false when no batch holds a native_crash
  // event.
  EXPECT_TRUE(found) << "no native_crash event among " << service.count("/ingest") << " uploads";
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("qmk_live")));
}

// The fake telemetry service and a monitor environment that reports to it.
class MonitorTelemetryRun {
 public:
  // The member order matters: service and home are built before this body runs, so home.path() and
  // service.origin() are ready for env.
  MonitorTelemetryRun() {
    ScriptedAnswer session;
    session.body = R"({"session_token": "tok-1", "expires_in": 3600})";
    service.answer("/auth/session", session);
    // Ingest uploads get 200 with an empty JSON object, with no delay.
    service.answer("/ingest", ScriptedAnswer{200, "{}", {}, 0});
    env = child_environment(home.path());
    env["QUILLMETRY_VELLUM_API_KEY"] = "qmk_live" + std::string(43, 'A');
    env["CORVANE_TEST_TELEMETRY_ORIGIN"] = service.origin();
  }

  // Returns copies of the events whose "event" field equals kind, in upload order. Unlike the
  // first test, a batch that does not parse is skipped silently.
  std::vector<base::json::Value> events(const std::string& kind) const {
    std::vector<base::json::Value> out;
    for (const RecordedRequest& request : service.requests_to("/ingest")) {
      const auto batch = base::json::parse(request.body);
      if (!batch) continue;
      for (const auto& event : (*batch)["events"]) {
        if (event.value("event", "") == kind) out.push_back(event);
      }
    }
    return out;
  }

  FakeHttpService service;
  TempHome home;
  Environment env;
};

// The first monitor sits in its own scope, so its process is gone before the record is read and
// the next monitor starts.
TEST(MonitorTelemetry, AFatalSignalLeavesARecordThatTheNextStartForwards) {
  MonitorTelemetryRun run;
  {
    ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string()}, run.env});
    ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
    // A fatal signal must leave a record behind and a nonzero exit status.
    monitor.signal(SIGSEGV);
    EXPECT_NE(monitor.wait(), 0);
  }
  const auto text = run.home.read_data_file("pending_crash.json");
  ASSERT_TRUE(text.has_value());
  const auto record = base::json::parse(*text);
  ASSERT_TRUE(record.has_value()) << *text;
  EXPECT_EQ((*record)["source"], "corvane-monitor");
  EXPECT_EQ((*record)["error_type"], "FatalSignal");
  EXPECT_EQ((*record)["message"], "SIGSEGV");
  EXPECT_EQ((*record)["thread"], "MainThread");
  // The record is readable and writable by its owner only.
  EXPECT_EQ(mode_of(run.home.data_file("pending_crash.json")), 0600);

  // The same home and service are reused, so the second start finds the record the crash left.
  ChildProcess next(ProcessSpec{{bin("corvane-monitor").string()}, run.env});
  ASSERT_TRUE(next.wait_for_stdout("Press Ctrl+C to stop"));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
  EXPECT_FALSE(run.home.data_file_exists("pending_crash.json"));
  bool forwarded = false;
  // The record parsed before the second start is the expected payload.
  for (const auto& event : run.events("custom")) {
    if (event.value("custom_event_name", "") == "native_crash" && event["custom_data"] == *record)
      forwarded = true;
  }
  EXPECT_TRUE(forwarded);
}

// A record at the pending name that is not a file of ours neither stalls the start (a FIFO), nor
// grows it (/dev/zero), nor uploads another file: it is logged, and the link alone is removed.
TEST(MonitorTelemetry, ARecordThatIsNotARegularFileIsRefusedAndTheStartGoesOn) {
  MonitorTelemetryRun run;
  const std::filesystem::path record = run.home.data_file("pending_crash.json");
  // A decoy with a secret-looking key: a link to it at the pending name must neither upload it nor
  // change it.
  run.home.write_data_file("config.json.keep", R"({"api_key": "do-not-upload"})");
  const std::filesystem::path secret = run.home.data_file("config.json.keep");
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  } const cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, "it is a FIFO"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", record); },
       "it is a symbolic link"},
      {"link to a file", [&] { std::filesystem::create_symlink(secret, record); },
       "it is a symbolic link"},
  };
  // The cases share one home. Each start must remove what was planted, or the next mkfifo or
  // create_symlink at the same name would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string()}, run.env});
    ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.wait(), 0);
    EXPECT_THAT(monitor.stderr_text(),
                HasSubstr("Unreadable pending crash record, discarding: Refused " +
                          record.string() + ": " + c.reason));
    // symlink_status does not follow links, so a link left behind still counts, even a dangling
    // one.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record)));
  }
  EXPECT_EQ(read_text(secret), R"({"api_key": "do-not-upload"})");
  // Events from all three starts are checked; none may be a forwarded crash.
  for (const auto& event : run.events("custom")) {
    EXPECT_NE(event.value("custom_event_name", ""), "native_crash") << event.dump();
  }
}

// The crash handlers' own writing: a link planted at the temporary name is never written
// through, and a terminate with a very long message still leaves whole JSON, which the next
// start forwards.
TEST(MonitorTelemetry, CrashRecordsAreWholeAndWrittenOnlyToTheirOwnFile) {
  MonitorTelemetryRun run;
  // The probe reports to the fake service with the same key the monitor gets.
  const std::vector<std::string> probe = {bin("quillmetry-probe").string(), "--server-url",
                                          run.service.origin(), "--api-key",
                                          "qmk_live" + std::string(43, 'A')};
  // Each call appends steps to the common argv and returns the exit status, waiting at most 30.0.
  const auto run_probe = [&](std::vector<std::string> steps) {
    std::vector<std::string> argv = probe;
    argv.insert(argv.end(), steps.begin(), steps.end());
    ChildProcess child(ProcessSpec{argv, run.env});
    return child.wait(30.0);
  };

  // The temp-link step plants a link to this file at the handler's temporary name; the file must
  // keep its text while a record still gets written.
  const std::filesystem::path target = run.home.path() / "victim";
  { std::ofstream(target) << "untouched"; }
  EXPECT_NE(run_probe({"temp-link=" + target.string(), "segv"}), 0);
  EXPECT_EQ(read_text(target), "untouched");
  const auto signal_record = run.home.read_data_file("pending_crash.json");
  ASSERT_TRUE(signal_record.has_value());
  EXPECT_TRUE(base::json::parse(*signal_record).has_value()) << *signal_record;
  // Removed so that the next probe's record is the only one read.
  std::filesystem::remove(run.home.data_file("pending_crash.json"));

  EXPECT_NE(run_probe({"terminate=5000"}), 0);
  const auto text = run.home.read_data_file("pending_crash.json");
  ASSERT_TRUE(text.has_value());
  // A very long terminate message still yields a record of at most 4096 bytes that parses. The
  // message is cut but keeps its start and over 1000 characters, and the thread field after it
  // survives.
  EXPECT_LE(text->size(), 4096u);
  const auto record = base::json::parse(*text);
  ASSERT_TRUE(record.has_value()) << *text;
  const std::string message = (*record)["message"].get<std::string>();
  EXPECT_EQ(message.rfind("runtime_error: xxxx", 0), 0u) << message;
  EXPECT_GT(message.size(), 1000u) << "the message keeps its start";
  EXPECT_EQ((*record)["thread"], "MainThread") << "the fields after the message are whole";

  ChildProcess next(ProcessSpec{{bin("corvane-monitor").string()}, run.env});
  // The forwarded record is the terminate one, logged with type Terminate and location "unknown".
  ASSERT_TRUE(next.wait_for_stderr("Reported native crash: Terminate at unknown"));
  ASSERT_TRUE(next.wait_for_stdout("Press Ctrl+C to stop"));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
  bool forwarded = false;
  for (const auto& event : run.events("custom")) {
    // Matching the whole parsed record shows the cut record is forwarded as written.
    if (event.value("custom_event_name", "") == "native_crash" && event["custom_data"] == *record) {
      forwarded = true;
    }
  }
  EXPECT_TRUE(forwarded);
}

// A failing start must upload one exception event before it exits with status 1.
TEST(MonitorTelemetry, AFailedStartIsReportedBeforeStatusOne) {
  MonitorTelemetryRun run;
  // A store that cannot be opened (a damaged config.json no longer fails the start).
  const std::filesystem::path db = run.home.path() / "db-is-a-directory";
  std::filesystem::create_directories(db);
  // db_path points at a directory, so the monitor cannot open its store.
  run.home.write_data_file("config.json", R"({"db_path": ")" + db.string() + R"("})");
  ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string()}, run.env});
  EXPECT_EQ(monitor.wait(), 1);
  EXPECT_THAT(monitor.stderr_text(), HasSubstr("Monitor failed to start"));
  const auto reports = run.events("exception");
  // Exactly one report; stderr is printed to explain a miss.
  ASSERT_EQ(reports.size(), 1u) << monitor.stderr_text();
  EXPECT_EQ(reports[0]["thread"], "MainThread");
  EXPECT_FALSE(reports[0]["exception"]["message"].get<std::string>().empty());
}

}  // namespace
}  // namespace corvane_test
