// The suffix trie of a token list: one node per distinct suffix string.
//
// Tokens sorted by their reversed bytes sit next to the tokens they share
// the longest suffix with, so one walk that keeps the previous token's path
// (node per suffix length) reuses exactly the shared suffixes and creates a
// node for every new one. The whole-vocabulary trie lives in the
// vocabulary's derived-data cache; a sub-vocabulary keeps only a map of its
// tokens into the root vocabulary's trie.
#include <algorithm>
#include <limits>
#include <string>

#include <oneapi/tbb/parallel_sort.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"

namespace quenlor::terminal_dwa::vocab_equiv {

CommonAtomSuffixUniverse CommonAtomSuffixUniverse::build(std::span<const std::string_view> strings) {
  CommonAtomSuffixUniverse u;
  const std::size_t n = strings.size();
  u.token_offsets.resize(n + 1, 0);
  for (std::size_t t = 0; t < n; ++t) u.token_offsets[t + 1] = u.token_offsets[t] + strings[t].size() + 1;
  u.position_nodes.assign(u.token_offsets[n], 0);
  u.node_representatives.emplace_back(0, n == 0 ? 0 : strings[0].size());
  u.node_depths.push_back(0);

  // Sorted by the first eight reversed bytes packed into one word (zeros
  // past the start), then by the whole reversed string: words that differ
  // order as the strings do, since a shorter string's padding sits where
  // the longer has a byte, so most comparisons read one word of a
  // contiguous array instead of two strings' bytes.
  struct Entry {
    std::uint64_t key;
    std::size_t token;
  };
  std::vector<Entry> entries(n);
  for (std::size_t t = 0; t < n; ++t) {
    const std::string_view x = strings[t];
    std::uint64_t key = 0;
    for (std::size_t i = 1; i <= 8; ++i) {
      key = key << 8 | (i <= x.size() ? static_cast<unsigned char>(x[x.size() - i]) : 0u);
    }
    entries[t] = {key, t};
  }
  fork_safe::parallel_sort(entries.begin(), entries.end(), [&](const Entry& ea, const Entry& eb) {
    if (ea.key != eb.key) return ea.key < eb.key;
    const std::size_t a = ea.token, b = eb.token;
    const std::string_view x = strings[a];
    const std::string_view y = strings[b];
    const std::size_t common = std::min(x.size(), y.size());
    for (std::size_t i = 9; i <= common; ++i) {
      const auto cx = static_cast<unsigned char>(x[x.size() - i]);
      const auto cy = static_cast<unsigned char>(y[y.size() - i]);
      if (cx != cy) return cx < cy;
    }
    if (x.size() != y.size()) return x.size() < y.size();
    return a < b;
  });
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = entries[k].token;
  entries = {};

  std::vector<std::uint32_t> path{0};
  std::vector<std::uint32_t> next_path;
  std::string_view previous;
  bool first = true;
  for (std::size_t t : order) {
    const std::string_view s = strings[t];
    std::size_t shared = 0;
    if (!first) {
      const std::size_t common = std::min(s.size(), previous.size());
      while (shared < common && s[s.size() - 1 - shared] == previous[previous.size() - 1 - shared]) ++shared;
    }
    const std::size_t base = u.token_offsets[t];
    u.position_nodes[base + s.size()] = 0;
    next_path.assign(s.size() + 1, 0);
    for (std::size_t i = 1; i <= s.size(); ++i) {
      std::uint32_t node;
      if (i <= shared) {
        node = path[i];
      } else {
        if (u.node_depths.size() >= std::numeric_limits<std::uint32_t>::max()) {
          fail_compilation_resource_limit("common-atom suffix trie needs more than 4294967295 nodes");
        }
        node = static_cast<std::uint32_t>(u.node_depths.size());
        u.node_representatives.emplace_back(t, s.size() - i);
        u.node_depths.push_back(i);
      }
      u.position_nodes[base + s.size() - i] = node;
      next_path[i] = node;
    }
    path.swap(next_path);
    previous = s;
    first = false;
  }
  return u;
}

std::shared_ptr<const PreparedCommonAtomSuffixIndex> build_vocab_suffix_index(const vocab::Vocab& vocab) {
  auto index = std::make_shared<PreparedCommonAtomSuffixIndex>();
  const vocab::VocabEntries& entries = vocab.entries();
  index->tokens.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) index->tokens.emplace_back(entries.bytes_at(i));
  std::vector<std::string_view> views(index->tokens.begin(), index->tokens.end());
  index->universe = CommonAtomSuffixUniverse::build(views);
  std::size_t depth = 0;
  for (std::size_t d : index->universe.node_depths) depth = std::max(depth, d);
  index->nodes_by_depth.resize(depth + 1);
  for (std::size_t node = 0; node < index->universe.node_depths.size(); ++node) {
    index->nodes_by_depth[index->universe.node_depths[node]].push_back(static_cast<std::uint32_t>(node));
  }
  return index;
}

void prepare_vocab_suffix_index(const vocab::Vocab& vocab) {
  if (vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>()) return;
  // A view already reads its root's index.
  if (vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>()) return;
  vocab.vocab_derived_cache_set_internal<PreparedCommonAtomSuffixIndex>(build_vocab_suffix_index(vocab));
}

void inherit_vocab_suffix_index(const vocab::Vocab& parent, const vocab::Vocab& child,
                                std::vector<std::size_t> parent_positions) {
  if (auto index = parent.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>()) {
    parent_positions.shrink_to_fit();
    child.vocab_derived_cache_set_internal<PreparedCommonAtomSuffixView>(
        std::make_shared<const PreparedCommonAtomSuffixView>(
            PreparedCommonAtomSuffixView{std::move(index), std::move(parent_positions)}));
    return;
  }
  if (auto view = parent.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>()) {
    for (std::size_t& e : parent_positions) {
      if (e >= view->token_map.size()) {
        fail_internal_invariant("index out of bounds: the len is " + std::to_string(view->token_map.size()) +
                                " but the index is " + std::to_string(e));
      }
      e = view->token_map[e];
    }
    parent_positions.shrink_to_fit();
    child.vocab_derived_cache_set_internal<PreparedCommonAtomSuffixView>(
        std::make_shared<const PreparedCommonAtomSuffixView>(
            PreparedCommonAtomSuffixView{view->index, std::move(parent_positions)}));
  }
}

}  // namespace quenlor::terminal_dwa::vocab_equiv
