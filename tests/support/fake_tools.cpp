/*
 * Creates fake command-line tools for tests: a FakeTools object owns a fresh temp directory whose
 * bin/ it puts first on PATH, and restores PATH and deletes the directory in its destructor. add
 * writes a shell script that first appends its arguments to calls/<name> and then runs the test's
 * body. calls reads that log back, splitting it on two control-character separators so that
 * arguments may contain newlines. add_desktop_probe_fakes installs canned osascript and ioreg
 * tools built on add.
 */
#include "tests/support/fake_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace corvane_test {
namespace {

// Separators of the call log: one per argument, one per call. Arguments may hold newlines.
constexpr char kArgEnd = '\037';
constexpr char kCallEnd = '\036';

// Restricting names to letters, digits, '.', '_' and '-' (and rejecting "." and "..") keeps each
// name a single file inside bin/ and calls/, and keeps it plain when pasted into the script's log
// path.
bool valid_tool_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

FakeTools::FakeTools() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used when set and non-empty, otherwise /tmp; mkdtemp replaces the trailing XXXXXX in
  // place, so templ then holds the created path.
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-fake-tools-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  root_ = templ;
  std::filesystem::create_directory(root_ / "bin");
  std::filesystem::create_directory(root_ / "calls");

  if (const char* path = std::getenv("PATH")) saved_path_ = path;
  std::string path = bin_dir().string();
  // With no PATH, or an empty one, PATH becomes just bin/; otherwise bin/ is prepended so the
  // fakes shadow real tools of the same name.
  if (saved_path_ && !saved_path_->empty()) path += ":" + *saved_path_;
  ::setenv("PATH", path.c_str(), 1);
}

FakeTools::~FakeTools() {
  // A PATH that was unset before is unset again, not left as an empty string.
  if (saved_path_) {
    ::setenv("PATH", saved_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  std::error_code ignored;
  // Errors are ignored because a destructor must not throw.
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path FakeTools::add(const std::string& name, std::string_view body) {
  if (!valid_tool_name(name)) throw std::invalid_argument("bad fake tool name: " + name);
  std::ostringstream script;
  // The generated script records the call before running the body, so a body that exits early or
  // fails is still logged; its helper variables are unset so the body starts clean.
  script << "#!/bin/sh\n"
         << "FAKE_DIR='" << root_.string() << "'\n"
         << "export FAKE_DIR\n"
         << "_fake_sep=$(printf '\\037')\n"
         << "_fake_line=''\n"
         << "for _fake_arg in \"$@\"; do _fake_line=\"$_fake_line$_fake_arg$_fake_sep\"; done\n"
         << "printf '%s\\036\\n' \"$_fake_line\" >> \"$FAKE_DIR/calls/" << name << "\"\n"
         << "unset _fake_sep _fake_line _fake_arg\n"
         << body << "\n";

  // Written beside and renamed in, so a concurrent exec never meets a half-written file.
  const std::filesystem::path target = bin_dir() / name;
  // The leading dot keeps the half-written file out of a tool name a test would call, and rename
  // over target replaces an existing tool in one step.
  const std::filesystem::path temp = bin_dir() / ("." + name + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << script.str();
    // The stream is flushed and closed when the block ends, before chmod and rename touch the
    // file.
    if (!out) throw std::runtime_error("cannot write fake tool " + temp.string());
  }
  ::chmod(temp.c_str(), 0755);
  std::filesystem::rename(temp, target);
  return target;
}

std::vector<std::vector<std::string>> FakeTools::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> result;
  std::ifstream in(root_ / "calls" / name, std::ios::binary);
  if (!in) return result;
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::size_t pos = 0;
  while (pos < log.size()) {
    // A call ends at the two-byte kCallEnd plus newline; a trailing incomplete record (no
    // terminator yet) is skipped. For `tool a b` the log holds "a", kArgEnd, "b", kArgEnd,
    // kCallEnd, newline, which gives {"a", "b"}; a call with no arguments gives an empty vector.
    const std::size_t end = log.find(std::string{kCallEnd, '\n'}, pos);
    if (end == std::string::npos) break;
    std::vector<std::string> args;
    std::size_t start = pos;
    for (std::size_t i = pos; i < end; ++i) {
      // Each argument is closed by its own kArgEnd, so nothing stays pending when the call
      // terminator is reached.
      if (log[i] == kArgEnd) {
        args.push_back(log.substr(start, i - start));
        start = i + 1;
      }
    }
    result.push_back(std::move(args));
    // Skips both terminator bytes to reach the next call.
    pos = end + 2;
  }
  return result;
}

void add_desktop_probe_fakes(FakeTools& tools, std::string_view bundle_id, std::string_view name) {
  // Only a second argument that contains the frontmost marker gets output; any other osascript
  // call prints nothing and exits with status 0.
  tools.add("osascript",
            "case \"$2\" in\n"
            "  *'-- corvane:frontmost'*) printf '" +
                std::string(bundle_id) + "|" + std::string(name) +
                "\\n' ;;\n"
                "esac\n");
  // The line is printed whatever the arguments.
  tools.add("ioreg", "printf '    | |   \"HIDIdleTime\" = 500000000\\n'\n");
}

}  // namespace corvane_test
