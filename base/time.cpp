/*
 * Implements the real clocks, the two sleepers and the fixed-format time texts. Each text splits a
 * microsecond time into a floored whole second and a non-negative microsecond remainder. The
 * second is turned into a broken-down UTC or local time and formatted; the remainder supplies any
 * fraction. So a time before the epoch prints as the earlier second plus a positive fraction. The
 * clock and the uninterruptible sleeper are allocated once and never freed, so threads can still
 * use them while the process exits.
 */
#include "base/time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>

#include "base/json.h"
#include "base/stop.h"

namespace base {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Floor division, so that times before the epoch land in the right second.
std::int64_t floor_seconds(UnixMicros t) {
  std::int64_t s = t / kMicrosPerSecond;
  if (t % kMicrosPerSecond < 0) --s;
  return s;
}

// The result always lies in [0, 999999]. Example: -1'500'000 floors to -2 s, leaving -1'500'000 +
// 2'000'000 = 500'000.
std::int64_t micros_of_second(UnixMicros t) { return t - floor_seconds(t) * kMicrosPerSecond; }

std::string date_time_text(const std::tm& tm, char between) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, between, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

UnixMicros SystemClock::now_utc() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds are truncated to microseconds, so a tv_nsec of 999 adds 0.
  return static_cast<UnixMicros>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000;
}

double SystemClock::steady_seconds() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double SystemClock::boot_seconds() const {
  timespec ts{};
#ifdef CLOCK_BOOTTIME
  clock_gettime(CLOCK_BOOTTIME, &ts);
#else
  // Where there is no boot-time clock, the monotonic one goes on during sleep (Darwin).
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const Clock& system_clock() {
  // Never destroyed: threads still running while the process exits (a detached task that logs,
  // say) read the clock after static destructors have run.
  static const SystemClock* clock = new SystemClock();
  return *clock;
}

// A stop request ends the wait early. The check afterwards throws Interrupted whether the wait
// ended by time or by stop, including when the stop was requested before the call.
void SystemSleeper::sleep_for(double seconds) {
  stop_.wait_for(seconds);
  stop_.throw_if_stopped();
}

namespace {

class UninterruptibleSleeper final : public Sleeper {
 public:
  void sleep_for(double seconds) override {
    // A wait of zero or less returns at once without calling into the thread library.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

Sleeper& uninterruptible_sleeper() {
  static Sleeper* sleeper = new UninterruptibleSleeper();
  return *sleeper;
}

UnixMicros from_seconds(double s) {
  // Nearest microsecond (ties to even), as the runtime turned float seconds into its times;
  // truncation would turn 4.35 s into 4349999 us.
  if (std::isnan(s)) return 0;
  // 9.2e18 lies just below the int64 maximum of about 9.22e18. Casting a double outside the int64
  // range is undefined behaviour, so values at or past the limit saturate instead.
  constexpr double kLimit = 9.2e18;
  // nearbyint rounds in the current rounding mode, which is round-to-nearest, ties to even by
  // default. Example: 4.35 * 1e6 comes out just under 4350000 in binary and rounds up to 4350000.
  const double micros = std::nearbyint(s * 1e6);
  if (micros >= kLimit) return std::numeric_limits<UnixMicros>::max();
  if (micros <= -kLimit) return std::numeric_limits<UnixMicros>::min();
  return static_cast<UnixMicros>(micros);
}

std::tm utc_tm(UnixMicros t) {
  // Floored, not truncated, so -1 µs converts to the second before the epoch and not to the epoch
  // itself.
  const auto seconds = static_cast<std::time_t>(floor_seconds(t));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

std::tm local_tm(UnixMicros t) {
  const auto seconds = static_cast<std::time_t>(floor_seconds(t));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

std::string iso_utc(UnixMicros t) {
  std::string text = date_time_text(utc_tm(t), 'T');
  // The fraction is written only when the microseconds are nonzero. It always has six digits with
  // trailing zeros kept: 500'000 prints as ".500000".
  if (const auto micros = micros_of_second(t); micros != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    text += buf;
  }
  return text + "+00:00";
}

std::string sqlite_datetime_utc(UnixMicros t) { return date_time_text(utc_tm(t), ' '); }

std::string file_stamp_utc(UnixMicros t) {
  const std::tm tm = utc_tm(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

std::string unix_seconds_text(UnixMicros t) { return json::float_text(to_seconds(t)); }

std::string log_stamp_local(UnixMicros t) {
  char buf[24];
  // The milliseconds are truncated, not rounded: 999'999 µs gives ",999", and the second never
  // rolls over.
  std::snprintf(buf, sizeof buf, ",%03lld", static_cast<long long>(micros_of_second(t) / 1000));
  return date_time_text(local_tm(t), ' ') + buf;
}

std::string local_hms(UnixMicros t) {
  const std::tm tm = local_tm(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string imf_fixdate(UnixMicros t) {
  // Fixed English names: the HTTP date never follows the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = utc_tm(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace base
