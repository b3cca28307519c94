/*
 * Tests hook installation and chaining, the default stderr report for thrown, nested and non-std
 * exceptions, the quiet print_default=false path, and exception_message's fallback. Standard error
 * is captured around several reports and searched for the expected lines.
 */
#include "base/run_main.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace base {
namespace {

// Declared in the anonymous namespace, so its demangled name reads "base::(anonymous
// namespace)::MyError".
struct MyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(UncaughtException, HooksChainAndTheDefaultPrints) {
  std::vector<std::string> seen;
  UncaughtExceptionHook previous = set_uncaught_exception_hook(
      [&](std::exception_ptr e) { seen.push_back("first " + exception_type_name(e)); });
  EXPECT_FALSE(previous) << "no hook before";
  // Passing nullptr restores the default and returns the hook just installed, which the outer hook
  // then calls after its own step, giving "outer" before "first".
  UncaughtExceptionHook first = set_uncaught_exception_hook(nullptr);
  ASSERT_TRUE(first);
  set_uncaught_exception_hook([&, first](std::exception_ptr e) {
    seen.push_back("outer");
    first(e);
  });
  report_uncaught_exception(std::make_exception_ptr(MyError("x")));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"outer", "first base::(anonymous namespace)::MyError"}));

  // This hook throws, so the "boom" report must still print the default line.
  set_uncaught_exception_hook([](std::exception_ptr) { throw std::logic_error("hook fails"); });
  testing::internal::CaptureStderr();
  report_uncaught_exception(std::make_exception_ptr(std::runtime_error("boom")));
  set_uncaught_exception_hook(nullptr);
  try {
    std::throw_with_nested(std::runtime_error("outer"));
  } catch (...) {
  }
  // The runtime_error wraps the out_of_range, so the first line names the library's nested wrapper
  // type and a "caused by" line follows.
  try {
    try {
      throw std::out_of_range("root");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    report_uncaught_exception(std::current_exception());
  }
  report_uncaught_exception(std::make_exception_ptr(42));
  // With no hook and print_default false nothing is written, which the last check confirms.
  report_uncaught_exception(std::make_exception_ptr(std::runtime_error("already logged")), false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Uncaught exception: std::runtime_error: boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("std::_Nested_exception<std::runtime_error>: outer\n  caused by: "
                     "std::out_of_range: root\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Uncaught exception: int\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("already logged"), std::string::npos) << err;
}

TEST(ExceptionMessage, WhatOfAStandardExceptionElseTheFallback) {
  EXPECT_EQ(exception_message(std::make_exception_ptr(std::runtime_error("disk full")), "?"),
            "disk full");
  EXPECT_EQ(exception_message(std::make_exception_ptr(42), "unknown error"), "unknown error");
  EXPECT_EQ(exception_message(nullptr, "none"), "none");
}

}  // namespace
}  // namespace base
