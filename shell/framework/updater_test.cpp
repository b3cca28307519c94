/*
 * Tests the self-update service end to end against a fake HTTP service on loopback and a test
 * signing key. It covers the release check's request and manifest rules, settings that refuse to
 * build an updater, the streamed download with its length and signature checks, and the install
 * that swaps the program inside a marked root. The fixture makes a fresh temporary root per test
 * holding an install marker and an old script, so each test can check afterwards whether the root
 * was replaced or left untouched. The last tests cover the application side: the updater taken
 * from the application context, and a restart that runs the installed program, first through a
 * recording terminator and then through a real exec in a spawned copy of this binary.
 */
#include "shell/framework/updater.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "shell/framework/app.h"
#include "shell/framework/headless.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/release_fixtures.h"
#include "tests/support/scoped_env.h"

extern char** environ;

namespace fw {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using corvane_test::FakeHttpService;
using corvane_test::ScriptedAnswer;
using ::testing::HasSubstr;

constexpr const char* kCheckPath = "/api/v1/release/check";
constexpr const char* kTemplate =
    "/api/v1/release/check?current_version={{current_version}}&target={{target}}-{{arch}}";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names the architecture the way the check's query writes it, so expectations match the machine
// the test runs on.
std::string arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-updater-test-XXXXXX";
    // mkdtemp fills in the X's of the pattern in place and returns it; TearDown removes the
    // directory again.
    tmp_ = ::mkdtemp(pattern);
    root_ = tmp_ / "app";
    fs::create_directories(root_);
    // The empty marker file is what makes the directory count as an installation;
    // TheInstallRootNeedsItsMarker removes it to see the install refused.
    std::ofstream(root_ / ".corvane-install") << "";
    // The old program prints "old", so a failed install shows as this text read back unchanged.
    std::ofstream(root_ / "corvane") << "#!/bin/sh\necho old\n";
    fs::permissions(root_ / "corvane", fs::perms(0755));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Each call builds a new updater on the fixture's service and key, running as version 2.9.7 from
  // the root. The HTTP client is left at its default, and each installed path is recorded in
  // installed_.
  std::unique_ptr<Updater> updater() {
    UpdaterSettings settings;
    settings.endpoint = service_.origin() + kTemplate;
    settings.pubkey = signer_.pubkey_setting();
    settings.current_version = "2.9.7";
    settings.executable = root_ / "corvane";
    settings.program_name = "corvane";
    settings.on_installed = [this](const fs::path& program) { installed_.push_back(program); };
    return make_updater(std::move(settings));
  }

  // A manifest for `package` served at /pkg, signed for `version`.
  Value manifest(const std::string& package, const std::string& version = "3.0.0") {
    return Value{{"version", version},
                 {"url", service_.url("/pkg")},
                 {"signature", signer_.sign(package, "version:" + version)},
                 {"size", package.size()},
                 {"notes", "better"}};
  }

  // Makes the check answer with the manifest and /pkg answer with the package until a test answers
  // them otherwise.
  void serve(const Value& manifest_value, const std::string& package) {
    service_.answer(kCheckPath,
                    {200, base::json::write(manifest_value, base::json::Layout::kCompact), {}, 0});
    service_.answer("/pkg", {200, package, {{"Content-Type", "application/gzip"}}, 0});
  }

  // Lists tmp_'s entries so a test can check that nothing is left beside the root, whose name is
  // "app".
  std::vector<std::string> beside_root() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }

  FakeHttpService service_;
  corvane_test::SodiumSigner signer_;
  fs::path tmp_;
  fs::path root_;
  std::vector<fs::path> installed_;
};

// A 204 answer means no release. The single GET carries the running version and the target, which
// joins the platform and the architecture as in linux-x86_64.
TEST_F(UpdaterTest, TheCheckAsksForTheRunningVersionAndTarget) {
  service_.answer(kCheckPath, {204, "", {}, 0});
  EXPECT_FALSE(updater()->check());
  const auto requests = service_.requests_to(kCheckPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "current_version=2.9.7&target=linux-" + arch());
}

