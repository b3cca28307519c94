/*
 * Tests for sign-in links and config.json: is_sign_in_link picks which URLs count as sign-in
 * links, parse_sign_in_query decodes and checks their query, handle_sign_in_link writes
 * config.json under a temporary home and runs the calls passed in, refresh_config_app_version
 * rewrites only app_version, and logged_args strips queries before arguments are logged. The
 * SignInFile fixture counts after_write runs and records each notify, so a test checks both the
 * file on disk and the order of the callbacks. Log captures check that no key or secret value
 * reaches any log line.
 */
#include "shell/src/signin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "shell/src/lib.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

using corvane_lib::handle_sign_in_link;
using corvane_lib::parse_sign_in_query;

// The smallest query that passes every check; cases append "&server_url=..." to it, so only the
// server_url differs between them.
const char* kGood = "api_key=k1&device_id=dev-1&user_id=u_1";

TEST(SignInLink, NamesAuthAsHostOrPath) {
  struct Case {
    const char* url;
    bool accepted;
  };
  // Scheme matching ignores case but host matching does not, and only leading slashes are dropped
  // from a path: "x//auth" is accepted, while "x/auth/" keeps its trailing slash and is refused.
  const Case cases[] = {
      {"corvane://auth?x", true},  {"CORVANE://auth", true},
      {"corvane:auth", true},      {"corvane:///auth", true},
      {"corvane:/auth", true},     {"corvane://x/auth", true},
      {"corvane://x//auth", true}, {"corvane://AUTH", false},  // the host keeps its case
      {"corvane://authx", false},  {"corvane://x/auth/", false},
      {"corvane://x/Auth", false}, {"corvane://auth.example/", false},
      {"corvane:", false},         {"corvane://x/a/../auth", true},
  };
  for (const Case& c : cases) {
    const auto url = base::url::parse(c.url);
    // Every case must parse, so a refused case tests is_sign_in_link and not the URL parser.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(corvane_lib::is_sign_in_link(*url), c.accepted) << c.url;
  }
}

TEST(SignInQuery, DecodesTheCredentials) {
  // A repeated key keeps its last value ("old" is dropped), "+" decodes to a space and %2F to "/",
  // the unknown key "other" is ignored, and with no server_url the default is used.
  const auto p = parse_sign_in_query(
      "api_key=old&api_key=a+b%2Fc&device_id=d.1&user_id=u-2&other=x", "https://origin.test");
  ASSERT_TRUE(p.credentials) << p.error;
  EXPECT_EQ(p.credentials->api_key, "a b/c");
  EXPECT_EQ(p.credentials->device_id, "d.1");
  EXPECT_EQ(p.credentials->user_id, "u-2");
  EXPECT_EQ(p.credentials->server_url, "https://origin.test");

  // The default "x" goes unused here, because the query names a loopback http server_url, which
  // replaces it.
  const auto with_server =
      parse_sign_in_query(std::string(kGood) + "&server_url=http%3A%2F%2F127.0.0.1%3A8001", "x");
  ASSERT_TRUE(with_server.credentials);
  EXPECT_EQ(with_server.credentials->server_url, "http://127.0.0.1:8001");
}

TEST(SignInQuery, RefusesNamingTheKeyNeverTheValue) {
  struct Case {
    std::string query;
    const char* error;
  };
  const Case cases[] = {
      {"", "Deep link missing api_key"},
      {"api_key=&device_id=d&user_id=u", "Deep link missing api_key"},
      {"api_key=k&device_id=", "Deep link missing device_id"},  // user_id missing too
      {"api_key=k&device_id=d", "Deep link missing user_id"},
      {"api_key=k&device_id=..%2Fx&user_id=u", "Deep link has an invalid device_id"},
      {"api_key=k&device_id=d&user_id=.u", "Deep link has an invalid user_id"},
      {"api_key=k%0D%0AX-Evil%3A+1&device_id=d&user_id=u", "Deep link has an invalid api_key"},
      {std::string(kGood) + "&server_url=", "Deep link has an invalid server_url"},
      {std::string(kGood) + "&server_url=http%3A%2F%2Fcorvane.app",
       "Deep link has an invalid server_url"},
      {std::string(kGood) + "&server_url=ftp%3A%2F%2Fh", "Deep link has an invalid server_url"},
      {std::string(kGood) + "&server_url=https%3A%2F%2Fh%09",
       "Deep link has an invalid server_url"},
      {std::string(kGood) + "&server_url=corvane.app", "Deep link has an invalid server_url"},
      {std::string(kGood) + "&server_url=http%3A%2F%2F127.0.0.1.evil.test",
       "Deep link has an invalid server_url"},
      {std::string(kGood) + "&server_url=http%3A%2F%2F127.0.0.1%40evil.test",
       "Deep link has an invalid server_url"},
  };
  for (const Case& c : cases) {
    const auto p = parse_sign_in_query(c.query, "https://origin.test");
    EXPECT_FALSE(p.credentials) << c.query;
    EXPECT_EQ(p.error, c.error) << c.query;
  }
  // Accepted: https with a port and path, and plain http only to localhost, the IPv6 loopback, or
  // any 127.x address.
  for (const char* ok : {"https://h", "https://h:8443/base", "http://localhost:8001",
                         "http://[::1]:9", "http://127.0.0.2:8001"}) {
    const std::string q = std::string(kGood) + "&server_url=" + ok;
    EXPECT_TRUE(parse_sign_in_query(q, "x").credentials) << ok;
  }
}

