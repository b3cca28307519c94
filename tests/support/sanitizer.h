// sanitizer.h
//
// Whether the test binary runs under ThreadSanitizer, for the few tests that must allow for the
// sanitizer's own ways: its runtime starts a helper thread of its own along with the process's
// first thread, shadows the memory a test reads (a read of gigabytes costs several times that),
// and runs a signal's handler only once the thread that took it is back from its wait.
#pragma once

namespace corvane_test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace corvane_test