TEST_F(UpdaterTest, ManifestAnswers) {
  const std::string sig = signer_.sign("x", "version:3.0.0");
  auto body = [&](Value v) { return base::json::write(v, base::json::Layout::kCompact); };
  Value full{{"version", "3.0.0"},
             {"url", "https://releases.example/p.tar.gz"},
             {"signature", sig},
             {"size", 1234},
             {"notes", "better"}};
  // Each case is one answer to the check and either the version found or a text the error must
  // contain; error stays null for answers that must succeed.
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<std::string> version;  // the release found
    const char* error = nullptr;         // or the check's failure
  };
  // with and without derive a body from the full manifest by replacing or dropping one key, so
  // each case differs from a good answer in one field only.
  auto with = [&](const char* key, Value value) {
    Value v = full;
    v[key] = std::move(value);
    return body(v);
  };
  auto without = [&](const char* key) {
    Value v = full;
    v.erase(key);
    return body(v);
  };
  // Versions compare as semantic versions: 2.9.8-rc.1 is newer than 2.9.7, 2.9.7-rc.2 is older,
  // and 2.9.7+build.5 equals it because build data is ignored. 2.10.0 is newer because 10 > 9
  // compares as numbers. The oversized case asks for 600 MiB, beyond the 512 MiB limit, and a 302
  // fails because redirects are not followed.
  const std::vector<Case> cases = {
      {"no release", 204, "", std::nullopt},
      {"newer release", 200, body(full), "3.0.0"},
      {"pre-release of a newer one", 200, with("version", "2.9.8-rc.1"), "2.9.8-rc.1"},
      {"same version", 200, with("version", "2.9.7"), std::nullopt},
      {"same version with build data", 200, with("version", "2.9.7+build.5"), std::nullopt},
      {"pre-release of the running one", 200, with("version", "2.9.7-rc.2"), std::nullopt},
      {"older version", 200, with("version", "2.10.0"), "2.10.0"},
      {"older version", 200, with("version", "2.9.6"), std::nullopt},
      {"without size and notes", 200,
       [&] {
         Value v = full;
         v.erase("size");
         v.erase("notes");
         return body(v);
       }(),
       "3.0.0"},
      {"loopback http package", 200, with("url", "http://127.0.0.1:9/p"), "3.0.0"},
      {"not JSON", 200, "<html>", std::nullopt, "not a JSON object"},
      {"a list", 200, "[1]", std::nullopt, "not a JSON object"},
      {"version not semantic", 200, with("version", "v3"), std::nullopt, "not a semantic version"},
      {"version a number", 200, with("version", 3), std::nullopt, "no text \"version\""},
      {"no url", 200, without("url"), std::nullopt, "no text \"url\""},
      {"plain http package", 200, with("url", "http://releases.example/p"), std::nullopt, "https"},
      {"no signature", 200, without("signature"), std::nullopt, "no text \"signature\""},
      {"negative size", 200, with("size", -1), std::nullopt, "not a byte count"},
      {"size as text", 200, with("size", "12"), std::nullopt, "not a byte count"},
      {"oversized", 200, with("size", 600ull << 20), std::nullopt, "larger than"},
      {"notes not text", 200, with("notes", 1), std::nullopt, "notes"},
      {"server error", 500, "", std::nullopt, "answered HTTP 500"},
      {"redirect", 302, "", std::nullopt, "answered HTTP 302"},
  };
  // One updater answers all cases in turn, each from its own enqueued answer, so a failed check
  // must leave it usable for the next case.
  auto u = updater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.enqueue(kCheckPath, {c.status, c.body, {}, 0});
    try {
      const std::optional<Update> found = u->check();
      EXPECT_EQ(c.error, nullptr) << "no failure";
      ASSERT_EQ(found.has_value(), c.version.has_value());
      if (found) {
        EXPECT_EQ(found->version, *c.version);
        EXPECT_EQ(found->current_version, "2.9.7");
      }
    } catch (const Error& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  // A final good answer checks that each manifest field reaches the Update: notes land in body,
  // and size arrives as a number.
  service_.enqueue(kCheckPath, {200, body(full), {}, 0});
  const std::optional<Update> found = u->check();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "https://releases.example/p.tar.gz");
  EXPECT_EQ(found->signature, sig);
  EXPECT_EQ(found->size, 1234u);
  EXPECT_EQ(found->body, "better");
}

