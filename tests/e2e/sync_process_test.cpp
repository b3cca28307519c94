// Black-box tests of corvane-sync: the built program in a temporary home against a fake web
// service on loopback, read through its exit status, its output, what the service received and
// what it left in ~/.corvane.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_hooks.h"

namespace corvane_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kCheckpoint = "/api/v1/sync/checkpoint";

std::vector<std::string> uuids_in(const RecordedRequest& request) {
  std::vector<std::string> uuids;
  const auto body = base::json::parse(request.body);
  if (!body) return uuids;
  for (const Value& row : (*body)["activities"])
    uuids.push_back(row["event_uuid"].get<std::string>());
  return uuids;
}

class SyncProcess : public ::testing::Test {
 protected:
  SyncProcess() {
    home_.write_data_file("config.json",
                          "{\"server_url\": \"" + service_.origin() +
                              "\", \"api_key\": \"key-1\", \"device_id\": \"dev-1\"}");
    env_ = child_environment(home_.path());
    env_["CORVANE_SYNC_START_DELAY_MAX"] = "0";
  }

  ChildProcess start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), bin("corvane-sync").string());
    return ChildProcess(ProcessSpec{args, env_});
  }

  // Appends `n` rows to the store the programs share, in one transaction (each append of the
  // store itself commits durably), and returns their event_uuids in local_id order.
  std::vector<std::string> seed(int n) {
    corvane::LocalActivityDB store(db_path());  // the schema
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
      const std::string sql =
          "INSERT INTO activity_log (event_uuid, event_type, app_name, window_title, metadata, "
          "recorded_at) VALUES ('" +
          corvane::uuid7() + "', 'app_switch', 'Editor', 'draft " + std::to_string(i) +
          "', '{}', '" + base::iso_utc(base::system_clock().now_utc()) + "')";
      char* error = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
          << (error != nullptr ? error : "");
      sqlite3_free(error);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::vector<std::string> uuids;
    for (const auto& row : store.get_unsynced_batch(n)) uuids.push_back(*row.event_uuid);
    return uuids;
  }
  long long unsynced() { return corvane::LocalActivityDB(db_path()).get_unsynced_count(); }
  fs::path db_path() const { return home_.data_file("activity.db"); }

  // Polls the store until no row is left unsynced; false after `seconds`.
  bool wait_until_all_synced(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (unsynced() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempHome home_;
  FakeHttpService service_;
  Environment env_;
};

TEST_F(SyncProcess, BadCommandLineGivesUsageAndTwo) {
  for (const char* bad : {"--bogus", "--config", "extra"}) {
    ChildProcess sync = start({bad});
    EXPECT_EQ(sync.wait(), 2) << bad;
    sync.wait_for_output_end();
    EXPECT_THAT(sync.stderr_text(), HasSubstr("usage: corvane-sync")) << bad;
  }
  ChildProcess help = start({"--help"});
  EXPECT_EQ(help.wait(), 0);
  help.wait_for_output_end();
  EXPECT_THAT(help.stdout_text(),
              AllOf(HasSubstr("Corvane Sync Manager"), HasSubstr("Path to config file"),
                    HasSubstr("Debug logging"), HasSubstr("HTTPS requests")));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SyncProcess, SelfcheckExitsZeroOnlyFor200) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    int status;
    int exit;
  };
  for (const Case c : {Case{200, 0}, Case{503, 1}}) {
    service_.answer("/health", ScriptedAnswer{c.status, "", {}, 0.0});
    env_["CORVANE_SYNC_TEST_WEB_ORIGIN"] = service_.origin();
    ChildProcess sync = start({"--selfcheck"});
    EXPECT_EQ(sync.wait(20), c.exit) << c.status;
    sync.wait_for_output_end();
    EXPECT_THAT(sync.stdout_text(), AllOf(StartsWith("selfcheck: ssl OK"), HasSubstr("OpenSSL"),
                                          HasSubstr(std::to_string(c.status))));
  }
  // The self-check runs alone: no checkpoint, no data directory work.
  EXPECT_EQ(service_.count(kCheckpoint), 0u);
  EXPECT_FALSE(home_.data_file_exists("sync.heartbeat"));

  std::string refused;
  {
    FakeHttpService gone;
    refused = gone.origin();
  }
  env_["CORVANE_SYNC_TEST_WEB_ORIGIN"] = refused;
  ChildProcess sync = start({"--selfcheck"});
  EXPECT_EQ(sync.wait(20), 1);
  sync.wait_for_output_end();
  EXPECT_THAT(sync.stdout_text(), StartsWith("selfcheck FAILED: ConnectionError: "));
}

