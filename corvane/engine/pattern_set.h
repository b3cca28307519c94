// pattern_set.h
//
// PatternSet: many substring patterns, each with an owner (a rule's place in its list), matched
// against a text in one pass over the text whatever their number: an automaton over the
// patterns' bytes (a trie with failure links), so a thousand rules of fifty patterns, or one rule
// of sixty thousand, cost a scan of the text and not a search per pattern. Matching is by bytes:
// callers lower-case the patterns and the texts alike beforehand.
// Cost: the build is about linear in the patterns' bytes (no map of moves, no table per node,
// nothing allocated per node); a match costs the text plus the distinct matches, whatever the
// number of positions where they occur.
// Thread safety: immutable once built; any number of threads may match at once.
// Failure: nothing here throws beyond std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class PatternSet {
 public:
  PatternSet() = default;
  // `patterns[k]` are the patterns of owner k.
  explicit PatternSet(const std::vector<std::vector<std::string>>& patterns);

  // Appends to `owners` every owner with a pattern that occurs in `text`, each once, in
  // ascending order (what the list held before stays, in front). An empty text holds no
  // pattern; an empty pattern occurs in any other text.
  void owners_in(std::string_view text, std::vector<std::uint32_t>& owners) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t child(std::uint32_t node, unsigned char byte) const;

  std::vector<std::uint32_t> root_next_;  // 256 entries: the root's moves, the root for none
  // The nodes are numbered breadth first, a node's children consecutive and in byte order: the
  // moves of node n are edges edge_begin_[n] .. edge_begin_[n + 1], edge e by byte
  // edge_byte_[e] to node e + 1.
  std::vector<std::uint32_t> edge_begin_;
  std::vector<unsigned char> edge_byte_;
  std::vector<std::uint32_t> fail_;
  // The owners of the pattern ending at each node, ascending and distinct (out_begin_ into
  // out_owner_), and the nearest node down the failure chain that has some (kNone at the end).
  std::vector<std::uint32_t> out_begin_;
  std::vector<std::uint32_t> out_owner_;
  std::vector<std::uint32_t> out_link_;
  std::vector<std::uint32_t> empty_owners_;  // owners with an empty pattern
};

}  // namespace corvane
