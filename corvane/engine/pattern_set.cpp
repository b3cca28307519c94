#include "corvane/engine/pattern_set.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace corvane {

PatternSet::PatternSet(const std::vector<std::vector<std::string>>& patterns) {
  // The trie first, its moves in a hash map while it grows.
  std::size_t total_bytes = 0;
  for (const auto& owned : patterns) {
    for (const auto& p : owned) total_bytes += p.size();
  }
  std::unordered_map<std::uint64_t, std::uint32_t> moves;
  moves.reserve(total_bytes);
  std::uint32_t node_count = 1;                               // the root
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;  // node, owner
  for (std::size_t owner = 0; owner < patterns.size(); ++owner) {
    for (const auto& pattern : patterns[owner]) {
      if (pattern.empty()) {
        empty_owners_.push_back(static_cast<std::uint32_t>(owner));
        continue;
      }
      std::uint32_t node = 0;
      for (const char ch : pattern) {
        const auto key = (std::uint64_t{node} << 8) | static_cast<unsigned char>(ch);
        auto [it, added] = moves.try_emplace(key, node_count);
        if (added) ++node_count;
        node = it->second;
      }
      ends.emplace_back(node, static_cast<std::uint32_t>(owner));
    }
  }
  std::sort(empty_owners_.begin(), empty_owners_.end());
  empty_owners_.erase(std::unique(empty_owners_.begin(), empty_owners_.end()), empty_owners_.end());

  // Then the moves node by node, in byte order.
  std::vector<std::tuple<std::uint32_t, unsigned char, std::uint32_t>> edges;
  edges.reserve(moves.size());
  for (const auto& [key, to] : moves) {
    edges.emplace_back(static_cast<std::uint32_t>(key >> 8), static_cast<unsigned char>(key & 0xff),
                       to);
  }
  moves = {};
  std::sort(edges.begin(), edges.end());
  edge_begin_.assign(node_count + 1, 0);
  edge_byte_.reserve(edges.size());
  edge_to_.reserve(edges.size());
  for (const auto& [from, byte, to] : edges) {
    ++edge_begin_[from + 1];
    edge_byte_.push_back(byte);
    edge_to_.push_back(to);
  }
  edges = {};
  for (std::uint32_t n = 0; n < node_count; ++n) edge_begin_[n + 1] += edge_begin_[n];
  root_next_.assign(256, 0);
  for (std::uint32_t e = edge_begin_[0]; e < edge_begin_[1]; ++e) {
    root_next_[edge_byte_[e]] = edge_to_[e];
  }

  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  out_begin_.assign(node_count + 1, 0);
  out_owner_.reserve(ends.size());
  for (const auto& [node, owner] : ends) {
    ++out_begin_[node + 1];
    out_owner_.push_back(owner);
  }
  for (std::uint32_t n = 0; n < node_count; ++n) out_begin_[n + 1] += out_begin_[n];
  const auto has_out = [&](std::uint32_t n) { return out_begin_[n + 1] > out_begin_[n]; };

  // Failure links breadth first: a node's link is shallower than the node, so it is done.
  fail_.assign(node_count, 0);
  out_link_.assign(node_count, kNone);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t e = edge_begin_[0]; e < edge_begin_[1]; ++e) queue.push_back(edge_to_[e]);
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    const std::uint32_t link = fail_[node];
    out_link_[node] = has_out(link) ? link : out_link_[link];
    for (std::uint32_t e = edge_begin_[node]; e < edge_begin_[node + 1]; ++e) {
      const unsigned char byte = edge_byte_[e];
      std::uint32_t f = link;
      while (f != 0 && child(f, byte) == kNone) f = fail_[f];
      fail_[edge_to_[e]] = f == 0 ? root_next_[byte] : child(f, byte);
      queue.push_back(edge_to_[e]);
    }
  }
}

std::uint32_t PatternSet::child(std::uint32_t node, unsigned char byte) const {
  for (std::uint32_t e = edge_begin_[node]; e < edge_begin_[node + 1]; ++e) {
    if (edge_byte_[e] == byte) return edge_to_[e];
  }
  return kNone;
}

void PatternSet::owners_in(std::string_view text, std::vector<std::uint32_t>& owners) const {
  if (text.empty()) return;
  const std::size_t first = owners.size();
  owners.insert(owners.end(), empty_owners_.begin(), empty_owners_.end());
  if (!root_next_.empty()) {
    std::uint32_t node = 0;
    for (const char ch : text) {
      const auto byte = static_cast<unsigned char>(ch);
      std::uint32_t next = kNone;
      while (node != 0) {
        next = child(node, byte);
        if (next != kNone) break;
        node = fail_[node];
      }
      node = next != kNone ? next : root_next_[byte];
      std::uint32_t out = out_begin_[node + 1] > out_begin_[node] ? node : out_link_[node];
      for (; out != kNone; out = out_link_[out]) {
        owners.insert(owners.end(), out_owner_.begin() + out_begin_[out],
                      out_owner_.begin() + out_begin_[out + 1]);
      }
    }
  }
  const auto from = owners.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(from, owners.end());
  owners.erase(std::unique(from, owners.end()), owners.end());
}

}  // namespace corvane
