#include "corvane/store/browser_health.h"

#include <gtest/gtest.h>

namespace {

TEST(BrowserHealth, ClassifiesByPeriodsSinceTheLastExtensionEvent) {
  struct Case {
    bool ever_delivered;
    long long sessions;
    std::string_view state;
  };
  const Case cases[] = {
      {false, 0, "ok"},    {true, 0, "ok"},       {true, 19, "ok"},      {false, 19, "ok"},
      {true, 20, "stale"}, {false, 20, "absent"}, {true, 5000, "stale"}, {false, 21, "absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::classify_extension_state(c.ever_delivered, c.sessions), c.state)
        << "ever_delivered " << c.ever_delivered << ", sessions " << c.sessions;
  }
}

TEST(BrowserHealth, DescribesOnlyTheTwoProblemStates) {
  EXPECT_EQ(corvane::describe("stale"),
            "The corvane browser extension stopped responding. Reload it in your browser.");
  EXPECT_EQ(corvane::describe("absent"),
            "Install the corvane browser extension to see where your browser time goes.");
  for (std::string_view other : {"ok", "", "STALE", "unknown"}) {
    EXPECT_EQ(corvane::describe(other), std::nullopt) << other;
  }
}

}  // namespace
