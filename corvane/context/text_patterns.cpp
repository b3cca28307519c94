/*
 * Matches window titles and free text against regexes that each function compiles once, on its
 * first call, into a function-local static. Each function turns a match into an optional result.
 * Any status other than matched, including a hit backtracking limit, yields none or false.
 */
#include "corvane/context/text_patterns.h"

namespace corvane::patterns {
namespace {

std::string group_text(const base::RegexMatch& m, std::size_t index) {
  const auto group = m.group(index);
  // A group that took no part in the match becomes an empty string, not none.
  return group ? std::string(*group) : std::string();
}

}  // namespace

std::optional<EditorTitle> editor_title(std::string_view title) {
  static const base::Regex kEditor(
      "^(.+?)\\s+[\u2014-]\\s+(.+?)\\s+[\u2014-]\\s+(Visual Studio Code|Cursor|Xcode)$");
  const base::RegexMatch m = kEditor.match(title);
  if (!matched(m)) return std::nullopt;
  return EditorTitle{group_text(m, 1), group_text(m, 2), group_text(m, 3)};
}

std::optional<std::string> terminal_directory(std::string_view title) {
  static const base::Regex kPath("(/[^ ]+)");
  const base::RegexMatches all = kPath.findall(title);
  // A search cut short by the limit is no match at all: a partial list would pick a wrong
  // "last" run.
  if (all.status != base::RegexStatus::matched || all.matches.empty()) return std::nullopt;
  // In "zsh /home/u/src/ x" the last run is "/home/u/src/", which is returned as "/home/u/src". A
  // run made only of slashes, such as "//", yields an empty string rather than none.
  std::string directory = group_text(all.matches.back(), 1);
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  return directory;
}

std::optional<std::string> chat_channel(std::string_view title) {
  static const base::Regex kChannel("^#?([\\w-]+)\\s+[|:-]\\s+(.+)$");
  const base::RegexMatch m = kChannel.match(title);
  if (!matched(m)) return std::nullopt;
  return group_text(m, 1);
}

bool has_completion_word(std::string_view text) {
  static const base::Regex kCompletion(
      "\\b(merged|closed|done|completed|success|passed|deployed|released|ship|shipped)\\b",
      base::RegexOptions{.case_insensitive = true});
  return matched(kCompletion.search(text));
}

}  // namespace corvane::patterns
