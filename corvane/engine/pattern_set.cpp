#include "corvane/engine/pattern_set.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace corvane {
namespace {

constexpr std::uint32_t kNoNode = UINT32_MAX;

// The output nodes one text has visited so far: open addressing over a power-of-two table, made
// only once the text reaches its first output. A text visits few of them, however many times
// each, so the table stays small.
class VisitedNodes {
 public:
  // True when `node` was not there yet.
  bool insert(std::uint32_t node) {
    if (slots_.empty()) resize(6);
    if ((size_ + 1) * 2 > slots_.size()) resize(bits_ + 1);
    for (std::size_t i = slot_of(node);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == node) return false;
      if (slots_[i] == kNoNode) {
        slots_[i] = node;
        ++size_;
        return true;
      }
    }
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t slot_of(std::uint32_t node) const {
    return static_cast<std::size_t>((node * 2654435761u) >> (32 - bits_));
  }
  void resize(unsigned bits) {
    std::vector<std::uint32_t> old(std::size_t{1} << bits, kNoNode);
    old.swap(slots_);
    bits_ = bits;
    for (const std::uint32_t node : old) {
      if (node == kNoNode) continue;
      std::size_t i = slot_of(node);
      while (slots_[i] != kNoNode) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = node;
    }
  }

  std::vector<std::uint32_t> slots_;
  unsigned bits_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

PatternSet::PatternSet(const std::vector<std::vector<std::string>>& patterns) {
  std::size_t total_bytes = 0;
  for (const auto& owned : patterns) {
    for (const auto& p : owned) total_bytes += p.size();
  }
  // The trie first, each node's children in a list of siblings while it grows (the root's in a
  // table): no map of moves, no sort of the patterns, nothing allocated per node.
  std::vector<std::uint32_t> first_child;
  std::vector<std::uint32_t> next_sibling;
  std::vector<unsigned char> byte_of;
  first_child.reserve(total_bytes + 1);
  next_sibling.reserve(total_bytes + 1);
  byte_of.reserve(total_bytes + 1);
  first_child.push_back(kNoNode);
  next_sibling.push_back(kNoNode);
  byte_of.push_back(0);
  std::vector<std::uint32_t> root_child(256, kNoNode);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;  // node, owner
  for (std::size_t owner = 0; owner < patterns.size(); ++owner) {
    for (const auto& pattern : patterns[owner]) {
      if (pattern.empty()) {
        empty_owners_.push_back(static_cast<std::uint32_t>(owner));
        continue;
      }
      std::uint32_t node = 0;
      for (const char ch : pattern) {
        const auto byte = static_cast<unsigned char>(ch);
        std::uint32_t next = node == 0 ? root_child[byte] : first_child[node];
        if (node != 0 && next != kNoNode && byte_of[next] != byte) {
          // Found further down its parent's list, the child moves to the front: patterns that
          // share a beginning (one rule's list, one site's pages) mostly come together, so the
          // next one finds it at once.
          std::uint32_t before = next;
          next = next_sibling[next];
          while (next != kNoNode && byte_of[next] != byte) {
            before = next;
            next = next_sibling[next];
          }
          if (next != kNoNode) {
            next_sibling[before] = next_sibling[next];
            next_sibling[next] = first_child[node];
            first_child[node] = next;
          }
        }
        if (next == kNoNode) {
          next = static_cast<std::uint32_t>(byte_of.size());
          first_child.push_back(kNoNode);
          next_sibling.push_back(node == 0 ? kNoNode : first_child[node]);
          byte_of.push_back(byte);
          (node == 0 ? root_child[byte] : first_child[node]) = next;
        }
        node = next;
      }
      ends.emplace_back(node, static_cast<std::uint32_t>(owner));
    }
  }
  // Owners come in ascending order, so this list is sorted already; only repeats go.
  empty_owners_.erase(std::unique(empty_owners_.begin(), empty_owners_.end()), empty_owners_.end());
  if (ends.empty()) return;
  const auto node_count = static_cast<std::uint32_t>(byte_of.size());

  // Then the nodes renumbered breadth first, each node's children in byte order: a node's
  // children are then consecutive nodes, so the move to the child of edge e is node e + 1, and a
  // node's failure link (shallower than it) is done before the node.
  std::vector<std::uint32_t> order;                   // the trie's nodes by their new numbers
  std::vector<std::uint32_t> renumbered(node_count);  // and their new numbers by node
  order.reserve(node_count);
  order.push_back(0);
  edge_begin_.assign(node_count + 1, 0);
  edge_byte_.reserve(node_count - 1);
  const auto take = [&](std::uint32_t old, unsigned char byte) {
    renumbered[old] = static_cast<std::uint32_t>(order.size());
    order.push_back(old);
    edge_byte_.push_back(byte);
  };
  for (unsigned b = 0; b < 256; ++b) {
    if (root_child[b] != kNoNode) take(root_child[b], static_cast<unsigned char>(b));
  }
  std::vector<std::pair<unsigned char, std::uint32_t>> children;
  for (std::size_t n = 1; n < order.size(); ++n) {
    edge_begin_[n] = static_cast<std::uint32_t>(order.size() - 1);
    const std::uint32_t first = first_child[order[n]];
    if (first == kNoNode) continue;
    if (next_sibling[first] == kNoNode) {  // one child: most nodes
      take(first, byte_of[first]);
      continue;
    }
    children.clear();
    for (std::uint32_t c = first; c != kNoNode; c = next_sibling[c]) {
      children.emplace_back(byte_of[c], c);
    }
    std::sort(children.begin(), children.end());
    for (const auto& [byte, c] : children) take(c, byte);
  }
  edge_begin_[node_count] = node_count - 1;
  first_child = {};
  next_sibling = {};
  root_child = {};
  order = {};
  byte_of = {};
  root_next_.assign(256, 0);
  for (std::uint32_t e = edge_begin_[0]; e < edge_begin_[1]; ++e) root_next_[edge_byte_[e]] = e + 1;

  // The owners per node, ascending and distinct: `ends` is in owner order, so a counting sort
  // on the node keeps each node's owners ascending, and one owner's repeats of a pattern side by
  // side.
  std::vector<std::uint32_t> owners(ends.size());
  {
    // Counted two places up, so that filling moves each node's cursor to where the next node's
    // owners begin.
    std::vector<std::uint32_t> at(node_count + 2, 0);
    for (auto& end : ends) {
      end.first = renumbered[end.first];
      ++at[end.first + 2];
    }
    for (std::uint32_t n = 0; n < node_count; ++n) at[n + 2] += at[n + 1];
    for (const auto& [node, owner] : ends) owners[at[node + 1]++] = owner;
    at.pop_back();
    out_begin_ = std::move(at);
  }
  renumbered = {};
  ends = {};
  // Then the repeats go, node by node.
  out_owner_.reserve(owners.size());
  std::uint32_t kept_begin = 0;
  for (std::uint32_t n = 0; n < node_count; ++n) {
    const std::uint32_t from = out_begin_[n];
    const std::uint32_t to = out_begin_[n + 1];
    out_begin_[n] = kept_begin;
    for (std::uint32_t k = from; k < to; ++k) {
      if (k == from || owners[k] != owners[k - 1]) out_owner_.push_back(owners[k]);
    }
    kept_begin = static_cast<std::uint32_t>(out_owner_.size());
  }
  out_begin_[node_count] = kept_begin;
  const auto has_out = [&](std::uint32_t n) { return out_begin_[n + 1] > out_begin_[n]; };

  // Failure links in the new order: a node's link is shallower than the node, so it is done.
  fail_.assign(node_count, 0);
  out_link_.assign(node_count, kNone);
  // The root's children link to the root, as fail_ says already.
  for (std::uint32_t node = 1; node < node_count; ++node) {
    const std::uint32_t link = fail_[node];
    out_link_[node] = has_out(link) ? link : out_link_[link];
    for (std::uint32_t e = edge_begin_[node]; e < edge_begin_[node + 1]; ++e) {
      const unsigned char byte = edge_byte_[e];
      std::uint32_t f = link;
      std::uint32_t to = kNone;
      while (f != 0 && (to = child(f, byte)) == kNone) f = fail_[f];
      fail_[e + 1] = f == 0 ? root_next_[byte] : to;
    }
  }
}

std::uint32_t PatternSet::child(std::uint32_t node, unsigned char byte) const {
  std::uint32_t lo = edge_begin_[node];
  std::uint32_t hi = edge_begin_[node + 1];
  // Most nodes have one or two children; a fan of them (the digits after a shared prefix) is
  // searched in halves, its bytes being in order.
  while (hi - lo > 8) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (edge_byte_[mid] < byte) {
      lo = mid + 1;
    } else {
      hi = mid + 1;
    }
  }
  for (std::uint32_t e = lo; e < hi; ++e) {
    if (edge_byte_[e] == byte) return e + 1;
  }
  return kNone;
}

void PatternSet::owners_in(std::string_view text, std::vector<std::uint32_t>& owners) const {
  if (text.empty()) return;
  const std::size_t first = owners.size();
  owners.insert(owners.end(), empty_owners_.begin(), empty_owners_.end());
  if (root_next_.empty()) return;  // no pattern but empty ones: already in order
  // Each output node gives its owners once per text: the first time the text reaches it, the
  // chain below it is walked up to a node already visited, whose own chain was walked then. So a
  // pattern that occurs at every position costs a look-up per position, not its owners again.
  VisitedNodes visited;
  std::uint32_t last_out = kNone;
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
    if (out == kNone || out == last_out) continue;
    last_out = out;
    for (; out != kNone && visited.insert(out); out = out_link_[out]) {
      owners.insert(owners.end(), out_owner_.begin() + out_begin_[out],
                    out_owner_.begin() + out_begin_[out + 1]);
    }
  }
  // One node's owners are ascending and distinct already; from several nodes, or with the
  // owners of an empty pattern, they are put in order.
  if (visited.size() + (empty_owners_.empty() ? 0 : 1) > 1) {
    const auto from = owners.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(from, owners.end());
    owners.erase(std::unique(from, owners.end()), owners.end());
  }
}

}  // namespace corvane
