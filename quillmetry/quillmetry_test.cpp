/*
 * Drives the facade end to end against a fake HTTP service that answers the session and ingest
 * paths. Each test gets a fresh temporary folder with its own quillmetry.yaml and options that
 * point start at the fake origin, and the fixture's destructor stops the client, so no client
 * outlives a test. The cases cover calls before start, a crash record sent as a custom event,
 * masked statistics, starts that are disabled or fail, the exit step flushing a queued event in a
 * child process, and the build's default settings.
 */
#include "quillmetry/quillmetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/exit.h"
#include "quillmetry/build_settings.h"
#include "quillmetry/testing_log.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/scoped_env.h"

namespace quillmetry {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Value;
using corvane_test::FakeHttpService;
using corvane_test::ScopedEnv;

// Given as api_key to every start; StatsShowEveryComponentAndNoKey checks that this text never
// appears anywhere in get_stats.
constexpr const char* kKey = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

// Its keys are not in alphabetical order, so the dump comparison in
// NativeCrashTravelsAsACustomEvent shows whether key order survives the trip through the queue and
// sender.
const Json kCrashRecord = Json::parse(
    R"({"source":"vellum","error_type":"NativePanic","message":"boom","location":"src/main.rs:1:2",)"
    R"("app_version":"2.9.7","thread":"main"})");

// Returns what() of a thrown std::exception, or an empty string when fn returns normally; other
// thrown types pass through.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The facade against the fake service, with an empty configuration file so no search happens.
class FacadeTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so each fixture gets its own folder; both fake paths
  // answer status 200 with the given bodies.
  FacadeTest() {
    std::string tmpl = (fs::temp_directory_path() / "qm-facade-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    write_config("");
    service_.answer("/auth/session", {200, R"({"session_token":"tok","customer_id":"c"})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
  }
  // Runs even when a test fails midway; stop on an inactive client does not throw, so this is
  // harmless after tests that never started one.
  ~FacadeTest() override {
    stop(1.0);
    fs::remove_all(dir_);
  }
  void write_config(const std::string& text) { std::ofstream(dir_ / "quillmetry.yaml") << text; }
  StartOptions options() const {
    StartOptions o;
    o.api_key = kKey;
    o.server_url = service_.origin();
    o.config_file = dir_ / "quillmetry.yaml";
    // A short batch wait lets the sender post a single event well within the tests' 10-second wait
    // for ingest requests.
    o.config = Json{{"sender", {{"max_batch_wait", 0.05}}}};
    return o;
  }

  // Both variables are unset for each test, so a value in the surrounding environment can neither
  // disable the client nor supply a key.
  ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  ScopedEnv no_key_{"QUILLMETRY_API_KEY", std::nullopt};
  fs::path dir_;
  FakeHttpService service_;
  testing::RecordedLog log_;
};

TEST_F(FacadeTest, NothingWorksBeforeStart) {
  EXPECT_FALSE(is_active());
  EXPECT_EQ(message_of([] { get_stats(); }), "Quillmetry is not started. Call start() first.");
  EXPECT_EQ(get_version(), "0.1.5");
  EXPECT_EQ(get_version_info(), (std::array<int, 3>{0, 1, 4}));
}

// A second start while active must raise, and the event must reach /ingest before stop so the body
// can be inspected afterwards.
TEST_F(FacadeTest, NativeCrashTravelsAsACustomEvent) {
  start(options());
  ASSERT_TRUE(is_active());
  EXPECT_EQ(message_of([&] { start(options()); }),
            "Quillmetry is already started. Call stop() first.");
  track_event("native_crash", kCrashRecord, "critical");
  ASSERT_TRUE(service_.wait_for_requests("/ingest", 1, 10.0));
  stop();
  EXPECT_FALSE(is_active());

  // The expected key list fixes the event's field order as well as its fields; the custom fields
  // come last.
  const auto body = base::json::parse(service_.requests_to("/ingest")[0].body);
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)["events"].size(), 1u);
  const Json& event = (*body)["events"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : event.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ts", "pid", "thread", "event", "func", "file", "file_path",
                                      "line", "custom_event_name", "custom_level", "custom_data"}));
  EXPECT_EQ(event["event"], "custom");
  EXPECT_EQ(event["func"], "track_event");
  EXPECT_EQ(event["file"], "quillmetry.cpp");
  EXPECT_EQ(event["custom_event_name"], "native_crash");
  EXPECT_EQ(event["custom_level"], "critical");
  EXPECT_EQ(event["custom_data"], kCrashRecord);
  EXPECT_EQ(event["custom_data"].dump(), kCrashRecord.dump()) << "the record keeps its key order";
  EXPECT_EQ(event["thread"], "MainThread");
  // The sender's own exchanges leave `http` breadcrumbs beside it.
  std::vector<Value> crumbs;
  // Entries without a category would make the dereference invalid; every breadcrumb here carries
  // one.
  for (const auto& c : breadcrumb_tracker()->get_breadcrumbs()) {
    if (*c.find("category") != Value("http")) crumbs.push_back(c);
  }
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(*crumbs[0].find("category"), Value("custom"));
  EXPECT_EQ(*crumbs[0].find("message"), Value("native_crash"));

  // After stop the tracker stays: tracking still works, nothing is sent.
  EXPECT_NO_THROW(track_event("after_stop"));
  // The count stays at one: the event tracked after stop lands in the former queue, which no
  // sender drains.
  EXPECT_EQ(service_.count("/ingest"), 1u);
}

