// Black-box tests: the quillmetry-probe host against the fake telemetry service.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace {

using base::json::Value;
using corvane_test::ChildProcess;
using corvane_test::FakeHttpService;
using corvane_test::TempHome;

constexpr const char* kKey = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

class ProbeTest : public ::testing::Test {
 protected:
  // Every test gets a service that hands out a session token and accepts each ingest post, so the
  // probe's sender can deliver its batches; a test adds answers of its own, like /missing, before
  // calling run.
  ProbeTest() {
    service_.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
  }

  // Runs the probe once against the fake service with the fixed key, in an environment built on
  // the temporary home, where the probe keeps its pending_crash.json. It waits up to 30 seconds
  // and returns the status wait gives: the tests expect 1 when an exception leaves main and
  // anything but 0 after a fatal signal or terminate.
  int run(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {corvane_test::bin("quillmetry-probe").string(), "--server-url",
                                     service_.origin(), "--api-key", kKey};
    argv.insert(argv.end(), steps.begin(), steps.end());
    auto env = corvane_test::child_environment(home_.path());
    ChildProcess probe({argv, env});
    // Kept for the snapshot test, which expects the main thread's ident to equal the process id.
    pid_ = probe.pid();
    const int status = probe.wait(30.0);
    stderr_ = probe.stderr_text();
    return status;
  }

  // Every event the service received, in order.
  std::vector<Value> events() const {
    // Bodies that are not JSON are skipped; the events of each request are appended in the order
    // the service received the requests.
    std::vector<Value> out;
    for (const auto& r : service_.requests_to("/ingest")) {
      const auto body = base::json::parse(r.body);
      if (!body) continue;
      for (const auto& e : (*body)["events"]) out.push_back(e);
    }
    return out;
  }