// A listening socket on 127.0.0.1:`port` that records the first bytes of the first connection.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 4) == 0;
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool listening() const { return listening_; }

  // Accepts one connection within `seconds`, reads what it sends first and closes it.
  std::string first_bytes(double seconds) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(seconds * 1000)) != 1) return {};
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return {};
    std::string got;
    pollfd readable{conn, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(seconds * 1000)) == 1) {
      char buffer[512];
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n > 0) got.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(conn);
    return got;
  }

 private:
  int fd_;
  bool listening_ = false;
};

// A shipped build has no test switch. corvane-sync-shipped is the sync companion compiled
// without CORVANE_TEST_HOOKS, its build-time origin https://127.0.0.1:CORVANE_SHIPPED_SYNC_PORT.
// Told by CORVANE_SYNC_TEST_WEB_ORIGIN to check a loopback service that would answer 200, it
// still opens its TLS handshake at the build-time origin, and the service hears nothing.
TEST_F(SyncProcess, AShippedBuildIgnoresTheTestOrigin) {
  LoopbackListener built_in(CORVANE_SHIPPED_SYNC_PORT);
  ASSERT_TRUE(built_in.listening()) << "port " << CORVANE_SHIPPED_SYNC_PORT << " is taken";
  service_.answer("/health", ScriptedAnswer{200, "", {}, 0.0});
  env_["CORVANE_SYNC_TEST_WEB_ORIGIN"] = service_.origin();

  ChildProcess sync(ProcessSpec{{bin("corvane-sync-shipped").string(), "--selfcheck"}, env_});
  const std::string hello = built_in.first_bytes(20);

  EXPECT_EQ(sync.wait(20), 1);
  sync.wait_for_output_end();
  ASSERT_FALSE(hello.empty()) << "nothing reached the build-time origin";
  EXPECT_EQ(static_cast<unsigned char>(hello[0]), 0x16) << "not a TLS handshake record";
  EXPECT_THAT(sync.stdout_text(), StartsWith("selfcheck FAILED: "));
  EXPECT_EQ(service_.count("/health"), 0u);
}

TEST_F(SyncProcess, SelfcheckVerifiesTheCertificate) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  const fs::path dir = home_.path() / "tls";
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  FakeHttpService tls(TlsFiles{cert, key});
  tls.answer("/health", ScriptedAnswer{200, "", {}, 0.0});
  env_["CORVANE_SYNC_TEST_WEB_ORIGIN"] = tls.origin();

  ChildProcess untrusted = start({"--selfcheck"});
  EXPECT_EQ(untrusted.wait(20), 1);
  untrusted.wait_for_output_end();
  EXPECT_THAT(untrusted.stdout_text(), StartsWith("selfcheck FAILED: SSLError: "));

  env_["CORVANE_SYNC_TEST_CA_FILE"] = cert;
  ChildProcess trusted = start({"--selfcheck"});
  EXPECT_EQ(trusted.wait(20), 0);
  trusted.wait_for_output_end();
  EXPECT_THAT(trusted.stdout_text(), AllOf(StartsWith("selfcheck: ssl OK"), HasSubstr("200")));
}

