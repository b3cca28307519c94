// Black-box test of the crash forwarding with a telemetry key: the desktop application's crash
// record left in ~/.corvane reaches the (fake) telemetry service as a native_crash event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/json.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_hooks.h"

namespace corvane_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
  env["QUILLMETRY_VELLUM_API_KEY"] = "qmk_live" + std::string(43, 'A');
  env["CORVANE_TEST_TELEMETRY_ORIGIN"] = service.origin();
  ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string()}, env});

  ASSERT_TRUE(monitor.wait_for_stderr(
      "[corvane.crash_reporting] INFO: Reported native crash: NativePanic at src/lib.rs:10:5"));
  // The record is deleted after the report is logged; the banner comes later in the start.
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));  // the stop handlers are in place
  EXPECT_FALSE(home.data_file_exists("pending_crash.json"));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);

  // The exit hook flushes what the sender still holds, so the event has arrived by now.
  bool found = false;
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
  EXPECT_TRUE(found) << "no native_crash event among " << service.count("/ingest") << " uploads";
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("qmk_live")));
}

}  // namespace
}  // namespace corvane_test