  // Events without an "event" field count as "" and so match no kind the tests ask for.
  std::vector<Value> of_kind(const std::string& kind) const {
    std::vector<Value> out;
    for (const auto& e : events()) {
      if (e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }

  // home_ holds the data directory across every run of one test, which the crash-record test
  // relies on; pid_ stays -1 until run.
  TempHome home_;
  FakeHttpService service_;
  std::string stderr_;
  long pid_ = -1;
};

// Without a configuration enabling caught-exception capture, the two caught steps leave no report,
// so the single exception event is the throw leaving main from run in the probe's own file. The
// custom event also lands as the second breadcrumb, after the explicit one.
TEST_F(ProbeTest, UncaughtExceptionIsReportedBeforeTheProcessEnds) {
  EXPECT_EQ(run({"breadcrumb=opened settings", "event=clicked", "caught-payment", "caught-stoi",
                 "throw=disk full"}),
            1);
  EXPECT_NE(stderr_.find("Uncaught exception: std::runtime_error: disk full"), std::string::npos)
      << stderr_;
  const auto reports = of_kind("exception");
  ASSERT_EQ(reports.size(), 1u) << "caught exceptions are not reported";
  const Value& report = reports[0];
  EXPECT_EQ(report["thread"], "MainThread");
  EXPECT_EQ(report["exception"]["type"], "runtime_error");
  EXPECT_EQ(report["exception"]["message"], "disk full");
  EXPECT_EQ(report["file"], "quillmetry_probe.cpp");
  EXPECT_EQ(report["func"], "(anonymous namespace)::run");
  ASSERT_TRUE(report.contains("breadcrumbs"));
  EXPECT_EQ(report["breadcrumbs"][0]["message"], "opened settings");
  EXPECT_EQ(report["breadcrumbs"][1]["message"], "clicked");
  EXPECT_TRUE(report.contains("enhanced_context"));
  EXPECT_EQ(of_kind("custom").size(), 1u);
}

// A restart comes first, so the integrations installed by the first start must not add a second
// copy of each breadcrumb. The expected list also shows which steps leave nothing: the
// whitespace-only print and the spawn of a missing tool; the log record keeps user_id but drops
// _private and lineno.
TEST_F(ProbeTest, LiveIntegrationsLeaveTheirBreadcrumbsInTheReportOnceAfterARestart) {
  service_.answer("/missing", {404, "", {}, 0});
  EXPECT_EQ(run({"restart", "get=" + service_.url("/missing?q=1"), "spawn=true one two",
                 "spawn=corvane-no-such-tool", "log=corvane.sync|Checkpoint sent",
                 "print=   ", "print=channel line", "throw=boom"}),
            1);
  const auto reports = of_kind("exception");
  ASSERT_EQ(reports.size(), 1u) << stderr_;
  std::vector<Value> crumbs;
  // Each breadcrumb is copied so that erasing the changing fields leaves the report untouched.
  for (Value c : reports[0]["breadcrumbs"]) {
    const std::string message = c["message"];
    // The sender's own exchanges are recorded too; they come and go with its timing.
    if (message.find("/auth/session") != std::string::npos ||
        message.find("/ingest") != std::string::npos)
      continue;
    // Timestamps and child pids differ on every run, so they are checked for shape and then
    // removed before the exact comparison.
    EXPECT_TRUE(c["timestamp"].is_number());
    c.erase("timestamp");
    if (c["category"] == "subprocess") {
      EXPECT_GT(c["data"]["pid"].get<int>(), 0);
      c["data"].erase("pid");
    }
    crumbs.push_back(c);
  }
  const std::string url = service_.url("/missing?q=1");
  const std::vector<Value> expected = {
      {{"message", "GET " + url + " [404]"},
       {"category", "http"},
       {"level", "warning"},
       {"data", {{"method", "GET"}, {"url", url}, {"status_code", 404}, {"reason", "Not Found"}}}},
      {{"message", "Started: true one two"},
       {"category", "subprocess"},
       {"level", "info"},
       {"data", {{"args", {"true", "one", "two"}}}}},
      {{"message", "Checkpoint sent"},
       {"category", "corvane.sync"},
       {"level", "info"},
       {"data", {{"user_id", 7}}}},
      {{"message", "channel line"},
       {"category", "console"},
       {"level", "info"},
       {"data", {{"output", "stdout"}}}},
  };
  EXPECT_EQ(crumbs, expected);
}

// The thread throw is joined and does not end the process; it gives a thread_exception event and a
// line on standard error. The chain step yields three entries: the nested exception is chained as
// cause and the one being handled as context, with out_of_range at the root.
TEST_F(ProbeTest, ChainAndThreadFailures) {
  EXPECT_EQ(run({"thread-throw=worker-1|lost connection", "chain"}), 1);
  const auto threads = of_kind("thread_exception");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["thread"], "worker-1");
  EXPECT_EQ(threads[0]["exception"]["type"], "runtime_error");
  EXPECT_NE(stderr_.find("Exception in thread worker-1: lost connection"), std::string::npos)
      << stderr_;

  const auto reports = of_kind("exception");
  ASSERT_EQ(reports.size(), 1u);
  const Value& exception = reports[0]["exception"];
  ASSERT_EQ(exception["exception_chain"].size(), 3u);
  EXPECT_EQ(exception["exception_chain"][0]["chained_via"], "cause");
  EXPECT_EQ(exception["exception_chain"][1]["chained_via"], "context");
  EXPECT_EQ(exception["root_cause"], (Value{{"type", "out_of_range"}, {"message", "root"}}));
  EXPECT_EQ(exception["chain_summary"],
            "Exception: runtime_error: outer\n\u21b3 Caused by: invalid_argument: middle\n"
            "\u21b3 During handling of: out_of_range: root");
}

// The thread registered through spawn_thread is listed as std::thread and, being detached, as
// daemon; the plain thread named by pthread_setname_np is unknown to the registry and listed as
// native. Every listed thread must be alive with a positive ident.
TEST_F(ProbeTest, SnapshotListsEveryLiveThreadOfTheProcess) {
  EXPECT_EQ(run({"park=parked-spawned|parked-raw", "throw=boom"}), 1);
  const auto reports = of_kind("exception");
  ASSERT_EQ(reports.size(), 1u) << stderr_;
  const Value& threads = reports[0]["enhanced_context"]["threads"];
  EXPECT_EQ(threads["current_thread"], "MainThread");
  ASSERT_EQ(threads["thread_count"], threads["threads"].size());
  std::map<std::string, Value> by_name;
  for (const Value& t : threads["threads"]) by_name[t["name"].get<std::string>()] = t;
  ASSERT_EQ(by_name.count("MainThread"), 1u) << threads.dump();
  EXPECT_EQ(by_name["MainThread"]["ident"], pid_);
  EXPECT_EQ(by_name["MainThread"]["type"], "main");
  ASSERT_EQ(by_name.count("parked-spawned"), 1u) << threads.dump();
  EXPECT_EQ(by_name["parked-spawned"]["type"], "std::thread");
  EXPECT_EQ(by_name["parked-spawned"]["daemon"], true) << "detached: the process never joins it";
  EXPECT_EQ(by_name["MainThread"]["daemon"], false);
  ASSERT_EQ(by_name.count("parked-raw"), 1u)
      << "a thread the registry does not know" << threads.dump();
  EXPECT_EQ(by_name["parked-raw"]["type"], "native");
  for (const auto& [name, t] : by_name) {
    EXPECT_EQ(t["alive"], true) << name;
    EXPECT_GT(t["ident"].get<long>(), 0) << name;
  }
}

// A segfault writes a compact record with exactly these keys in this order and mode 0600. A second
// run in the same home that ends in terminate must leave the file byte for byte unchanged, because
// a pending record is never replaced.
TEST_F(ProbeTest, FatalSignalLeavesACrashRecordAndKeepsAPendingOne) {
  EXPECT_NE(run({"segv"}), 0);
  const auto text = home_.read_data_file("pending_crash.json");
  ASSERT_TRUE(text.has_value()) << stderr_;
  const auto record = base::json::parse(*text);
  ASSERT_TRUE(record) << *text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "error_type", "message", "location",
                                            "app_version", "thread"}));
  EXPECT_EQ((*record)["source"], "quillmetry-probe");
  EXPECT_EQ((*record)["error_type"], "FatalSignal");
  EXPECT_EQ((*record)["message"], "SIGSEGV");
  EXPECT_EQ((*record)["location"].get<std::string>().rfind("quillmetry-probe+0x", 0), 0u) << *text;
  EXPECT_EQ((*record)["thread"], "MainThread");
  EXPECT_EQ(text->find(' '), std::string::npos) << "compact";
  EXPECT_EQ(corvane_test::mode_of(home_.data_file("pending_crash.json")), 0600);

  EXPECT_NE(run({"terminate"}), 0);
  EXPECT_EQ(home_.read_data_file("pending_crash.json"), text)
      << "a pending record is never replaced";
}

