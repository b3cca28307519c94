// time.h
//
// The clock seam and the time texts. Everything with a period, a time-out or a timestamp reads
// time through a Clock and waits through a Sleeper, so tests step time by hand (ManualClock in
// tests/support). Times are microseconds since the Unix epoch (UTC).
// Thread safety: SystemClock and the text functions are thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace base {

using UnixMicros = std::int64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, UTC.
  virtual UnixMicros now_utc() const = 0;
  // Monotonic seconds from an arbitrary origin; for time-outs and elapsed time. Whether it runs
  // on while the machine is suspended depends on the platform.
  virtual double steady_seconds() const = 0;
  // Monotonic seconds from an arbitrary origin that also count the time the machine was
  // suspended: for durations of use, periods that must survive a step of the wall clock, and
  // telling a sleep from a pause of the process. A clock without suspend gives steady time.
  virtual double boot_seconds() const { return steady_seconds(); }
};

class SystemClock final : public Clock {
 public:
  UnixMicros now_utc() const override;
  double steady_seconds() const override;
  double boot_seconds() const override;
};

// The process's system clock.
const Clock& system_clock();

// Waits. A sleeper bound to a stop token (SystemSleeper) is interruptible: a stop request ends a
// wait early by throwing base::Interrupted. uninterruptible_sleeper() is not.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(double seconds) = 0;
};

class StopToken;
// Sleeps on the real clock, waking (and throwing Interrupted) when `stop` is requested.
class SystemSleeper final : public Sleeper {
 public:
  explicit SystemSleeper(const StopToken& stop) : stop_(stop) {}
  void sleep_for(double seconds) override;

 private:
  const StopToken& stop_;
};

// Sleeps on the real clock for the whole wait (none for zero or less) and never throws: for
// code that watches no stop token, such as the desktop application, whose threads end by their
// own flags or with the process. Stateless and thread-safe; never destroyed, so a detached
// thread may still sleep on it while the process exits.
Sleeper& uninterruptible_sleeper();

// Seconds as a float, for the time texts that take them.
inline double to_seconds(UnixMicros t) { return static_cast<double>(t) / 1e6; }
// The nearest microsecond; NaN gives 0 and out-of-range values saturate.
UnixMicros from_seconds(double s);

// The texts below floor to the second (or millisecond), also before the epoch.
//
// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; the point and fraction are left out when the microseconds
// are zero.
std::string iso_utc(UnixMicros t);

// SQLite's datetime() form in UTC: "YYYY-MM-DD HH:MM:SS" (seconds truncated).
std::string sqlite_datetime_utc(UnixMicros t);

// "20250301T101500Z" (seconds truncated): a stamp for a file's name that sorts in time order
// and holds no character a file name may not carry.
std::string file_stamp_utc(UnixMicros t);

// Unix time in seconds as the runtime's float text ("1700000000.25"), as in heartbeat files.
std::string unix_seconds_text(UnixMicros t);

// The log stamp in local time: "YYYY-MM-DD HH:MM:SS,mmm".
std::string log_stamp_local(UnixMicros t);

// "HH:MM:SS" in local time.
std::string local_hms(UnixMicros t);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string imf_fixdate(UnixMicros t);

// Broken-down times (thread-safe wrappers of gmtime_r / localtime_r). The local zone is the one
// the process read at its first local conversion; a test that changes TZ calls tzset().
std::tm utc_tm(UnixMicros t);
std::tm local_tm(UnixMicros t);

}  // namespace base
