/*
 * Builds an Aho-Corasick automaton over keywords and scans a text once to OR together the masks of
 * every keyword it contains. The constructor builds a trie from per-state edge lists, adds
 * breadth-first failure links, and flattens the result into sorted edge arrays plus a 256-entry
 * root table. match() drives next() one byte at a time. When the keyword bytes total more than the
 * limit, the list is kept and each keyword is searched separately.
 */
#include "rulepack/keyword_matcher.h"

#include <algorithm>

namespace qc::rulepack {
namespace {

using Edges = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

std::uint32_t child(const Edges& edges, std::uint8_t byte) {
  for (const auto& [b, t] : edges)
    if (b == byte) return t;
  // State 0 is the root and is never a child, so 0 doubles as "no edge".
  return 0;
}

}  // namespace

KeywordMatcher::KeywordMatcher(const std::vector<std::pair<std::string, std::uint64_t>>& keywords) {
  std::size_t total = 0;
  for (const auto& keyword : keywords) total += keyword.first.size();
  if (total > kMaxIndexedBytes) {
    plain_ = keywords;
    return;
  }
  std::vector<Edges> trie(1);
  std::vector<std::uint64_t> out(1, 0);
  for (const auto& [text, mask] : keywords) {
    std::uint32_t s = 0;
    for (const char ch : text) {
      const auto byte = static_cast<std::uint8_t>(ch);
      std::uint32_t t = child(trie[s], byte);
      if (t == 0) {
        t = static_cast<std::uint32_t>(trie.size());
        trie.emplace_back();
        out.push_back(0);
        trie[s].emplace_back(byte, t);
      }
      s = t;
    }
    // A keyword that occurs twice ORs both masks into its end state.
    out[s] |= mask;
  }
  // Failure links breadth first; each state inherits the masks of its fail chain.
  std::vector<std::uint32_t> fail(trie.size(), 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(trie.size());
  // Depth-one states keep failure link 0, the root.
  for (const auto& [b, t] : trie[0]) queue.push_back(t);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t u = queue[head];
    for (const auto& [b, v] : trie[u]) {
      std::uint32_t f = fail[u];
      std::uint32_t target = child(trie[f], b);
      // The fail chain is followed until some state has an edge on b or the root is reached.
      while (target == 0 && f != 0) {
        f = fail[f];
        target = child(trie[f], b);
      }
      fail[v] = target;
      // Breadth-first order completes the shallower failure target first, so one OR takes in the
      // whole chain's masks.
      out[v] |= out[target];
      queue.push_back(v);
    }
  }
  states_.resize(trie.size());
  for (std::uint32_t s = 0; s < trie.size(); ++s) {
    Edges& edges = trie[s];
    // Sorted edges let next() use binary search.
    std::sort(edges.begin(), edges.end());
    states_[s].fail = fail[s];
    states_[s].out = out[s];
    states_[s].first_edge = static_cast<std::uint32_t>(edge_bytes_.size());
    states_[s].edge_count = static_cast<std::uint32_t>(edges.size());
    for (const auto& [b, t] : edges) {
      edge_bytes_.push_back(b);
      edge_targets_.push_back(t);
    }
    // Each state's edge list is freed once it is copied, which keeps the peak memory lower.
    Edges().swap(edges);
  }
  for (const auto& [b, t] : [&] {
         Edges root;
         // State 0 is flattened first, so its edges start at index 0 of the edge arrays.
         for (std::uint32_t i = 0; i < states_[0].edge_count; ++i)
           root.emplace_back(edge_bytes_[i], edge_targets_[i]);
         return root;
       }())
    root_[b] = t;
}

std::uint32_t KeywordMatcher::next(std::uint32_t state, std::uint8_t byte) const noexcept {
  for (;;) {
    // Each fail chain ends at the root, which answers every byte from the dense table, so the loop
    // always returns.
    if (state == 0) return root_[byte];
    const State& s = states_[state];
    const std::uint8_t* first = edge_bytes_.data() + s.first_edge;
    const std::uint8_t* last = first + s.edge_count;
    const std::uint8_t* it = std::lower_bound(first, last, byte);
    if (it != last && *it == byte) return edge_targets_[static_cast<std::size_t>(it - edge_bytes_.data())];
    state = s.fail;
  }
}

std::uint64_t KeywordMatcher::match(std::string_view text) const noexcept {
  std::uint64_t result = 0;
  if (!plain_.empty()) {
    for (const auto& [keyword, mask] : plain_)
      if (text.find(keyword) != std::string_view::npos) result |= mask;
    return result;
  }
  if (states_.size() <= 1) return 0;
  std::uint32_t state = 0;
  for (const char ch : text) {
    state = next(state, static_cast<std::uint8_t>(ch));
    // Out already holds the fail chain's masks, so each position adds every keyword ending there.
    result |= states_[state].out;
  }
  return result;
}

}  // namespace qc::rulepack
