// clang_tidy_compat.h
//
// What clang-tidy 14 lacks to parse this tree against libstdc++ 12, force-included by
// scripts/check_tidy and by nothing else; no build sees this header. Without it every file that
// reaches shell/framework/panic.h or the asio coroutine adapters fails to parse under
// clang-tidy 14 and its findings are lost. Threads and failure: none; it only declares.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
// libstdc++ 12 defines std::source_location only when the compiler has
// __builtin_source_location (clang 15 and later). Its header is included first so that its
// include guard is set and a later #include <source_location> adds nothing next to the type
// below.
#include <source_location>

namespace std {
// constexpr rather than consteval: clang 14 rejects a consteval call as a default argument of a
// member of a class template.
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }
  constexpr source_location() noexcept = default;
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
}  // namespace std
#endif

#if defined(__clang__)
// Under clang, asio enables asio::awaitable only when it finds libc++'s
// <experimental/coroutine>; clang 14 with libstdc++ 12 has the standard <coroutine> instead.
#define ASIO_HAS_CO_AWAIT 1
#define ASIO_HAS_STD_COROUTINE 1
#endif
