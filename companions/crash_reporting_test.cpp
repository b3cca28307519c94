/*
 * Tests the crash-reporting glue against FakeClient, a scripted CrashReportingClient that records
 * start calls and events and can be told to throw or to drop. The fixture captures log lines
 * through the line sink, isolates the home directory and unsets the key variable. Its destructor
 * clears the sink and the installed client, so no test leaves a pointer to its stack client
 * behind. Each test installs a client or none, plants a pending record, then checks the return
 * value, whether the file is gone, the recorded events and the exact log lines.
 */
#include "companions/crash_reporting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/polling.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// What the telemetry client would be; records what the glue asks of it.
class FakeClient final : public CrashReportingClient {
 public:
  // The attempt is recorded before any error is thrown, so a failed start still shows in
  // started_with; only a successful start makes the client active.
  void start(const std::string& api_key, const std::string& server_url) override {
    started_with.push_back(api_key + " " + server_url);
    if (start_error) throw std::runtime_error(start_error);
    active = true;
  }
  bool is_active() const override { return active; }
  std::optional<std::string> track_event(const std::string& name, const base::json::Value& data,
                                         const std::string& level) override {
    // A track_error throws before anything is recorded, so events stays empty when a forward
    // fails.
    if (track_error) throw std::runtime_error(track_error);
    events.push_back({name, data, level});
    // With drop_reason set the event is still recorded, and the reason is returned as the drop
    // explanation.
    if (drop_reason) return std::string(drop_reason);
    return std::nullopt;
  }

  struct Event {
    std::string name;
    base::json::Value data;
    std::string level;
  };
  bool active = false;
  // Null means no failure; any text becomes the exception message or the drop reason.
  const char* start_error = nullptr;
  const char* track_error = nullptr;
  const char* drop_reason = nullptr;
  std::vector<std::string> started_with;
  std::vector<Event> events;
};

// Log lines without their time stamp ("YYYY-MM-DD HH:MM:SS,mmm ").
class CrashReportingTest : public ::testing::Test {
 protected:
  CrashReportingTest() {
    // INFO lets both the info and the warning lines of the glue reach the sink.
    base::log::configure_companion(base::log::Level::kInfo);
    base::log::set_line_sink(
        [this](const std::string& line) { lines_.push_back(line.substr(24)); });
  }
  ~CrashReportingTest() override {
    base::log::set_line_sink({});
    // Resetting the client here keeps the destroyed FakeClient of one test from being reached by
    // the next.
    set_crash_reporting_client(nullptr);
  }

  const std::vector<std::string>& lines() const { return lines_; }

  corvane_test::TempHome home_;
  // Unset by default, so only a ScopedEnv declared in a test body, which overrides it for that
  // test, supplies an environment key.
  corvane_test::ScopedEnv key_env_ = corvane_test::ScopedEnv::unset("QUILLMETRY_VELLUM_API_KEY");

 private:
  std::vector<std::string> lines_;
};

TEST(TelemetryKeyChoice, EnvironmentThenBuildKeyThenNone) {
  struct Case {
    const char* env;
    std::optional<std::string> build;
    std::optional<std::string> expected;
  };
  // Covers unset, empty and set environment values, each with and without a build key.
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
      {nullptr, "built-key", "built-key"},   {"", "built-key", "built-key"},
      {"env-key", "built-key", "env-key"},   {"env-key", std::nullopt, "env-key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_telemetry_key(c.env, c.build), c.expected)
        << "env " << (c.env ? c.env : "(unset)") << ", build " << c.build.value_or("(none)");
  }
}

TEST_F(CrashReportingTest, WithoutClientReportingIsDisabled) {
  corvane_test::ScopedEnv key("QUILLMETRY_VELLUM_API_KEY", "env-key");
  init_crash_reporting("corvane-monitor");
  EXPECT_THAT(lines(), ElementsAre("[corvane.crash_reporting] INFO: Quillmetry crash reporting "
                                   "disabled for corvane-monitor (package or key absent)"));
}

