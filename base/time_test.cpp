/*
 * Checks the time texts against fixed instants, including times before the epoch and times in
 * several zones. Also covers the rounding and saturation of from_seconds, the real clocks and
 * sleeper, and how ManualClock keeps the wall, steady and boot clocks apart. Tests that need local
 * time set TZ through ScopedTimeZone. It restores the old value on destruction and calls tzset()
 * on both set and restore, so each local conversion sees the zone in force.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "base/stop.h"
#include "tests/support/manual_clock.h"

namespace base {
namespace {

constexpr UnixMicros kNov14 = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z

TEST(TimeText, IsoUtc) {
  struct Case {
    UnixMicros t;
    const char* text;
  };
  // The negative cases show the flooring. -1 µs is the last microsecond of 1969. -1'500'000 prints
  // as :58 plus .500000, not as :59 minus half a second.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {kNov14, "2023-11-14T22:13:20+00:00"},
      {kNov14 + 1, "2023-11-14T22:13:20.000001+00:00"},
      {kNov14 + 123'456, "2023-11-14T22:13:20.123456+00:00"},
      {kNov14 + 500'000, "2023-11-14T22:13:20.500000+00:00"},
      {1'709'164'800'000'000, "2024-02-29T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999999+00:00"},
      {-1'000'000, "1969-12-31T23:59:59+00:00"},
      {-1'500'000, "1969-12-31T23:59:58.500000+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_utc(c.t), c.text) << "t " << c.t;
  }
  // Texts of one form sort in time order, also across the whole second ("+" sorts before ".").
  EXPECT_LT(iso_utc(kNov14), iso_utc(kNov14 + 1));
  EXPECT_LT(iso_utc(kNov14 + 999'999), iso_utc(kNov14 + 1'000'000));
}

TEST(TimeText, SqliteDatetimeAndUnixSeconds) {
  // 999'999 µs past the second is dropped, so the text still shows :20.
  EXPECT_EQ(sqlite_datetime_utc(kNov14 + 999'999), "2023-11-14 22:13:20");
  EXPECT_EQ(sqlite_datetime_utc(-1), "1969-12-31 23:59:59");
  // The store's clean-up compares this cut-off with ISO texts: the "T" sorts after the space,
  // so the cut-off day's own rows are kept.
  EXPECT_LT(sqlite_datetime_utc(kNov14), iso_utc(kNov14 - 3600'000'000LL));

  struct Case {
    UnixMicros t;
    const char* text;
  };
  // The float text keeps ".0" for whole seconds, drops trailing zeros otherwise, and prints
  // -500'000 µs as "-0.5".
  const Case cases[] = {
      {0, "0.0"},
      {kNov14, "1700000000.0"},
      {kNov14 + 250'000, "1700000000.25"},
      {kNov14 + 123'456, "1700000000.123456"},
      {-500'000, "-0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_seconds_text(c.t), c.text) << "t " << c.t;
  }
}

TEST(TimeText, ImfFixdate) {
  EXPECT_EQ(imf_fixdate(784'111'777'000'000), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The microseconds are dropped here too: the HTTP date has whole seconds only.
  EXPECT_EQ(imf_fixdate(kNov14 + 999'999), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(TimeText, UtcTmFloorsBeforeTheEpoch) {
  const std::tm tm = utc_tm(-1);
  // tm_year counts from 1900 and tm_mon counts from 0, so 69 and 11 mean December 1969.
  EXPECT_EQ(tm.tm_year, 69);
  EXPECT_EQ(tm.tm_mon, 11);
  EXPECT_EQ(tm.tm_mday, 31);
  EXPECT_EQ(tm.tm_sec, 59);
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone final {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned. An
    // empty optional means TZ was unset, so the destructor unsets it rather than setting it to
    // empty.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(TimeText, LocalTexts) {
  struct Case {
    const char* tz;
    UnixMicros t;
    const char* stamp;
    const char* hms;
  };
  // TZ strings use the POSIX form, where the sign is inverted. "IST-5:30" is 5:30 ahead of UTC,
  // moving 22:13:20 to 03:43:20 the next day. The PST8PDT rules give UTC-8 in November (22:13
  // becomes 14:13) and daylight time, UTC-7, in July. The 7'000 µs case shows as ",007".
  const Case cases[] = {
      {"UTC0", kNov14 + 123'456, "2023-11-14 22:13:20,123", "22:13:20"},
      {"UTC0", kNov14 + 999'999, "2023-11-14 22:13:20,999", "22:13:20"},  // truncated, not rounded
      {"UTC0", kNov14, "2023-11-14 22:13:20,000", "22:13:20"},
      {"UTC0", -1, "1969-12-31 23:59:59,999", "23:59:59"},
      {"IST-5:30", kNov14 + 7'000, "2023-11-15 03:43:20,007", "03:43:20"},
      {"PST8PDT,M3.2.0,M11.1.0", kNov14, "2023-11-14 14:13:20,000", "14:13:20"},
      {"PST8PDT,M3.2.0,M11.1.0", 1'690'000'000'000'000, "2023-07-21 21:26:40,000", "21:26:40"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so the zone is restored after each case before the next one is
    // set.
    const ScopedTimeZone tz(c.tz);
    EXPECT_EQ(log_stamp_local(c.t), c.stamp) << c.tz << " " << c.t;
    EXPECT_EQ(local_hms(c.t), c.hms) << c.tz << " " << c.t;
  }
}

TEST(TimeSeconds, FromSecondsRoundsToTheNearestMicrosecond) {
  // -0.25 shows that rounding works the same way below zero. 1e300 and -HUGE_VAL saturate at the
  // int64 limits rather than wrapping.
  EXPECT_EQ(from_seconds(4.35), 4'350'000);
  EXPECT_EQ(from_seconds(1700000000.123456), kNov14 + 123'456);
  EXPECT_EQ(from_seconds(-0.25), -250'000);
  EXPECT_EQ(from_seconds(std::nan("")), 0);
  EXPECT_EQ(from_seconds(1e300), std::numeric_limits<UnixMicros>::max());
  EXPECT_EQ(from_seconds(-HUGE_VAL), std::numeric_limits<UnixMicros>::min());
  EXPECT_EQ(to_seconds(kNov14 + 250'000), 1700000000.25);
}

TEST(TimeSystemClock, ReadsTheRealClocks) {
  const UnixMicros now = system_clock().now_utc();
  const auto wall = static_cast<UnixMicros>(std::time(nullptr)) * 1'000'000;
  // Two seconds of slack allow for time() truncating to the whole second and for the two reads
  // happening at different moments.
  EXPECT_LE(std::abs(now - wall), 2'000'000);
  const double a = system_clock().steady_seconds();
  const double b = system_clock().steady_seconds();
  EXPECT_LE(a, b);
  // The boot clock counts at least what the monotonic one does (more after a suspend).
  const double boot = system_clock().boot_seconds();
  // The half-second slack covers the time that passes between reading the boot clock and reading
  // the steady clock.
  EXPECT_GE(boot + 0.5, system_clock().steady_seconds());
  EXPECT_LE(boot, system_clock().boot_seconds());
}

TEST(TimeSystemSleeper, ReturnsAfterTheWaitAndThrowsOnStop) {
  StopToken stop;
  SystemSleeper sleeper(stop);
  const double start = system_clock().steady_seconds();
  // Waits of zero and less return at once, so the elapsed time measures only the 0.02 s wait.
  sleeper.sleep_for(0.02);
  sleeper.sleep_for(0);
  sleeper.sleep_for(-1);
  EXPECT_GE(system_clock().steady_seconds() - start, 0.02);

  // 15 is the signal number the stop records; it comes back in Interrupted::signal below.
  stop.request_stop(15);
  const double before = system_clock().steady_seconds();
  try {
    sleeper.sleep_for(30);
    ADD_FAILURE() << "no Interrupted";
  } catch (const Interrupted& interrupted) {
    EXPECT_EQ(interrupted.signal, 15);
  }
  // Finishing in well under 5 s shows the stop cut the 30-second wait short.
  EXPECT_LT(system_clock().steady_seconds() - before, 5.0);
}

TEST(TimeManualClock, SleepsAdvanceTheClockAndObserveTheStop) {
  corvane_test::ManualClock clock;
  const double steady = clock.steady_seconds();
  // The clock starts at kNov14. Its sleeps advance it, but the -3 s sleep is only recorded: 1.5 +
  // 0.25 gives the 1'750'000 µs checked below.
  clock.sleep_for(1.5);
  clock.sleep_for(-3);
  clock.advance_seconds(0.25);
  EXPECT_EQ(clock.now_utc(), kNov14 + 1'750'000);
  EXPECT_DOUBLE_EQ(clock.steady_seconds() - steady, 1.75);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, -3}));

  StopToken stop;
  clock.attach_stop(&stop);
  stop.request_stop();
  // Once stop has been requested, sleep_for throws without advancing the clock, so now_utc is
  // unchanged.
  EXPECT_THROW(clock.sleep_for(1), Interrupted);
  EXPECT_EQ(clock.now_utc(), kNov14 + 1'750'000);
}

TEST(TimeManualClock, KeepsTheWallSteadyAndBootLinesApart) {
  corvane_test::ManualClock clock;
  const double steady = clock.steady_seconds();
  const double boot = clock.boot_seconds();
  clock.step_wall_seconds(-3600);  // the wall clock set back: no time passed
  EXPECT_EQ(clock.now_utc(), kNov14 - 3'600'000'000LL);
  EXPECT_DOUBLE_EQ(clock.steady_seconds(), steady);
  EXPECT_DOUBLE_EQ(clock.boot_seconds(), boot);

  clock.suspend_seconds(600);  // asleep: only the steady clock stands still
  // The wall clock also moved by 600 s during the suspend: -3600 + 600 gives -3000 s from kNov14.
  EXPECT_EQ(clock.now_utc(), kNov14 - 3'000'000'000LL);
  EXPECT_DOUBLE_EQ(clock.steady_seconds(), steady);
  EXPECT_DOUBLE_EQ(clock.boot_seconds() - boot, 600.0);

  clock.advance_seconds(2);
  // set() counts as time passing on all three clocks. Steady gains 2 + 1 = 3 s, and boot gains 600
  // + 2 + 1 = 603 s.
  clock.set(clock.now_utc() + 1'000'000);
  EXPECT_DOUBLE_EQ(clock.steady_seconds() - steady, 3.0);
  EXPECT_DOUBLE_EQ(clock.boot_seconds() - boot, 603.0);
}

}  // namespace
}  // namespace base