// The request goes to port 1 of the loopback host, where the test expects no listener; the check
// must throw fw::Error rather than report no release.
TEST_F(UpdaterTest, TransportFailuresFailTheCheck) {
  UpdaterSettings settings;
  settings.endpoint = "http://127.0.0.1:1/api";
  settings.pubkey = signer_.pubkey_setting();
  settings.current_version = "2.9.7";
  EXPECT_THROW(make_updater(settings)->check(), Error);
}

TEST_F(UpdaterTest, UnusableSettingsGiveNoUpdater) {
  struct Case {
    const char* what;
    std::string endpoint;
    std::string pubkey;
    const char* reason;
  };
  // Each case must make make_updater throw before any check, with a message naming the reason.
  const Case cases[] = {
      {"no key", service_.origin() + kTemplate, "", "this build has no release-signing key"},
      {"malformed key", service_.origin() + kTemplate, "abc", "release-signing key"},
      {"plain http endpoint", "http://releases.example/api", signer_.pubkey_setting(), "https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterSettings settings;
    settings.endpoint = c.endpoint;
    settings.pubkey = c.pubkey;
    settings.current_version = "2.9.7";
    try {
      make_updater(settings);
      ADD_FAILURE() << "made an updater";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

// The chunk callback checks that finished is still 0, so every chunk arrives before on_finished.
// The chunks must add up to the package size, and the reported total is the manifest's size.
TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsWithProgress) {
  const std::string package = corvane_test::make_release_package("3.0.0") + std::string();
  serve(manifest(package), package);
  auto u = updater();
  const std::optional<Update> update = u->check();
  ASSERT_TRUE(update);
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  int finished = 0;
  u->download_and_install(
      *update,
      [&](std::size_t chunk, std::optional<std::uint64_t> t) {
        EXPECT_EQ(finished, 0);
        received += chunk;
        total = t;
      },
      [&] { ++finished; });
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(finished, 1);
  // The new program is the package's script, and installed_ gets the program path under the
  // canonical root exactly once.
  EXPECT_EQ(read_text(root_ / "corvane"), "#!/bin/sh\necho corvane 3.0.0\n");
  ASSERT_EQ(installed_.size(), 1u);
  EXPECT_EQ(installed_[0], fs::canonical(root_) / "corvane");
  // Only the root is left in tmp_, so no temporary entry of the install remains.
  EXPECT_EQ(beside_root(), std::vector<std::string>{"app"});
}

TEST_F(UpdaterTest, DownloadFailuresLeaveTheRoot) {
  const std::string package = corvane_test::make_release_package("3.0.0");
  struct Case {
    const char* what;
    ScriptedAnswer answer;
    std::optional<std::uint64_t> size;  // the manifest's
    const char* reason;
  };
  // The longer case announces one byte fewer than is served, and the shorter one serves only 10
  // bytes. The tampered one drops size, so only the signature can catch the changed last byte.
  const Case cases[] = {
      {"not found", {404, "", {}, 0}, package.size(), "answered HTTP 404"},
      {"longer than announced", {200, package, {}, 0}, package.size() - 1, "larger than"},
      {"shorter than announced", {200, package.substr(0, 10), {}, 0}, package.size(), "differs"},
      {"tampered",
       {200, package.substr(0, package.size() - 1) + "!", {}, 0},
       std::nullopt,
       "does not match its signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value m = manifest(package);
    if (c.size) {
      m["size"] = *c.size;
    } else {
      m.erase("size");
    }
    serve(m, package);
    // Replaces the good package answer that serve just set with the case's answer; the manifest
    // still points at /pkg.
    service_.answer("/pkg", c.answer);
    auto u = updater();
    const std::optional<Update> update = u->check();
    ASSERT_TRUE(update);
    try {
      // Both callbacks are null, and the only failure expected is the case's reason.
      u->download_and_install(*update, nullptr, nullptr);
      ADD_FAILURE() << "installed";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    // After every failure the old script is in place, nothing is left beside the root and
    // on_installed never ran.
    EXPECT_EQ(read_text(root_ / "corvane"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(beside_root(), std::vector<std::string>{"app"});
    EXPECT_TRUE(installed_.empty());
  }
}

TEST_F(UpdaterTest, ADownloadSinkOnAFullDiskFails) {
  // A 256 KiB body makes the download write at least once. /dev/full fails every write with
  // ENOSPC, and the error must carry that text.
  const std::string package(256 << 10, 'p');
  service_.answer("/pkg", {200, package, {}, 0});
  // The Update has no size, so only the failing write can stop the download.
  Update update;
  update.version = "3.0.0";
  update.url = service_.url("/pkg");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  base::http::CurlClient client;
  try {
    download_package(client, update, full, nullptr);
    ADD_FAILURE() << "wrote to a full disk";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot write the package: No space left on device"));
  }
  ::close(full);
}

TEST_F(UpdaterTest, TheInstallRootNeedsItsMarker) {
  const std::string package = corvane_test::make_release_package("3.0.0");
  serve(manifest(package), package);
  // Without the marker the root is refused, and the error names the program.
  fs::remove(root_ / ".corvane-install");
  auto u = updater();
  const std::optional<Update> update = u->check();
  ASSERT_TRUE(update);
  try {
    u->download_and_install(*update, nullptr, nullptr);
    ADD_FAILURE() << "installed";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("not an installation of corvane"));
  }
  EXPECT_EQ(service_.count("/pkg"), 0u);  // nothing fetched for a root that may not be swapped
}

// Records exits and restart plans instead of ending the process, so the application tests can
// inspect them.
class UpdaterTerminator final : public Terminator {
 public:
  void exit(int code) override { exits.push_back(code); }
  void restart(const RestartPlan& plan) override { restarts.push_back(plan); }
  std::vector<int> exits;
  std::vector<RestartPlan> restarts;
};

// An application context as a build gives it: version 2.9.7, an active updater plug-in with one
// https endpoint template, and the given key text.
Context updater_context(const std::string& pubkey) {
  Context c;
  c.config.product_name = "corvane";
  c.config.version = "2.9.7";
  c.package.version = *SemVer::parse("2.9.7");
  c.config.plugins["updater"] =
      Value{{"active", true},
            {"endpoints", Value::array({std::string("https://corvane.app") + kTemplate})},
            {"pubkey", pubkey}};
  return c;
}

TEST_F(UpdaterTest, TheApplicationsUpdaterComesFromItsContext) {
  auto terminator = std::make_shared<UpdaterTerminator>();
  // Each build gets a headless UI under tmp_, the recording terminator, and an argument list of
  // just the program name.
  auto build = [&](const std::string& pubkey) {
    Builder b;
    b.backend(std::make_unique<HeadlessUi>(tmp_ / "ui")).terminator(terminator).args({"corvane"});
    return b.build(updater_context(pubkey));
  };
  {
    // With an empty key and no test variables, updater_for throws with exactly the no-key message.
    auto app = build("");
    try {
      updater_for(app->handle());
      ADD_FAILURE() << "an updater without a key";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "this build has no release-signing key");
    }
  }
  // Tests aim it at a loopback service and their own key.
  corvane_test::ScopedEnv origin("CORVANE_TEST_RELEASE_ORIGIN", service_.origin());
  corvane_test::ScopedEnv key("CORVANE_TEST_UPDATE_PUBKEY", signer_.pubkey_setting());
  // With the variables set, the same empty-key context yields an updater that asks the loopback
  // service. The query shows that the version and target still come from the context.
  auto app = build("");
  service_.answer(kCheckPath, {204, "", {}, 0});
  EXPECT_FALSE(updater_for(app->handle())->check());
  ASSERT_EQ(service_.count(kCheckPath), 1u);
  EXPECT_EQ(service_.requests_to(kCheckPath)[0].query,
            "current_version=2.9.7&target=linux-" + arch());
  // The handle's program path is the running executable, read through /proc/self/exe.
  EXPECT_EQ(app->handle().program_path(), fs::read_symlink("/proc/self/exe"));
}

// The restart only fills a plan: the recording terminator gets the program the task set and the
// application's original argument list, first element included.
TEST_F(UpdaterTest, AfterAnInstallTheRestartRunsTheInstalledProgram) {
  auto terminator = std::make_shared<UpdaterTerminator>();
  Builder b;
  b.backend(std::make_unique<HeadlessUi>(tmp_ / "ui"))
      .terminator(terminator)
      .args({"corvane", "--flag"});
  auto app = b.build(updater_context(""));
  app->run([&](const AppHandle& h, RunEvent& e) {
    if (std::holds_alternative<run_event::Ready>(e)) {
      h.spawn_task([h, this] {
        EXPECT_TRUE(h.set_restart_program(root_ / "corvane"));
        h.request_restart();
      });
    }
  });
  ASSERT_EQ(terminator->restarts.size(), 1u);
  EXPECT_EQ(terminator->restarts[0].program, root_ / "corvane");
  EXPECT_EQ(terminator->restarts[0].args, (std::vector<std::string>{"corvane", "--flag"}));
}

// The body of the process the next test starts: an application whose restart runs the
// program named by the environment, with the default terminator (a real execve).
TEST(RestartedProcess, RunsOnlyWhenStartedByTheRestartTest) {
  // Both variables come from the spawning test; in an ordinary run the test skips.
  const char* program = std::getenv("CORVANE_TEST_RESTART_PROGRAM");
  const char* ui = std::getenv("CORVANE_TEST_RESTART_UI_DIR");
  if (program == nullptr || ui == nullptr) GTEST_SKIP() << "started by the restart test only";
  Builder b;
  b.backend(std::make_unique<HeadlessUi>(fs::path(ui)));
  auto app = b.build(updater_context(""));
  app->run([&](const AppHandle& h, RunEvent& e) {
    if (std::holds_alternative<run_event::Ready>(e)) {
      h.set_restart_program(program);
      h.request_restart();
    }
  });
  // Reached only if request_restart returned instead of replacing the process.
  ADD_FAILURE() << "the restart returned";
}

TEST_F(UpdaterTest, TheSameProcessRunsTheInstalledProgramAfterTheRestart) {
  // The installed program: a script that records its process id and arguments.
  const fs::path program = root_ / "corvane";
  const fs::path record = tmp_ / "record";
  std::ofstream(program, std::ios::trunc)
      << "#!/bin/sh\necho \"$$ $*\" > '" << record.string() << "'\n";
  fs::permissions(program, fs::perms(0755));
  // A fresh process of this test binary (a fork of a threaded one may not start threads).
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=RestartedProcess.*"};
  // The two variables come before the copied environment of this process, so the child also keeps
  // everything else it would inherit.
  std::vector<std::string> env = {"CORVANE_TEST_RESTART_PROGRAM=" + program.string(),
                                  "CORVANE_TEST_RESTART_UI_DIR=" + (tmp_ / "ui").string()};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns 0 on success and stores the child's pid in child.
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status is the script's, since the script replaced the child process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The record holds the spawned pid, so the installed script ran in the same process through
  // exec. Its arguments are the child's after argv[0], here the filter alone.
  EXPECT_EQ(read_text(record), std::to_string(child) + " --gtest_filter=RestartedProcess.*\n");
}

}  // namespace
}  // namespace fw