TEST_F(CrashReportingTest, WithoutKeyTheClientIsNotStarted) {
  // With a build key the empty environment value would fall back to it and start the client, so
  // the test holds only in builds without one.
  if (build_time_telemetry_key()) GTEST_SKIP() << "this build has a built-in key";
  FakeClient client;
  set_crash_reporting_client(&client);
  corvane_test::ScopedEnv key("QUILLMETRY_VELLUM_API_KEY", "");
  init_crash_reporting("corvane-sync");
  EXPECT_THAT(client.started_with, IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("disabled for corvane-sync (package or key absent)")));
}

TEST_F(CrashReportingTest, StartsTheClientWithTheKeyWithoutLoggingIt) {
  FakeClient client;
  set_crash_reporting_client(&client);
  corvane_test::ScopedEnv key("QUILLMETRY_VELLUM_API_KEY", "secret-key-123");
  init_crash_reporting("corvane-monitor");
  // The key reaches start, yet the only log line is the enabled line, so the key is never logged.
  EXPECT_THAT(client.started_with, ElementsAre("secret-key-123 " + telemetry_service_origin()));
  EXPECT_THAT(lines(), ElementsAre("[corvane.crash_reporting] INFO: Quillmetry crash reporting "
                                   "enabled for corvane-monitor"));
  EXPECT_THAT(telemetry_service_origin(), StartsWith("https://"));
}

TEST_F(CrashReportingTest, AFailedStartIsAWarningOnly) {
  FakeClient client;
  client.start_error = "configuration invalid";
  set_crash_reporting_client(&client);
  corvane_test::ScopedEnv key("QUILLMETRY_VELLUM_API_KEY", "k");
  init_crash_reporting("corvane-sync");
  // The thrown message appears verbatim after the service name in the single warning.
  EXPECT_THAT(lines(), ElementsAre("[corvane.crash_reporting] WARNING: Quillmetry init failed for "
                                   "corvane-sync: configuration invalid"));
}

TEST_F(CrashReportingTest, MissingRecordIsNothingToDo) {
  EXPECT_FALSE(report_pending_native_crash());
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(CrashReportingTest, UnreadableRecordIsDiscardedWithAWarning) {
  // Three contents the parser rejects; each is written afresh because the previous call deleted
  // the file.
  for (const char* content : {"{not json", "", "{\"a\": \"\xff\"}"}) {
    home_.write_data_file("pending_crash.json", content);
    EXPECT_FALSE(report_pending_native_crash()) << content;
    EXPECT_FALSE(home_.data_file_exists("pending_crash.json")) << content;
  }
  ASSERT_EQ(lines().size(), 3u);
  for (const auto& line : lines()) {
    EXPECT_THAT(line, StartsWith("[corvane.crash_reporting] WARNING: Unreadable pending crash "
                                 "record, discarding: "));
  }
}

// Whatever sits at the record's name, the start neither blocks nor grows, and what it removes is
// the name itself: a link's target stays as it was.
TEST_F(CrashReportingTest, ARecordThatIsNotOurOwnFileIsRefusedAndRemoved) {
  FakeClient client;
  client.active = true;
  set_crash_reporting_client(&client);
  const std::filesystem::path record = home_.data_file("pending_crash.json");
  const std::filesystem::path secret = home_.path() / "secret.json";
  const std::string secret_text = R"({"api_key": "do-not-upload"})";
  home_.write_data_file("secret.json", secret_text);
  // The secret lives outside the data file's directory, so only a link or a second name could
  // expose it at the record's path.
  std::filesystem::rename(home_.data_file("secret.json"), secret);

  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  } const cases[] = {
      {"link to a readable file", [&] { std::filesystem::create_symlink(secret, record); },
       "it is a symbolic link"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", record); },
       "it is a symbolic link"},
      {"hard link to a readable file", [&] { std::filesystem::create_hard_link(secret, record); },
       "it has 2 hard links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, "it is a FIFO"},
      {"over the limit",
       [&] {
         // One byte over kPendingCrashLimit is enough to be refused.
         home_.write_data_file("pending_crash.json", std::string(kPendingCrashLimit + 1, ' '));
       },
       "larger than 65536 bytes"},
  };
  // Each case can plant at the same name only because the previous iteration's call removed it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_FALSE(report_pending_native_crash());
    // symlink_status looks at the name itself, so a link left behind, dangling or not, would still
    // count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record)));
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back(),
              "[corvane.crash_reporting] WARNING: Unreadable pending crash record, "
              "discarding: Refused " +
                  record.string() + ": " + c.reason);
  }
  EXPECT_THAT(client.events, IsEmpty());
  // The secret keeps its text and a link count of 1, showing that the refusal removed only the
  // name and never the target.
  EXPECT_EQ(corvane_test::read_text(secret), secret_text);
  EXPECT_EQ(std::filesystem::hard_link_count(secret), 1u);
}