class SignInFile : public ::testing::Test {
 protected:
  corvane_test::TempHome home_;
  int after_write_ = 0;
  std::vector<std::string> notified_;  // "title|body", before the calls out

  void handle(const char* link) {
    const auto url = base::url::parse(link);
    ASSERT_TRUE(url) << link;
    handle_sign_in_link(
        *url, [this] { ++after_write_; },
        [this](const std::string& title, const std::string& body) {
          // A notify call must come before after_write runs, as handle_sign_in_link promises.
          EXPECT_EQ(after_write_, 0);
          notified_.push_back(title + "|" + body);
        });
  }
};

TEST_F(SignInFile, WritesTheWholeFileSortedAndPrivate) {
  // This pre-existing member is absent from the expected file: a link writes the whole file and
  // keeps no old members.
  home_.write_data_file("config.json", "{\"ipc_mode\": \"x\"}");
  corvane_test::LogCapture logs(base::log::Level::kInfo);
  // The keys arrive in the order user_id, api_key, device_id; %C3%A9 decodes to two UTF-8 bytes
  // that are written raw, and app_version is added even though the link does not carry it.
  handle("corvane://auth?user_id=u1&api_key=k%C3%A9y&device_id=d1&server_url=https%3A%2F%2Fs.test");
  EXPECT_EQ(home_.read_data_file("config.json"),
            "{\n"
            "  \"api_key\": \"k\xc3\xa9y\",\n"
            "  \"app_version\": \"2.9.7\",\n"
            "  \"device_id\": \"d1\",\n"
            "  \"server_url\": \"https://s.test\",\n"
            "  \"user_id\": \"u1\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(home_.data_file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(after_write_, 1);
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(logs.count("Deep link received: corvane://auth"), 1);
  EXPECT_EQ(logs.count("Config written to \"" + home_.data_file("config.json").string() + "\""), 1);
  // Not even the key name may appear in a log line, so neither the query nor its values are
  // logged.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("api_key"), std::string::npos) << line;
  }
}

TEST_F(SignInFile, DefaultServerUrlIsTheBuildOrigin) {
  handle("corvane:///auth?api_key=k&device_id=d&user_id=u");
  const auto text = home_.read_data_file("config.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"server_url\": \"https://"), std::string::npos) << *text;
}

