#include "companions/device_probes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "tests/support/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(Timezone, TheFirstSourceWithAZoneNameWins) {
  corvane_test::TempHome home;
  const fs::path file = home.path() / "timezone";
  const fs::path link = home.path() / "localtime";
  const fs::path no_file = home.path() / "missing";
  fs::create_symlink("/usr/share/zoneinfo/posix/Asia/Tokyo", link);

  struct Case {
    std::optional<std::string> tz;
    std::optional<std::string> file_content;
    bool with_link;
    const char* expected;
  };
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Paris\n", true, "Europe/Berlin"},
      {":America/Argentina/Buenos_Aires", std::nullopt, true, "America/Argentina/Buenos_Aires"},
      {"/usr/share/zoneinfo/Etc/GMT+3", std::nullopt, true, "Etc/GMT+3"},
      // A POSIX rule or a stray path names no zone: the next source answers.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "  Europe/Paris \n", true, "Europe/Paris"},
      {"/etc/../tmp/zone", std::nullopt, true, "Asia/Tokyo"},
      {"", std::nullopt, true, "Asia/Tokyo"},
      {std::nullopt, "not a zone name\n", true, "Asia/Tokyo"},
      {std::nullopt, std::nullopt, false, "UTC"},
      {std::nullopt, "", false, "UTC"},
  };
  for (const Case& c : cases) {
    if (c.file_content) {
      base::write_file_atomic(file, *c.file_content);
    } else {
      fs::remove(file);
    }
    const TimezoneSources sources{c.tz, file, c.with_link ? link : no_file};
    EXPECT_EQ(lookup_timezone_name(sources), c.expected)
        << "TZ " << c.tz.value_or("<unset>") << ", file " << c.file_content.value_or("<none>");
  }
}

TEST(PausedFlag, FollowsThePresenceOfTheFile) {
  corvane_test::TempHome home;
  EXPECT_FALSE(paused_flag_present());
  home.write_data_file("paused", "1");
  EXPECT_TRUE(paused_flag_present());
}

}  // namespace
}  // namespace corvane