// The record names the type and the message of the exception that reached terminate; no location
// is known, so it reads "unknown".
TEST_F(ProbeTest, TerminateLeavesItsRecord) {
  EXPECT_NE(run({"terminate"}), 0);
  const auto text = home_.read_data_file("pending_crash.json");
  ASSERT_TRUE(text.has_value()) << stderr_;
  const auto record = base::json::parse(*text);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["error_type"], "Terminate");
  EXPECT_EQ((*record)["message"], "runtime_error: terminated");
  EXPECT_EQ((*record)["location"], "unknown");
}

// With caught capture enabled, sent=2 waits until the two traced reports have been sent, so the
// final report travels in its own batch. The library's throw from its header is not traced, and
// the failure leaving main is the traced event, reported once.
TEST_F(ProbeTest, TracingReportsCaughtApplicationExceptionsWithTheirSeverity) {
  const auto config = home_.path() / "quillmetry.yaml";
  std::ofstream(config) << "instrumentation:\n  capture_caught_exceptions: true\n";
  // The exit flush sends the batch being collected and then a final batch of one event: the
  // failure leaving main goes out whole once the earlier reports are gone.
  EXPECT_EQ(run({"--config", config.string(), "caught-payment", "caught-stoi", "caught-library",
                 "sent=2", "app-throw=sync lost"}),
            1);
  const auto reports = of_kind("exception");
  ASSERT_EQ(reports.size(), 3u)
      << "the library's throw is not traced; the traced failure leaving main is reported once";

  const Value& payment = reports[0];
  EXPECT_EQ(payment["func"], "corvane_test::process_payment");
  EXPECT_EQ(payment["exception"]["type"], "invalid_argument");
  EXPECT_EQ(payment["exception"]["message"], "bad amount");
  EXPECT_EQ(payment["severity"], "critical");
  EXPECT_EQ(payment["business_impact"], "high");
  EXPECT_EQ(payment["priority"], "ALWAYS");
  EXPECT_EQ(payment["fix_urgency"], "immediate");
  EXPECT_EQ(payment["locals"], Value::object());

  // std::stoi raises for the function that called it. Its impact depends on nothing but the
  // names and the checkout's path.
  const Value& stoi = reports[1];
  EXPECT_EQ(stoi["func"], "corvane_test::parse_count");
  EXPECT_EQ(stoi["exception"]["type"], "invalid_argument");
  // The business impact is not fixed here, so the test accepts either outcome: critical severity
  // with high impact and high severity otherwise.
  EXPECT_EQ(stoi["severity"], stoi["business_impact"] == "high" ? "critical" : "high");

  const Value& left_main = reports[2];
  EXPECT_EQ(left_main["func"], "corvane_test::fail_sync");
  EXPECT_EQ(left_main["exception"]["message"], "sync lost");
  EXPECT_TRUE(left_main.contains("severity")) << "the traced event, not a second report";
  EXPECT_NE(stderr_.find("Uncaught exception: std::runtime_error: sync lost"), std::string::npos)
      << stderr_;
}

// The record names the thread whose stack overflowed, not the main thread.
TEST_F(ProbeTest, StackOverflowOnAnotherThreadLeavesItsRecord) {
  EXPECT_NE(run({"thread-overflow=overflower"}), 0);
  const auto text = home_.read_data_file("pending_crash.json");
  ASSERT_TRUE(text.has_value()) << stderr_;
  const auto record = base::json::parse(*text);
  ASSERT_TRUE(record) << *text;
  EXPECT_EQ((*record)["error_type"], "FatalSignal");
  EXPECT_EQ((*record)["message"], "SIGSEGV");
  EXPECT_EQ((*record)["thread"], "overflower");
}

}  // namespace
