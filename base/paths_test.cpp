#include "base/paths.h"

#include <gtest/gtest.h>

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
  ScopedEnv home("HOME", "some/where");
  auto found = base::paths::home_dir();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(found->filename(), "where");
  EXPECT_EQ(base::paths::data_dir().filename(), ".corvane");
  EXPECT_TRUE(base::paths::data_dir().is_absolute());
}

}  // namespace
