// sanitizer.h
//
// Whether the test binary runs under ThreadSanitizer, for the few tests that must allow for the
// sanitizer's own ways: its runtime starts a helper thread of its own with the process's first
// thread, shadows every byte a test touches (a read of gigabytes costs several times that in
// memory), does not see inside the uninstrumented libraries (the fake service's server library),
// and hands a signal to its handler only at the thread's next call into the runtime.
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
