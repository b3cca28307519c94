/*
 * Unit tests for the crash record: the escaping cases, the exact record text, the payload
 * fallback, the thread names a panic reports, the file record_panic leaves in a temporary home,
 * and an end-to-end panic on a named thread through panic_hook.
 */
#include "shell/src/crash_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <source_location>
#include <thread>

#include "base/thread.h"
#include "tests/support/temp_home.h"

namespace corvane_lib {
namespace {

TEST(JsonEscape, EscapesQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"boom", "boom"},
      {"a\"b\\c\nd\x01", "a\\\"b\\\\c\\nd\\u0001"},
      {"\r\t", "\\r\\t"},
      {"\b\f\x1b\x1f", "\\u0008\\u000c\\u001b\\u001f"},
      {"é → /\x7f", "é → /\x7f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(BuildCrashRecord, SixMembersInOrderWithoutFinalNewline) {
  EXPECT_EQ(build_crash_record("boom", "shell/src/lib.cpp:10:5", "2.9.7", "main"),
            R"({"source":"vellum","error_type":"NativePanic","message":"boom",)"
            R"("location":"shell/src/lib.cpp:10:5","app_version":"2.9.7","thread":"main"})");
  // Escaping covers every field, not only the message: the location's backslash is doubled, while
  // the non-ASCII thread name passes through unchanged.
  EXPECT_EQ(build_crash_record("say \"hi\"\n", "C:\\x:1:2", "2.9.7", "→"),
            R"({"source":"vellum","error_type":"NativePanic","message":"say \"hi\"\n",)"
            R"("location":"C:\\x:1:2","app_version":"2.9.7","thread":"→"})");
}

TEST(PanicMessage, TextPayloadUnchangedOtherwiseUnknown) {
  fw::PanicInfo info;
  info.payload = "index out of range";
  EXPECT_EQ(panic_message(info), "index out of range");
  info.payload = std::nullopt;
  EXPECT_EQ(panic_message(info), "unknown panic payload");
}

TEST(ThreadNames, MainNamedThreadsAndUnnamedOnes) {
  // The name set here is what panic_thread_name reports on this thread.
  base::set_main_thread_name("main");
  EXPECT_EQ(fw::panic_thread_name(), "main");
  struct Case {
    const char* given;
    const char* reported;
  };
  // A thread spawned with an empty name reports "unnamed", the same as the never-named std::thread
  // checked below.
  for (const Case& c :
       {Case{"generated vellum context creation", "generated vellum context creation"},
        Case{"", "unnamed"}}) {
    std::string seen;
    base::spawn_thread(c.given, [&] { seen = fw::panic_thread_name(); }).join();
    EXPECT_EQ(seen, c.reported) << c.given;
  }
  std::string plain;
  std::thread([&] { plain = fw::panic_thread_name(); }).join();
  EXPECT_EQ(plain, "unnamed");
}

TEST(RecordPanic, WritesTheRecordPrivatelyAndReplacesAnEarlierOne) {
  corvane_test::TempHome home;
  fw::PanicInfo info;
  info.payload = "first";
  info.location = fw::PanicLocation{"src/a.cpp", 10, 5};
  info.thread = "main";
  record_panic(info);
  info.payload = std::nullopt;
  info.thread = "unnamed";
  // The second call replaces the first file, so only the fallback message and the "unnamed" thread
  // remain; the expected app_version is build_settings::kVersion as compiled.
  record_panic(info);
  EXPECT_EQ(home.read_data_file("pending_crash.json"),
            R"({"source":"vellum","error_type":"NativePanic","message":"unknown panic payload",)"
            R"("location":"src/a.cpp:10:5","app_version":"2.9.7","thread":"unnamed"})");
  EXPECT_EQ(corvane_test::mode_of(home.data_dir()), 0700);
  EXPECT_EQ(corvane_test::mode_of(home.data_file("pending_crash.json")), 0600);
  // Only the record: no temp file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.data_dir()), {}), 1);
}

TEST(PanicHook, RecordsThePanicOfANamedThreadThenCallsThePrevious) {
  corvane_test::TempHome home;
  // The runtime is installed before the hook is swapped, the original is kept to be restored, and
  // the test hook wraps panic_hook with a previous hook that only counts its calls.
  fw::install_panic_runtime();
  fw::PanicHook original = fw::take_panic_hook();
  int previous_calls = 0;
  fw::set_panic_hook([&](const fw::PanicInfo& info) {
    panic_hook(info, [&](const fw::PanicInfo&) { ++previous_calls; });
  });
  unsigned line = 0;
  base::spawn_thread("worker", [&] {
    // The line is read one line above the panic, hence +1, so it matches the panic's own line in
    // the recorded location.
    line = std::source_location::current().line() + 1;
    fw::panic("tray timer: bad title");
  }).join();
  fw::set_panic_hook(original);
  EXPECT_EQ(previous_calls, 1);
  const std::string record = home.read_data_file("pending_crash.json").value_or("");
  EXPECT_NE(record.find(R"("message":"tray timer: bad title")"), std::string::npos) << record;
  EXPECT_NE(record.find("crash_report_test.cpp:" + std::to_string(line) + ":"), std::string::npos)
      << record;
  // The closing brace in the search shows that thread is the last member.
  EXPECT_NE(record.find(R"("thread":"worker"})"), std::string::npos) << record;
}

}  // namespace
}  // namespace corvane_lib
