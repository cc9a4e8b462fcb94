// The root seeds and the native event walk; see builder.h.
#include "quenlor/terminal_dwa/native_boundary/builder.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::nwa_builder {

std::vector<std::uint32_t> seed_root_nodes_filtered(std::uint32_t raw_states, weighted_automata::NWA& nwa,
                                                    std::uint32_t start, const artifact::InternalIdMap& id_map,
                                                    std::span<const std::uint8_t> initial_mask) {
  const std::vector<std::uint32_t>& tsid = id_map.tokenizer_states.original_to_internal;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seeds;  // (TSID, raw state)
  for (std::uint32_t s = 0; s < raw_states && s < initial_mask.size(); ++s) {
    if (initial_mask[s] != 0 && s < tsid.size() && tsid[s] != artifact::kUnmapped) seeds.emplace_back(tsid[s], s);
  }
  std::sort(seeds.begin(), seeds.end());
  const auto tokens = static_cast<std::uint32_t>(id_map.num_internal_tokens());
  std::vector<std::uint32_t> roots(raw_states, artifact::kUnmapped);
  std::uint32_t root = artifact::kUnmapped;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (i == 0 || seeds[i].first != seeds[i - 1].first) {
      root = nwa.add_state();
      weight::TokenSet all = tokens == 0 ? weight::TokenSet() : weight::TokenSet::from_ranges({weight::U32Range{0, tokens - 1}});
      nwa.add_epsilon(start, root, weight::Weight::from_token_set_for_tsid(seeds[i].first, std::move(all)));
    }
    roots[seeds[i].second] = root;
  }
  return roots;
}

}  // namespace quenlor::terminal_dwa::nwa_builder

namespace quenlor::terminal_dwa::native_builder {
namespace {

using Tokens = std::vector<std::uint32_t>;
using PairRows = std::vector<std::pair<std::uint32_t, Tokens>>;

// The tokens of `tsid` in per-TSID rows (ascending TSIDs); null for none.
const Tokens* tokens_of(const PairRows& rows, std::uint32_t tsid) {
  const auto it = std::lower_bound(rows.begin(), rows.end(), tsid,
                                   [](const auto& row, std::uint32_t t) { return row.first < t; });
  return it != rows.end() && it->first == tsid && !it->second.empty() ? &it->second : nullptr;
}

}  // namespace

bool build_impl(const l2p_reference::Inputs& in, std::span<const std::uint32_t> root_rows,
                native_boundary::NativeSink& sink) {
  QUENLOR_INVARIANT(in.fixed_maps != nullptr && root_rows.size() == in.fixed_reads.size(),
                    "native builder walk without fixed maps or roots");
  const std::optional<std::vector<l2p_reference::ReadingTrieNode>> trie = l2p_reference::reading_trie(in);
  if (!trie) return false;
  const auto tsid_count = static_cast<std::uint32_t>(in.fixed_maps->num_tsids());
  if (tsid_count == 0) return false;
  const std::uint32_t last_tsid = tsid_count - 1;
  bool fits = true;
  const auto bits_of = [&](const Tokens& tokens) {
    native_boundary::TokenBits bits;
    for (std::uint32_t t : tokens) {
      if (t > native_boundary::kMaxToken) {
        fits = false;
        break;
      }
      bits.set(t);
    }
    return bits;
  };
  // Depth-first per TSID with an explicit stack of (trie node, sink row).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  for (std::size_t i = 0; i < in.fixed_reads.size() && fits; ++i) {
    const std::uint32_t tsid = in.fixed_reads[i].first;
    stack.assign(1, {0u, root_rows[i]});
    while (!stack.empty() && fits && !sink.pool().overflow()) {
      const auto [node, row] = stack.back();
      stack.pop_back();
      for (const auto& [label, child] : (*trie)[node].children) {
        const l2p_reference::ReadingTrieNode& c = (*trie)[child];
        if (tokens_of(c.through, tsid) == nullptr) continue;
        if (const Tokens* ending = tokens_of(c.ending, tsid)) {
          sink.append_transition(row, label, 0, last_tsid, true, bits_of(*ending));
        }
        Tokens onward;
        for (const auto& [next_label, grandchild] : c.children) {
          if (const Tokens* through = tokens_of((*trie)[grandchild].through, tsid)) {
            Tokens merged;
            std::set_union(onward.begin(), onward.end(), through->begin(), through->end(), std::back_inserter(merged));
            onward = std::move(merged);
          }
        }
        if (onward.empty()) continue;
        const std::uint32_t next = sink.add_row();
        sink.append_transition(row, label, next, last_tsid, true, bits_of(onward));
        stack.emplace_back(child, next);
      }
    }
  }
  return fits && !sink.pool().overflow();
}

}  // namespace quenlor::terminal_dwa::native_builder