// Three refusals: an unknown host, an empty device_id and an empty server_url. Each logs only its
// error line, and neither config.json nor revoked changes.
TEST_F(SignInFile, RefusalsAndOtherPathsLeaveEverythingAlone) {
  home_.write_data_file("config.json", "old");
  home_.write_data_file("revoked", "");
  corvane_test::LogCapture logs(base::log::Level::kInfo);
  handle("corvane://authx?api_key=k&device_id=d&user_id=u");
  handle("corvane://auth?api_key=secret&device_id=&user_id=u");
  handle("corvane://auth?api_key=secret&device_id=d&user_id=u&server_url=");
  EXPECT_EQ(home_.read_data_file("config.json"), "old");
  EXPECT_TRUE(home_.data_file_exists("revoked"));
  EXPECT_EQ(after_write_, 0);
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(logs.count("Ignoring deep link with unknown path: corvane://authx"), 1);
  EXPECT_EQ(logs.count("Deep link missing device_id"), 1);
  EXPECT_EQ(logs.count("Deep link has an invalid server_url"), 1);
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(SignInFile, AFailedWriteStillRunsTheCallsOut) {
  // The data directory is a file: nothing can be written into it.
  home_.write_data_file("x", "");
  // write_data_file ensures the data directory exists; it is then replaced by a regular file of
  // the same name, so the config write must fail.
  std::filesystem::remove_all(home_.data_dir());
  { std::ofstream(home_.data_dir()) << "not a directory"; }
  corvane_test::LogCapture logs(base::log::Level::kInfo);
  handle("corvane://auth?api_key=k&device_id=d&user_id=u");
  EXPECT_EQ(logs.count("Failed to write config: "), 1);
  // Even after a failed write, after_write runs once, and notify runs once before it.
  EXPECT_EQ(after_write_, 1);
  EXPECT_EQ(notified_, std::vector<std::string>{std::string(corvane_lib::kSignInFailedTitle) + "|" +
                                                corvane_lib::kSignInFailedBody});
}

// The refresh keeps foreign and nested members with their number text (5.0 stays 5.0), replaces
// the non-string app_version 2 with a string, and re-indents with nested keys sorted ("a" before
// "b").
TEST_F(SignInFile, RefreshKeepsForeignMembersAndTheirText) {
  home_.write_data_file("config.json",
                        "{\"z\": {\"b\": [1, 5.0, \"\xc3\xa9\"], \"a\": null}, \"app_version\": 2,"
                        " \"ipc_mode\": \"pipe\", \"ratio\": 5.0}");
  corvane_test::LogCapture logs(base::log::Level::kInfo);
  corvane_lib::refresh_config_app_version();
  EXPECT_EQ(home_.read_data_file("config.json"),
            "{\n"
            "  \"app_version\": \"2.9.7\",\n"
            "  \"ipc_mode\": \"pipe\",\n"
            "  \"ratio\": 5.0,\n"
            "  \"z\": {\n"
            "    \"a\": null,\n"
            "    \"b\": [\n"
            "      1,\n"
            "      5.0,\n"
            "      \"\xc3\xa9\"\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(logs.count("config app_version -> 2.9.7"), 1);
}

// With no file, nothing is created or logged. A file whose app_version is already current keeps
// its odd spacing, because it is not rewritten. Invalid JSON and a non-object file are both left
// as they are.
TEST_F(SignInFile, RefreshLeavesACurrentBrokenOrMissingFileAlone) {
  corvane_test::LogCapture logs(base::log::Level::kInfo);
  corvane_lib::refresh_config_app_version();
  EXPECT_FALSE(home_.data_file_exists("config.json"));
  EXPECT_TRUE(logs.lines().empty());

  const std::string current = "{\"app_version\":\"2.9.7\",   \"b\":1}";
  home_.write_data_file("config.json", current);
  corvane_lib::refresh_config_app_version();
  EXPECT_EQ(home_.read_data_file("config.json"), current);

  home_.write_data_file("config.json", "{\"api_key\": ");
  corvane_lib::refresh_config_app_version();
  EXPECT_EQ(home_.read_data_file("config.json"), "{\"api_key\": ");
  EXPECT_EQ(logs.count("config.json is not valid JSON, leaving it alone: "), 1);

  home_.write_data_file("config.json", "[1]");
  corvane_lib::refresh_config_app_version();
  EXPECT_EQ(home_.read_data_file("config.json"), "[1]");
}

TEST_F(SignInFile, RefreshWithoutAHomeLeavesTheWorkingDirectorysFileAlone) {
  const std::filesystem::path cwd = home_.path() / "cwd";
  std::filesystem::create_directories(cwd / ".corvane");
  // The user without a home must be able to reach the working directory inside the temporary home.
  std::filesystem::permissions(home_.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const std::string old = "{\"api_key\": \"k\", \"app_version\": \"1.0\"}";
  std::ofstream(cwd / ".corvane" / "config.json") << old;
  // Without a home, the fallback file ./.corvane/config.json must keep its stale app_version
  // untouched.
  const auto status = corvane_test::run_without_home(cwd, [] {
    corvane_lib::refresh_config_app_version();
    return 0;
  });
  if (!status) GTEST_SKIP() << "needs root to run as a user without a home";
  EXPECT_EQ(*status, 0);
  std::ifstream in(cwd / ".corvane" / "config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
}

TEST(SignInLogs, ArgumentsShowNoQuery) {
  // The scheme is lowercased, query, fragment and userinfo are dropped, other arguments pass
  // unchanged, and the result is a JSON array.
  EXPECT_EQ(corvane_lib::logged_args(
                {"/usr/bin/corvane", "CORVANE://auth?api_key=s#f", "--flag", "https://u:p@h/x?q"}),
            "[\"/usr/bin/corvane\",\"corvane://auth\",\"--flag\",\"https://h/x\"]");
}

}  // namespace
