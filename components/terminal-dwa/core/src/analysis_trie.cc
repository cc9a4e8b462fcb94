#include "quenlor/terminal_dwa/analysis_trie.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa {

namespace analysis_trie_detail {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// prefix_event_sources' work estimates.
constexpr std::uint64_t kMaxClosureAndEdgeWork = 120'000'000;
constexpr std::uint64_t kMaxSetWords = 4'194'304;
constexpr std::uint64_t kMaxByteTableCells = 16'777'216;
constexpr std::size_t kMaxTransitionPairs = 8'000'000;
constexpr std::size_t kMaxMemoWords = 2'000'000;
constexpr std::size_t kMaxMemoEntries = 65'536;

// The vocabulary's cached trie, one derived-data slot of its own type.
struct L1TokenBoundedAnalysisTrie {
  std::shared_ptr<const TokenBoundedAnalysisTrie> trie;
};
constexpr std::size_t kL1TrieMaxTokens = 20'000;

bool mul_add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& acc) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return true;
  return __builtin_add_overflow(acc, product, &acc);
}

}  // namespace analysis_trie_detail

std::vector<ByteTrieNode> build_byte_trie(std::span<const std::string_view> strings) {
  std::vector<ByteTrieNode> nodes(1);
  absl::flat_hash_map<std::uint64_t, std::size_t> children;
  for (std::string_view s : strings) {
    std::size_t at = 0;
    for (unsigned char byte : s) {
      const std::uint64_t key = std::uint64_t{at} * 256 + byte;
      if (const auto it = children.find(key); it != children.end()) {
        at = it->second;
        continue;
      }
      const std::size_t child = nodes.size();
      nodes.emplace_back();
      nodes[at].edges.emplace_back(byte, child);
      children.emplace(key, child);
      at = child;
    }
  }
  return nodes;
}

std::vector<ByteTrieNode> build_byte_trie_sorted(std::span<const std::string_view> strings) {
  std::vector<ByteTrieNode> nodes(1);
  std::vector<std::size_t> path{0};  // path[k]: the node of the previous string's first k bytes
  std::string_view previous;
  for (std::string_view s : strings) {
    std::size_t j = 0;
    while (j < s.size() && j < previous.size() && s[j] == previous[j]) ++j;
    path.resize(std::min(path.size(), j + 1));
    QUENLOR_INVARIANT(!path.empty(), "root path must remain present");
    for (std::size_t k = j; k < s.size(); ++k) {
      const std::size_t child = nodes.size();
      nodes.emplace_back();
      nodes[path.back()].edges.emplace_back(static_cast<std::uint8_t>(s[k]), child);
      path.push_back(child);
    }
    previous = s;
  }
  return nodes;
}

TokenBoundedAnalysisTrie build_token_bounded_analysis_trie_sorted(std::span<const std::string_view> strings) {
  return {std::make_shared<const std::vector<ByteTrieNode>>(build_byte_trie_sorted(strings))};
}

std::shared_ptr<const TokenBoundedAnalysisTrie> l1_token_bounded_analysis_trie(const vocab::Vocab& vocab) {
  using analysis_trie_detail::L1TokenBoundedAnalysisTrie;
  if (vocab.size() > analysis_trie_detail::kL1TrieMaxTokens) return nullptr;
  if (auto cached = vocab.vocab_derived_cache_get_internal<L1TokenBoundedAnalysisTrie>()) return cached->trie;
  std::vector<std::pair<std::string_view, vocab::TokenId>> order;
  order.reserve(vocab.size());
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) { order.emplace_back(bytes, id); });
  std::sort(order.begin(), order.end());
  std::vector<std::string_view> strings;
  strings.reserve(order.size());
  for (const auto& entry : order) strings.push_back(entry.first);
  auto built = std::make_shared<const L1TokenBoundedAnalysisTrie>(L1TokenBoundedAnalysisTrie{
      std::make_shared<const TokenBoundedAnalysisTrie>(build_token_bounded_analysis_trie_sorted(strings))});
  vocab.vocab_derived_cache_set_internal<L1TokenBoundedAnalysisTrie>(built);
  // Another thread may have stored first: hand out the value that stays.
  return vocab.vocab_derived_cache_get_internal<L1TokenBoundedAnalysisTrie>()->trie;
}

