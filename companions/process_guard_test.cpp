/*
 * Tests the parent watch and the parent-id choice. The watch gets a scripted parent source, a
 * counting orphan callback, a millisecond interval and a local stop token, so it runs quickly
 * without signalling the test process.
 */
#include "companions/process_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/stop.h"

namespace corvane {
namespace {

// A parent-id source that plays a script: the i-th check sees script[i], later checks the last.
struct ScriptedParent {
  std::vector<pid_t> script;
  std::atomic<int> checks{0};
  pid_t operator()() {
    // fetch_add returns the count before the increment, so the first check reads script[0]. Any
    // check past the end reads the last entry again.
    const int i = checks.fetch_add(1);
    return script[std::min<std::size_t>(static_cast<std::size_t>(i), script.size() - 1)];
  }
};

TEST(ParentWatch, SignalsOnceWhenTheParentChanges) {
  struct Case {
    const char* name;
    std::vector<pid_t> script;
    int expected_checks;
  };
  // The checks counted are the reads up to and including the first one that differs from 42. For
  // {42, 42, 42, 1} that is four reads.
  const Case cases[] = {
      {"orphaned before the first check", {1}, 1},
      {"orphaned after three checks", {42, 42, 42, 1}, 4},
      {"handed to a subreaper", {42, 42, 777}, 3},
  };
  for (const auto& c : cases) {
    base::StopToken stop;
    ScriptedParent parent{c.script};
    int orphaned = 0;
    ParentWatchOptions options;
    options.original_parent = 42;
    options.interval_seconds = 0.001;
    options.current_parent = [&] { return parent(); };
    options.on_orphaned = [&] { ++orphaned; };
    options.stop = &stop;
    // The wait between checks is 1 ms, so the call returns on its own right after the callback
    // runs once.
    watch_parent_pid(options);  // returns by itself once orphaned
    EXPECT_EQ(orphaned, 1) << c.name;
    EXPECT_EQ(parent.checks.load(), c.expected_checks) << c.name;
  }
}

TEST(ParentWatch, StopEndsTheWaitWithoutSignalling) {
  base::StopToken stop;
  std::atomic<int> checks{0};
  std::atomic<bool> orphaned{false};
  ParentWatchOptions options;
  options.original_parent = 1;      // started by init: the parent never changes
  options.interval_seconds = 3600;  // only the stop can end this wait
  options.current_parent = [&] {
    ++checks;
    return pid_t{1};
  };
  options.on_orphaned = [&] { orphaned = true; };
  options.stop = &stop;
  std::thread watch([&] { watch_parent_pid(options); });
  while (checks.load() == 0) std::this_thread::yield();
  stop.request_stop();
  watch.join();
  EXPECT_FALSE(orphaned.load());
  EXPECT_EQ(checks.load(), 1);
}

TEST(ParentWatch, AFailingCheckEndsTheWatchSilently) {
  base::StopToken stop;
  bool orphaned = false;
  ParentWatchOptions options;
  options.original_parent = 42;
  options.interval_seconds = 0.001;
  options.current_parent = []() -> pid_t { throw std::runtime_error("no parent id"); };
  options.on_orphaned = [&] { orphaned = true; };
  options.stop = &stop;
  // The throw from current_parent is caught inside watch_parent_pid, so the call simply returns
  // without calling on_orphaned.
  watch_parent_pid(options);
  EXPECT_FALSE(orphaned);
}

TEST(ParentWatch, RecordsTheParentOnce) {
  record_parent_pid();
  const pid_t first = recorded_parent_pid();
  EXPECT_EQ(first, ::getppid());
  // The second call finds the value already set and keeps the first one.
  record_parent_pid();
  EXPECT_EQ(recorded_parent_pid(), first);
}

TEST(ParentWatch, TheAnnouncedParentStandsForTheOneFoundAtLoad) {
  struct Case {
    const char* announced;
    pid_t found;
    pid_t expected;
  };
  // A leading space or a sign counts as a non-digit. The 20-digit value passes the pid_t maximum
  // partway through the digits and is rejected. "0" and "1" are not above 1.
  const Case cases[] = {
      {nullptr, 4321, 4321},  // started by hand
      {"4321", 4321, 4321},   // the application, still there
      {"4321", 1, 4321},      // the application ended first: init has it already
      {"4321", 777, 4321},    // ... or a subreaper
      {"", 777, 777},         // anything but a plain pid above 1 is ignored
      {"1", 777, 777},       {"0", 777, 777},     {"-5", 777, 777},
      {"12ab", 777, 777},    {" 4321", 777, 777}, {"99999999999999999999", 777, 777},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expected_parent_pid(c.announced, c.found), c.expected)
        << (c.announced != nullptr ? c.announced : "(none)") << " / " << c.found;
  }
}

}  // namespace
}  // namespace corvane
