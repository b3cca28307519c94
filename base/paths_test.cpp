/*
 * Checks that data paths follow HOME on each call, that an empty HOME falls back to the password
 * database, that a relative HOME is made absolute, and which ids pass is_safe_identity.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace {

using corvane_test::ScopedEnv;
using corvane_test::TempHome;

TEST(Paths, DataDirFollowsHomeOnEveryCall) {
  TempHome first;
  EXPECT_EQ(base::paths::data_dir(), first.path() / ".corvane");
  EXPECT_EQ(base::paths::data_file("config.json"), first.path() / ".corvane" / "config.json");
  {
    TempHome second;
    // While the inner TempHome lives, data_dir() follows it; once it is gone, the outer one
    // applies again.
    EXPECT_EQ(base::paths::data_dir(), second.path() / ".corvane");
  }
  EXPECT_EQ(base::paths::data_dir(), first.path() / ".corvane");
}

TEST(Paths, EmptyHomeFallsBackToThePasswordDatabase) {
  ScopedEnv home("HOME", "");
  auto found = base::paths::home_dir();
  // Every account that runs the tests has a password entry with a home.
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->is_absolute());
  EXPECT_FALSE(found->empty());
}

TEST(Paths, RelativeHomeIsMadeAbsolute) {
  // A relative HOME is resolved against the current directory, so only its last component can be
  // predicted.
  ScopedEnv home("HOME", "some/where");
  auto found = base::paths::home_dir();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(found->filename(), "where");
  EXPECT_EQ(base::paths::data_dir().filename(), ".corvane");
  EXPECT_TRUE(base::paths::data_dir().is_absolute());
}

TEST(Paths, SafeIdentitiesAreShortFileNameWords) {
  for (const char* ok : {"a", "dev-1", "User_2.b", "0123456789"}) {
    EXPECT_TRUE(base::paths::is_safe_identity(ok)) << ok;
  }
  const std::string longest(128, 'x');
  EXPECT_TRUE(base::paths::is_safe_identity(longest));
  // 129 characters is one past the limit.
  EXPECT_FALSE(base::paths::is_safe_identity(longest + "x"));
  for (const char* bad :
       {"", ".", "..", ".hidden", "a/b", "../x", "a b", "a\\b", "a\nb", "caf\xc3\xa9"}) {
    EXPECT_FALSE(base::paths::is_safe_identity(bad)) << bad;
  }
}

}  // namespace