TEST_F(SyncProcess, A401RevokesTheDeviceAndEndsWithFortyTwo) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  seed(3);
  for (const char* name : {"sync.heartbeat", "monitor.heartbeat", "current_settings.json",
                           "pending_moments.json", "last_sync", "update_pending.json", "paused"}) {
    home_.write_data_file(name, "x");
  }
  service_.answer(kCheckpoint, ScriptedAnswer{401, "", {}, 0.0});

  ChildProcess sync = start();
  EXPECT_EQ(sync.wait(20), 42);
  sync.wait_for_output_end();

  EXPECT_EQ(home_.read_data_file("revoked"), "Device revoked by user. Re-connect via Sign In.\n");
  for (const char* gone : {"config.json", "sync.heartbeat", "monitor.heartbeat",
                           "current_settings.json", "pending_moments.json", "last_sync"}) {
    EXPECT_FALSE(home_.data_file_exists(gone)) << gone;
  }
  for (const char* kept : {"activity.db", "capture_health.json", "update_pending.json", "paused"}) {
    EXPECT_TRUE(home_.data_file_exists(kept)) << kept;
  }
  EXPECT_EQ(unsynced(), 3);
  EXPECT_EQ(service_.count(kCheckpoint), 1u);  // no last checkpoint after a revocation
  EXPECT_THAT(sync.stderr_text(), HasSubstr("[corvane.sync] INFO: Sync manager shutdown"));
}

// A config.json cut short is taken as absent: the sync companion waits as it does without
// credentials (and logs why at each reload), instead of ending and being started again.
TEST_F(SyncProcess, ADamagedConfigAtStartWaitsAsWithoutCredentials) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  const std::string cut = "{\"server_url\": \"" + service_.origin() +
                          "\", \"api_key\": \"key-secret-1\", \"device_id\": ";
  home_.write_data_file("config.json", cut);
  seed(2);
  ChildProcess sync = start();
  ASSERT_TRUE(sync.wait_for_stderr("[corvane.sync] INFO: Sync manager started"));
  // The first pass writes the heartbeat and then waits for credentials.
  for (int i = 0; i < 200 && !home_.data_file_exists("sync.heartbeat"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(home_.data_file_exists("sync.heartbeat"));
  sync.signal(SIGTERM);
  EXPECT_EQ(sync.wait(), 0);
  sync.wait_for_output_end();

  const std::string err = sync.stderr_text();
  EXPECT_THAT(err, HasSubstr("[corvane.config] ERROR: Config file " +
                             home_.data_file("config.json").string() + " is not valid JSON: "));
  EXPECT_THAT(err, HasSubstr("; starting with the defaults"));
  EXPECT_THAT(err, Not(HasSubstr("key-secret-1")));
  EXPECT_THAT(err, Not(HasSubstr("failed to start")));
  EXPECT_THAT(err, Not(HasSubstr("crashed")));
  EXPECT_EQ(service_.count(kCheckpoint), 0u);
  EXPECT_EQ(unsynced(), 2);
  EXPECT_EQ(home_.read_data_file("config.json"), cut);
}

TEST_F(SyncProcess, AKillInTheMiddleOfAnExchangeLosesNothing) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  const std::vector<std::string> seeded = seed(600);
  // The first exchange never gets its answer: the program dies waiting for it.
  service_.enqueue(kCheckpoint, ScriptedAnswer{200, "{\"highest_local_id\": 600}", {}, 60.0});
  {
    ChildProcess sync = start();
    ASSERT_TRUE(service_.wait_for_requests(kCheckpoint, 1, 20));
    sync.signal(SIGKILL);
    EXPECT_EQ(sync.wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(unsynced(), 600);

  service_.enqueue(kCheckpoint, ScriptedAnswer{200, "{\"highest_local_id\": 500}", {}, 0.0});
  service_.enqueue(kCheckpoint, ScriptedAnswer{200, "{\"highest_local_id\": 600}", {}, 0.0});
  service_.answer(kCheckpoint, ScriptedAnswer{200, "{}", {}, 0.0});
  ChildProcess sync = start();
  ASSERT_TRUE(service_.wait_for_requests(kCheckpoint, 3, 20));
  EXPECT_TRUE(wait_until_all_synced(10));
  sync.signal(SIGTERM);
  EXPECT_EQ(sync.wait(), 0);

  const auto requests = service_.requests_to(kCheckpoint);
  ASSERT_GE(requests.size(), 3u);
  // The batch that was cut off goes again, with the same identifiers.
  EXPECT_EQ(uuids_in(requests[1]), uuids_in(requests[0]));
  std::set<std::string> received;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    for (const auto& uuid : uuids_in(requests[i])) received.insert(uuid);
  }
  EXPECT_EQ(received, std::set<std::string>(seeded.begin(), seeded.end()));
}

TEST_F(SyncProcess, SigtermEndsAfterALastCheckpointThatASecondSigtermDoesNotCut) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  seed(2);
  env_["TZ"] = "America/New_York";
  service_.enqueue(kCheckpoint, ScriptedAnswer{200, "{}", {}, 0.0});
  service_.enqueue(kCheckpoint, ScriptedAnswer{200, "{}", {}, 0.0});
  service_.enqueue(kCheckpoint, ScriptedAnswer{200, "{\"highest_local_id\": 2}", {}, 1.0});

  ChildProcess sync = start();
  ASSERT_TRUE(service_.wait_for_requests(kCheckpoint, 2, 20));
  sync.signal(SIGTERM);
  ASSERT_TRUE(service_.wait_for_requests(kCheckpoint, 3, 10));
  // The desktop application signals the process and its group: a second SIGTERM follows.
  sync.signal(SIGTERM);
  EXPECT_EQ(sync.wait(), 0);
  sync.wait_for_output_end();

  EXPECT_EQ(unsynced(), 0);  // the last answer arrived and was applied
  const std::string err = sync.stderr_text();
  EXPECT_THAT(err, AllOf(HasSubstr("INFO: Sync manager stopping"),
                         HasSubstr("INFO: Sync manager shutdown")));

  const auto body = base::json::parse(service_.requests_to(kCheckpoint).at(0).body);
  ASSERT_TRUE(body.has_value());
  char host[256] = {0};
  ::gethostname(host, sizeof(host) - 1);
  EXPECT_EQ((*body)["timezone"], "America/New_York");
  EXPECT_EQ((*body)["accessibility_ok"], nullptr);  // this system has no Accessibility grant
  EXPECT_EQ((*body)["hostname"], std::string(host));
  EXPECT_EQ((*body)["paused"], false);
  EXPECT_EQ((*body)["settings_hash"], nullptr);
  EXPECT_TRUE(home_.data_file_exists("sync.heartbeat"));
  EXPECT_TRUE(home_.data_file_exists("last_sync"));
}

