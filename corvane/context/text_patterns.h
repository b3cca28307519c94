// text_patterns.h
//
// The window-title patterns that the artifact resolver and the context capture share, compiled
// once (UTF and Unicode classes) on first use, and the small text steps around them. A pattern
// that hits its backtracking limit counts as not matching. Subjects must be valid UTF-8.
// Thread safety: the patterns are immutable once made (thread-safe static initialization).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/regex.h"

namespace corvane::patterns {

// File, workspace and editor of an editor's title ("file — workspace - Xcode"; either dash
// between white space).
struct EditorTitle {
  std::string file_name;
  std::string workspace;
  std::string editor;
};
std::optional<EditorTitle> editor_title(std::string_view title);

// The last run in `title` that starts with "/" and ends before a blank, without its trailing
// "/"; none when there is no such run.
std::optional<std::string> terminal_directory(std::string_view title);

// The channel named at the start of a chat title ("#name | more", "name: more", "name - more").
std::optional<std::string> chat_channel(std::string_view title);

// Whether a completion word ("merged", "done", "shipped", ...) occurs as a whole word, in any
// letter case.
bool has_completion_word(std::string_view text);

// `text` when `m` matched, else none: the limit and bad-input outcomes count as no match.
inline bool matched(const base::RegexMatch& m) { return m.status() == base::RegexStatus::matched; }

}  // namespace corvane::patterns