TEST_F(FacadeTest, StatsShowEveryComponentAndNoKey) {
  // The file's key is overridden by the option's key, and get_stats shows the key only as "***".
  write_config("api_key: qmk_written_in_the_file\n");
  start(options());
  const Json stats = get_stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sdk_active", "config", "queue", "instrumentation",
                                            "sender"}));
  EXPECT_EQ(stats["config"]["api_key"], "***");
  // max_batch_wait comes from the caller's mapping while batch_size keeps its default of 50, so
  // the mapping merges entry by entry over the section.
  EXPECT_EQ(stats["config"]["sender"]["max_batch_wait"], 0.05) << "the caller's mapping";
  EXPECT_EQ(stats["config"]["sender"]["batch_size"], 50) << "entry by entry over the section";
  EXPECT_EQ(stats["queue"]["max_size"], 10000);
  EXPECT_EQ(stats["sender"]["thread_alive"], true);
  EXPECT_EQ(stats.dump().find(kKey), std::string::npos);
}

TEST_F(FacadeTest, StartThatDoesNotStart) {
  {
    // Logging is switched on so that the disable message reaches log_; the ScopedEnv ends with the
    // block, so the second start sees only the file's enabled: false.
    ScopedEnv disable("QUILLMETRY_DISABLE_AUTO", std::string("1"));
    StartOptions o = options();
    o.enable_logging = true;
    start(o);
    EXPECT_FALSE(is_active());
    EXPECT_TRUE(log_.contains(
        "INFO quillmetry: Quillmetry disabled by QUILLMETRY_DISABLE_AUTO environment variable"));
  }
  write_config("enabled: false\n");
  start(options());
  EXPECT_FALSE(is_active());
}

TEST_F(FacadeTest, StartFailures) {
  // The range error comes through as raised by the configuration, without the "Failed to start
  // Quillmetry: " prefix that the https check below carries.
  write_config("sampling_rate: 1.5\n");
  EXPECT_EQ(message_of([&] { start(options()); }),
            "sampling_rate must be between 0.0 and 1.0, got 1.5");
  write_config("");

  StartOptions no_key = options();
  no_key.api_key.reset();
  EXPECT_EQ(message_of([&] { start(no_key); }), "Environment variable QUILLMETRY_API_KEY not set");

  StartOptions plain_http = options();
  plain_http.server_url = "http://telemetry.example.com";
  const std::string error = message_of([&] { start(plain_http); });
  EXPECT_EQ(error.rfind("Failed to start Quillmetry: Telemetry server_url must be https://", 0), 0u)
      << error;
  EXPECT_FALSE(is_active());
  // After three failed starts a normal start must succeed, which shows that each failure left no
  // half-built client.
  start(options());
  EXPECT_TRUE(is_active()) << "a failed start leaves nothing behind";
}

TEST_F(FacadeTest, ExitStepFlushesTheQueuedEvent) {
  // The child process runs this test again from the start (fork alone is unsafe with threads);
  // it reaches this test's service through the variable it inherits.
  constexpr const char* kOrigin = "QM_TEST_EXIT_ORIGIN";
  // Only the parent sets the variable; the child inherits it, finds it already set and leaves it
  // alone, so both processes use the parent's service.
  std::optional<ScopedEnv> origin;
  if (std::getenv(kOrigin) == nullptr) origin.emplace(kOrigin, service_.origin());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run_and_exit = [this, kOrigin] {
    StartOptions o = options();
    o.server_url = std::getenv(kOrigin);
    // A 30-second batch wait keeps the sender from posting on its own, so the single ingest
    // request can only come from the exit step that base::exit_process runs.
    o.config = Json{{"sender", {{"max_batch_wait", 30.0}}}};
    start(o);
    track_event("last_words");
    base::exit_process(0);
  };
  EXPECT_EXIT(run_and_exit(), ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(service_.count("/ingest"), 1u);
  const auto body = base::json::parse(service_.requests_to("/ingest")[0].body);
  EXPECT_EQ((*body)["events"][0]["custom_event_name"], "last_words");
}

TEST(BuildSettings, DevelopmentBuildsHaveNoKeyAndAnHttpsOrigin) {
  EXPECT_FALSE(build_api_key().has_value());
  EXPECT_EQ(service_origin().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace quillmetry