std::optional<TokenBoundedAnalysisTrie::PrefixEventSources> TokenBoundedAnalysisTrie::prefix_event_sources(
    std::span<const std::uint32_t> transitions, std::span<const std::uint8_t> event_states,
    std::span<const std::pair<std::uint32_t, std::vector<std::uint32_t>>> closures,
    std::optional<std::span<const std::uint8_t>> root_event_states) const {
  namespace d = analysis_trie_detail;
  const std::uint64_t n = event_states.size();
  if (n >= (std::uint64_t{1} << 56) || transitions.size() != n * 256 || size() == 0) return std::nullopt;
  if (root_event_states && root_event_states->size() != n) return std::nullopt;
  std::uint64_t closure_members = 0;
  for (const auto& [state, members] : closures) {
    if (state >= n) return std::nullopt;
    for (std::uint32_t m : members) {
      if (m >= n) return std::nullopt;
    }
    closure_members += members.size();
  }
  const std::vector<ByteTrieNode>& trie = *nodes;

  // Shapes bottom-up: equal subtries share a number.
  using Signature = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  std::map<Signature, std::uint32_t> shape_ids;
  std::vector<Signature> shapes;
  std::vector<std::uint32_t> shape_of(trie.size());
  for (std::size_t v = trie.size(); v-- > 0;) {
    Signature signature;
    for (const auto& [byte, child] : trie[v].edges) {
      QUENLOR_INVARIANT(child > v && child < trie.size(), "trie child index out of range");
      signature.emplace_back(byte, shape_of[child]);
    }
    std::sort(signature.begin(), signature.end());
    const auto [it, inserted] = shape_ids.try_emplace(signature, static_cast<std::uint32_t>(shapes.size()));
    if (inserted) shapes.push_back(signature);
    shape_of[v] = it->second;
  }
  const std::uint64_t s_count = shapes.size();
  std::uint64_t edges = 0;
  std::array<bool, 256> bytes_used{};
  for (const Signature& shape : shapes) {
    edges += shape.size();
    for (const auto& edge : shape) bytes_used[edge.first] = true;
  }
  const std::uint64_t root_edges = root_event_states ? shapes[shape_of[0]].size() : 0;
  std::uint64_t work = 0;
  if (d::mul_add_overflows(closure_members, s_count, work) || d::mul_add_overflows(n, edges + root_edges, work) ||
      work > d::kMaxClosureAndEdgeWork) {
    return std::nullopt;
  }
  const std::size_t words = static_cast<std::size_t>((n + 63) / 64);
  if (s_count * words > d::kMaxSetWords) return std::nullopt;
  const std::uint64_t byte_count = static_cast<std::uint64_t>(std::count(bytes_used.begin(), bytes_used.end(), true));
  if (n * byte_count > d::kMaxByteTableCells) return std::nullopt;

  std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 256> by_byte;
  std::size_t pairs = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (!bytes_used[b]) continue;
      const std::uint32_t t = transitions[std::size_t{s} * 256 + b];
      if (t == d::kNone) continue;
      if (t >= n || pairs >= d::kMaxTransitionPairs) return std::nullopt;
      by_byte[b].emplace_back(s, t);
      ++pairs;
    }
  }

  using Set = std::vector<std::uint64_t>;
  using SparseWords = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  const auto has = [](const Set& set, std::uint32_t s) { return (set[s / 64] >> (s % 64)) & 1; };
  const auto preimage = [&](std::uint8_t b, const Set& target) {
    Set p(words, 0);
    for (const auto& [s, t] : by_byte[b]) {
      if (has(target, t)) p[s / 64] |= std::uint64_t{1} << (s % 64);
    }
    SparseWords out;
    for (std::size_t w = 0; w < words; ++w) {
      if (p[w] != 0) out.emplace_back(static_cast<std::uint32_t>(w), p[w]);
    }
    return out;
  };
  const auto epsilon_step = [&](Set& set) {
    for (const auto& [q, members] : closures) {
      for (std::uint32_t m : members) {
        if (has(set, m)) {
          set[q / 64] |= std::uint64_t{1} << (q % 64);
          break;
        }
      }
    }
  };
  Set e0(words, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (event_states[s]) e0[s / 64] |= std::uint64_t{1} << (s % 64);
  }
  std::map<Set, std::uint32_t> set_ids;
  std::vector<const Set*> sets;
  std::vector<std::uint32_t> set_of_shape(s_count);
  std::map<std::pair<std::uint8_t, std::uint32_t>, SparseWords> memo;
  std::size_t memo_words = 0;
  for (std::uint32_t k = 0; k < s_count; ++k) {
    Set set = e0;
    for (const auto& [b, child_shape] : shapes[k]) {
      const std::uint32_t i = set_of_shape[child_shape];
      const auto key = std::make_pair(b, i);
      const SparseWords* found = nullptr;
      SparseWords computed;
      if (const auto it = memo.find(key); it != memo.end()) {
        found = &it->second;
      } else {
        computed = preimage(b, *sets[i]);
        if (memo_words + computed.size() <= d::kMaxMemoWords && memo.size() < d::kMaxMemoEntries) {
          memo_words += computed.size();
          found = &memo.emplace(key, std::move(computed)).first->second;
        } else {
          found = &computed;
        }
      }
      for (const auto& [w, bits] : *found) set[w] |= bits;
    }
    epsilon_step(set);
    const auto [it, inserted] = set_ids.try_emplace(std::move(set), static_cast<std::uint32_t>(sets.size()));
    if (inserted) sets.push_back(&it->first);
    set_of_shape[k] = it->second;
  }
  Set root;
  if (root_event_states) {
    root.assign(words, 0);
    for (std::uint32_t s = 0; s < n; ++s) {
      if ((*root_event_states)[s]) root[s / 64] |= std::uint64_t{1} << (s % 64);
    }
    for (const auto& [b, child_shape] : shapes[shape_of[0]]) {
      for (const auto& [w, bits] : preimage(b, *sets[set_of_shape[child_shape]])) root[w] |= bits;
    }
    epsilon_step(root);
  } else {
    root = *sets[set_of_shape[shape_of[0]]];
  }
  PrefixEventSources out;
  out.flags.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) out.flags[s] = has(root, s) ? 1 : 0;
  out.shapes = shapes.size();
  return out;
}

}  // namespace quenlor::terminal_dwa
