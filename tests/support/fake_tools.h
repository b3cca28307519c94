// fake_tools.h
//
// Fake executables for tests of code that runs tools found on PATH. A FakeTools object makes a
// private temp directory, puts its bin/ first on PATH, and restores PATH and removes the
// directory when it goes. Each tool is a /bin/sh script that first appends its argument list to
// a call log and then runs the body the test gave. Bodies may keep state in files under
// "$FAKE_DIR" (the object's root directory, also dir()).
// Thread safety: none; PATH is process-wide, so use one object at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_test {

class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // The root directory ("$FAKE_DIR" inside the scripts) and the directory put on PATH.
  const std::filesystem::path& dir() const { return root_; }
  std::filesystem::path bin_dir() const { return root_ / "bin"; }

  // Writes (or replaces) the tool `name` ([A-Za-z0-9._-]+) with a shell `body`, and returns
  // its path. The body sees the arguments as "$@".
  std::filesystem::path add(const std::string& name, std::string_view body);

  // Every call of `name` so far, oldest first, each as its arguments (without argv[0]).
  std::vector<std::vector<std::string>> calls(const std::string& name) const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_path_;
};

// The probes of a desktop with one application in front: `osascript` answers the frontmost
// look-up with "{bundle_id}|{name}" (other scripts get nothing), `ioreg` reports half a second
// of input idle time, far below every idle threshold.
void add_desktop_probe_fakes(FakeTools& tools, std::string_view bundle_id = "com.example.editor",
                             std::string_view name = "Editor");

}  // namespace corvane_test