// A store whose ids jump (rows 1-500, ids from 2^62 on, one row at -2^62): the age clean-up of
// the first pass walks its rows, not the ids between them. A stop signal at any moment of it
// ends the program within 3 s, and a run left alone deletes exactly the old rows.
TEST_F(SyncProcess, OnAStoreWithGappedIdsTheCleanupEndsAndASigtermStopsWithinThreeSeconds) {
  constexpr std::int64_t k2To62 = std::int64_t{1} << 62;
  // No credentials: each pass is the heartbeat, the configuration and the clean-up.
  home_.write_data_file("config.json", "{\"server_url\": \"" + service_.origin() + "\"}");
  { corvane::LocalActivityDB schema(db_path()); }
  const base::UnixMicros now = base::system_clock().now_utc();
  const std::string old_at = base::iso_utc(now - 400LL * 86'400'000'000);
  const std::string new_at = base::iso_utc(now - 86'400'000'000);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  std::string sql = "BEGIN;";
  const auto row = [&](std::int64_t id, bool old) {
    sql += "INSERT INTO activity_log (local_id, event_type, app_name, recorded_at) VALUES (" +
           std::to_string(id) + ", 'app_switch', '" + (old ? "Old" : "New") + "', '" +
           (old ? old_at : new_at) + "');";
  };
  row(-k2To62, true);
  for (std::int64_t k = 1; k <= 500; ++k) row(k, k % 2 == 0);
  for (std::int64_t k = 0; k < 500; ++k) row(k2To62 + k, k % 2 == 0);
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const auto count = [&](const char* app) {
    corvane::LocalActivityDB store(db_path());
    long long n = 0;
    for (const auto& r : store.get_unsynced_batch(2'000)) n += r.app_name == app ? 1 : 0;
    return n;
  };
  ASSERT_EQ(count("Old"), 501);

  const auto stops_within_three_seconds = [](ChildProcess& sync) {
    sync.signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(sync.wait(10), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    sync.wait_for_output_end();
    EXPECT_THAT(sync.stderr_text(), HasSubstr("INFO: Sync manager shutdown"));
  };
  {
    // The stop arrives as the first pass begins, within the clean-up or just after it.
    ChildProcess sync = start();
    ASSERT_TRUE(wait_until([&] { return home_.data_file_exists("sync.heartbeat"); }, 20));
    stops_within_three_seconds(sync);
  }
  fs::remove(home_.data_file("sync.heartbeat"));
  ChildProcess sync = start();
  EXPECT_TRUE(wait_until(
      [&] { return home_.data_file_exists("sync.heartbeat") && count("Old") == 0; }, 20));
  stops_within_three_seconds(sync);
  EXPECT_EQ(count("Old"), 0);
  EXPECT_EQ(count("New"), 500);
}

// Answers within every cap, each with 100 moments of about 30 KB, while no monitor claims them:
// the file stays within what the monitor reads (the oldest moments making room), every new
// moment's long text is cut, and no append fails.
TEST_F(SyncProcess, PendingMomentsStayWithinTheirSizeCapOverManyBigAnswers) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  seed(3'000);
  std::atomic<int> answers{0};
  service_.respond(kCheckpoint, [&answers](const RecordedRequest& request) {
    Value body = base::json::parse(request.body).value_or(Value::object());
    std::int64_t highest = 0;
    for (const Value& row : body["activities"]) {
      highest = std::max(highest, row["local_id"].get<std::int64_t>());
    }
    const int n = answers++;
    Value moments = Value::array();
    for (int k = 0; k < 100; ++k) {
      moments.push_back(Value{{"id", std::to_string(n) + "-" + std::to_string(k)},
                              {"title", "Break"},
                              {"message", std::string(5'000, 'm')},
                              {"detail", Value::array({std::string(25'000, 'd')})}});
    }
    const Value answer{{"highest_local_id", highest}, {"moments", moments}};
    return ScriptedAnswer{200, base::json::write(answer, base::json::Layout::kCompact), {}, 0.0};
  });

  ChildProcess sync = start();
  EXPECT_TRUE(wait_until_all_synced(120)) << unsynced() << " rows left";
  sync.signal(SIGTERM);
  EXPECT_EQ(sync.wait(30), 0);
  sync.wait_for_output_end();

  ASSERT_GE(answers.load(), 6);
  const std::string text = home_.read_data_file("pending_moments.json").value_or("");
  EXPECT_LE(text.size(), 16u * 1024 * 1024);
  const auto list = base::json::parse(text);
  ASSERT_TRUE(list.has_value() && list->is_array());
  ASSERT_GT(list->size(), 400u);
  EXPECT_LT(list->size(), 100u * static_cast<std::size_t>(answers.load()));
  EXPECT_EQ(list->back()["id"], std::to_string(answers.load() - 1) + "-99");
  for (const Value& moment : *list) {
    ASSERT_EQ(moment["message"], std::string(4'096, 'm'));
    ASSERT_EQ(moment["detail"][0].get_ref<const std::string&>().size(), 25'000u);
  }
  const std::string err = sync.stderr_text();
  EXPECT_THAT(err, HasSubstr("WARNING: Cut 100 texts of new pending moments to 4096 characters"));
  EXPECT_THAT(err, HasSubstr(" oldest pending moments: the file holds at most 16777216 bytes"));
  EXPECT_THAT(err, Not(HasSubstr("Failed to write pending moments")));
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json.bad"));
}

// The answers that once stopped the upload for good: a part past a cap of its own, or an account
// larger than the count of values once allowed. A fake service that acknowledges what each
// request carried and sends its settings until the request names their hash.
struct BigAnswer {
  const char* name;
  std::string settings;  // the settings object, "_hash": "h" among its members
  std::string rules;     // the rule list's elements
  std::string moments;   // the moment list's elements, sent with every answer
  const char* warning;   // what the companion says it left out; null when it keeps all
  std::size_t rules_kept;
};
void PrintTo(const BigAnswer& answer, std::ostream* out) { *out << answer.name; }

std::string repeated(const std::string& item, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + item;
  return out;
}

std::string rule_of(std::size_t patterns) {
  std::string list;
  for (std::size_t i = 0; i < patterns; ++i) {
    list += (i > 0 ? ",\"" : "\"") + std::string("site-") + std::to_string(i) + ".example.com\"";
  }
  return R"({"name": "blocklist", "limit_minutes": 30, "patterns": [)" + list + "]}";
}

std::string settings_of(std::size_t keys) {
  std::string out = R"({"_hash": "h")";
  for (std::size_t i = 1; i < keys; ++i) out += ", \"k" + std::to_string(i) + "\": 1";
  return out + "}";
}

BigAnswer big_answers[] = {
    {"Moments101", R"({"_hash": "h"})", "", repeated(R"({"id": "m"})", 101),
     "WARNING: Checkpoint answer: left out 1 of the 101 moments past the cap of 100", 0},
    {"Rules1001", R"({"_hash": "h"})", repeated(rule_of(1), 1'001), "",
     "WARNING: Checkpoint answer: left out 1 of the 1001 rules past the cap of 1000", 1'000},
    {"SettingsOf1001Keys", settings_of(1'001), "", "",
     "WARNING: Checkpoint answer: left out 1 of the 1001 members of settings past the cap of 1000, "
     "from \"k1000\"",
     0},
    {"Rules1000Of50Patterns", R"({"_hash": "h"})", repeated(rule_of(50), 1'000), "", nullptr,
     1'000},
    {"OneRuleOf60000Patterns", R"({"_hash": "h"})", rule_of(60'000), "", nullptr, 1},
};

class SyncDrain : public SyncProcess, public ::testing::WithParamInterface<BigAnswer> {};

TEST_P(SyncDrain, FiveThousandRowsDrainPastAnAnswerOverACap) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  const BigAnswer& big = GetParam();
  const std::vector<std::string> seeded = seed(5'000);
  service_.respond(kCheckpoint, [&big](const RecordedRequest& request) {
    Value body = base::json::parse(request.body).value_or(Value::object());
    std::int64_t highest = 0;
    for (const Value& row : body["activities"]) {
      highest = std::max(highest, row["local_id"].get<std::int64_t>());
    }
    std::string answer = R"({"highest_local_id": )" + std::to_string(highest) +
                         R"(, "moments": [)" + big.moments + "]";
    if (body["settings_hash"] != "h") {
      answer += R"(, "settings": )" + big.settings + R"(, "rules": [)" + big.rules + "]";
    }
    return ScriptedAnswer{200, answer + "}", {}, 0.0};
  });

  ChildProcess sync = start();
  EXPECT_TRUE(wait_until_all_synced(120)) << unsynced() << " rows left";
  sync.signal(SIGTERM);
  EXPECT_EQ(sync.wait(30), 0);
  sync.wait_for_output_end();

  const auto requests = service_.requests_to(kCheckpoint);
  ASSERT_GE(requests.size(), 10u);
  std::set<std::string> received;
  for (const auto& request : requests) {
    for (const auto& uuid : uuids_in(request)) received.insert(uuid);
  }
  EXPECT_EQ(received, std::set<std::string>(seeded.begin(), seeded.end()));
  // The settings were taken, and their hash: the service sent them once.
  EXPECT_EQ((*base::json::parse(requests[1].body))["settings_hash"], "h");
  const auto current = base::json::parse(home_.read_data_file("current_settings.json").value());
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ((*current)["rules"].size(), big.rules_kept);
  const std::string err = sync.stderr_text();
  EXPECT_THAT(err, Not(HasSubstr("Checkpoint error")));
  if (big.warning != nullptr) {
    EXPECT_THAT(err, HasSubstr(big.warning));
  }
}

INSTANTIATE_TEST_SUITE_P(Triggers, SyncDrain, ::testing::ValuesIn(big_answers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane_test
