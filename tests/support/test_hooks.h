// test_hooks.h
//
// The switches only tests use (environment variables that aim a program at a loopback service
// or shorten its start delay) are compiled in only with CORVANE_TEST_HOOKS. A black-box test
// that sets them begins with CORVANE_SKIP_WITHOUT_TEST_HOOKS(), so a build without them (a plain
// `cmake -B build`) skips it with the reason instead of failing or waiting it out.
#pragma once

#include <gtest/gtest.h>

#if defined(CORVANE_TEST_HOOKS)
#define CORVANE_SKIP_WITHOUT_TEST_HOOKS() static_cast<void>(0)
#else
#define CORVANE_SKIP_WITHOUT_TEST_HOOKS()                                                    \
  GTEST_SKIP() << "built without CORVANE_TEST_HOOKS: the programs ignore the test switches " \
                  "this test sets"
#endif