TEST_F(CrashReportingTest, ARecordTheClientDropsIsNotLoggedAsReported) {
  FakeClient client;
  client.active = true;
  client.drop_reason = "the event is over the per-event size limit";
  set_crash_reporting_client(&client);
  home_.write_data_file("pending_crash.json", R"({"error_type": "Terminate", "location": "x"})");

  EXPECT_TRUE(report_pending_native_crash());
  EXPECT_FALSE(home_.data_file_exists("pending_crash.json"));
  // The warning replaces the success line, and its fields come from the record: "Terminate at x".
  EXPECT_THAT(lines(), ElementsAre("[corvane.crash_reporting] WARNING: Native crash not reported, "
                                   "the client dropped it (the event is over the per-event size "
                                   "limit): Terminate at x"));
}

TEST_F(CrashReportingTest, InactiveClientDiscardsTheRecord) {
  FakeClient installed_but_not_started;
  // A null client and an installed but never started one both take the inactive path; the record
  // is rewritten on each turn.
  for (CrashReportingClient* client :
       {static_cast<CrashReportingClient*>(nullptr),
        static_cast<CrashReportingClient*>(&installed_but_not_started)}) {
    set_crash_reporting_client(client);
    home_.write_data_file("pending_crash.json", R"({"error_type": "panic"})");
    EXPECT_TRUE(report_pending_native_crash());
    EXPECT_FALSE(home_.data_file_exists("pending_crash.json"));
  }
  EXPECT_THAT(installed_but_not_started.events, IsEmpty());
  EXPECT_THAT(lines(), ElementsAre("[corvane.crash_reporting] INFO: Quillmetry inactive, "
                                   "discarding pending native crash",
                                   "[corvane.crash_reporting] INFO: Quillmetry inactive, "
                                   "discarding pending native crash"));
}

TEST_F(CrashReportingTest, ActiveClientGetsTheWholeRecordAsACriticalEvent) {
  FakeClient client;
  client.active = true;
  set_crash_reporting_client(&client);
  const std::string record =
      R"({"error_type": "panic", "location": "src/tray.rs:42", "message": "boom", "pid": 7})";
  home_.write_data_file("pending_crash.json", record);

  EXPECT_TRUE(report_pending_native_crash());

  ASSERT_EQ(client.events.size(), 1u);
  EXPECT_EQ(client.events[0].name, "native_crash");
  EXPECT_EQ(client.events[0].level, "critical");
  // The whole record is passed as event data, not just the two fields the log line shows.
  EXPECT_EQ(client.events[0].data, base::json::Value::parse(record));
  EXPECT_FALSE(home_.data_file_exists("pending_crash.json"));
  EXPECT_THAT(lines(), ElementsAre("[corvane.crash_reporting] INFO: Reported native crash: "
                                   "panic at src/tray.rs:42"));
}

TEST_F(CrashReportingTest, AFailedForwardStillDeletesTheRecord) {
  FakeClient client;
  client.active = true;
  client.track_error = "queue full";
  set_crash_reporting_client(&client);
  home_.write_data_file("pending_crash.json", R"({"error_type": "panic"})");

  EXPECT_TRUE(report_pending_native_crash());
  EXPECT_FALSE(home_.data_file_exists("pending_crash.json"));
  EXPECT_THAT(lines(), ElementsAre("[corvane.crash_reporting] WARNING: Failed to report native "
                                   "crash: queue full"));
  // Confirms that no success line is logged alongside the failure warning.
  EXPECT_THAT(lines(), Not(ElementsAre(HasSubstr("Reported native crash"))));
}

}  // namespace
}  // namespace corvane
