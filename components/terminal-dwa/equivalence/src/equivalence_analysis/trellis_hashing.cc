// Trellis node hashing: follow contexts, future-group hashes and the suffix
// node hashes of one token.
//
// A node hash absorbs the end state's future groups (or the dead start),
// then per matched group its id, the position after its last match and the
// hash of the rest of the token from the reset state under that group's
// follow context, then the group count. Suffix hashes are built from the
// last suffix to the first, so every child a node names is already known.
#include <absl/container/flat_hash_map.h>
#include <absl/types/span.h>

#include <algorithm>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/equivalence_analysis/token_based_states.h"

namespace quenlor::terminal_dwa::equivalence_analysis {
namespace {

constexpr std::uint64_t kGroupField = 0xE001E001E001E001ull;
constexpr std::uint64_t kPositionField = 0xE002E002E002E002ull;
constexpr std::uint64_t kChildField = 0xE003E003E003E003ull;
constexpr std::uint64_t kCountField = 0xEDECEDECEDECEDECull;
constexpr std::uint64_t kFutureField = 0xF070F070F070F070ull;
constexpr std::uint64_t kFutureGroupField = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kEndStart = 0x51A7E00000000001ull;
constexpr std::uint64_t kFutureCountSeed = 0xF0C7F0C7F0C7F0C7ull;

u128 rotl128(u128 w, unsigned r) { return (w << r) | (w >> (128 - r)); }

bool in_row(const base::BitSet* row, std::uint64_t g) { return row != nullptr && row->contains(g); }

// The node hash under the context whose row is `skip`; `end` counts only
// with `has_end` (dead otherwise).
u128 node_hash(bool has_end, std::uint32_t end, std::span<const std::int32_t> positions,
               std::span<const std::uint64_t> bits, std::size_t limit, std::span<const u128> F,
               const FollowContextTable& table, const TokenSuffixHashes* children, const base::BitSet* skip) {
  u128 h = has_end ? absorb128(kEndStart, F[end], kFutureField) : kDeadNodeStart;
  std::uint64_t counted = 0;
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      const std::uint64_t g = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(word));
      if (in_row(skip, g)) continue;
      const auto p = static_cast<std::uint64_t>(static_cast<std::int64_t>(positions[g]));
      u128 child = kChildAtTokenEnd;
      if (p < limit) {
        if (children == nullptr) fail_internal_invariant("child suffix hashes required for live edge");
        const std::size_t context = g < table.group_context.size() ? table.group_context[g] : 0;
        child = children->hashes.at(context * children->token_len + p);
      }
      h = absorb128(h, g, kGroupField);
      h = absorb128(h, p, kPositionField);
      h = absorb128(h, child, kChildField);
      ++counted;
    }
  }
  return absorb128(h, counted, kCountField);
}

}  // namespace

u128 fmix128(u128 x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

u128 absorb128(u128 h, u128 w, std::uint64_t k) { return fmix128(h ^ (rotl128(w, 17) + k)); }

const base::BitSet* FollowRows::row(std::uint64_t g) const {
  switch (kind) {
    case Kind::Dense:
      return dense && g < dense->size() ? &(*dense)[g] : nullptr;
    case Kind::DenseRefs:
      return g < refs.size() ? refs[g] : nullptr;
    case Kind::Sparse: {
      if (sparse == nullptr || g > UINT32_MAX) return nullptr;
      auto it = sparse->find(static_cast<std::uint32_t>(g));
      return it == sparse->end() ? nullptr : &it->second;
    }
  }
  return nullptr;
}

std::uint64_t FollowRows::num_groups_hint() const {
  switch (kind) {
    case Kind::Dense:
      return dense ? dense->size() : 0;
    case Kind::DenseRefs:
      return refs.size();
    case Kind::Sparse: {
      std::uint64_t most = 0;
      if (sparse == nullptr) return 0;
      for (const auto& [key, members] : *sparse) {
        most = std::max<std::uint64_t>(most, std::uint64_t{key} + 1);
        for (std::uint64_t m : members.iter_ones()) most = std::max(most, m + 1);
      }
      return most;
    }
  }
  return 0;
}

FollowContextTable FollowContextTable::build(std::uint64_t groups, const FollowRows& rows) {
  FollowContextTable t;
  t.group_context.assign(groups, 0);
  t.contexts.push_back(nullptr);
  for (std::uint64_t g = 0; g < groups; ++g) {
    const base::BitSet* row = rows.row(g);
    if (row == nullptr || row->is_empty()) continue;
    std::size_t id = t.contexts.size();
    for (std::size_t c = 1; c < t.contexts.size(); ++c) {
      if (t.contexts[c]->len() == row->len() && t.contexts[c]->words() == row->words()) {
        id = c;
        break;
      }
    }
    if (id == t.contexts.size()) t.contexts.push_back(row);
    t.group_context[g] = id;
  }
  return t;
}

std::vector<std::vector<u128>> build_future_group_hashes_by_context(const FollowContextTable& table,
                                                                    std::span<const FlatDfaState> states) {
  // States with one future list have one hash under every context, and a
  // large view has thousands of states but a few hundred lists: each list
  // is numbered by first appearance, hashed once in full, and rehashed for
  // a context only when the context's row holds one of its groups.
  std::vector<std::uint32_t> list_of(states.size());
  std::vector<std::span<const std::size_t>> lists;
  absl::flat_hash_map<absl::Span<const std::size_t>, std::uint32_t> ids;
  for (std::size_t x = 0; x < states.size(); ++x) {
    const std::vector<std::size_t>& futures = states[x].possible_future_group_ids;
    const auto [it, inserted] = ids.try_emplace(absl::MakeConstSpan(futures), static_cast<std::uint32_t>(lists.size()));
    if (inserted) lists.emplace_back(futures);
    list_of[x] = it->second;
  }
  std::vector<std::uint64_t> kept;
  const auto hash_kept = [&] {
    u128 h = fmix128(u128{kept.size()} ^ kFutureCountSeed);
    for (std::uint64_t g : kept) h = absorb128(h, g, kFutureGroupField);
    return h;
  };
  std::vector<u128> full(lists.size());
  for (std::size_t l = 0; l < lists.size(); ++l) {
    kept.assign(lists[l].begin(), lists[l].end());
    full[l] = hash_kept();
  }
  std::vector<std::vector<u128>> out(table.num_contexts(), std::vector<u128>(states.size()));
  std::vector<u128> hashes;
  std::vector<std::uint64_t> words;
  for (std::size_t c = 0; c < table.num_contexts(); ++c) {
    hashes = full;
    if (const base::BitSet* row = table.contexts[c]; row != nullptr) {
      words = row->words();
      const std::uint64_t len = row->len();
      const auto in_row = [&](std::uint64_t g) { return g < len && ((words[g / 64] >> (g % 64)) & 1) != 0; };
      for (std::size_t l = 0; l < lists.size(); ++l) {
        if (std::none_of(lists[l].begin(), lists[l].end(), in_row)) continue;
        kept.clear();
        for (std::size_t g : lists[l]) {
          if (!in_row(g)) kept.push_back(g);
        }
        hashes[l] = hash_kept();
      }
    }
    for (std::size_t x = 0; x < states.size(); ++x) out[c][x] = hashes[list_of[x]];
  }
  return out;
}

u128 hash_trellis_node_from_positions(std::optional<std::uint32_t> end, std::span<const std::int32_t> positions,
                                      std::span<const std::uint64_t> bits, std::size_t limit, std::span<const u128> F,
                                      const FollowContextTable& table, const TokenSuffixHashes* children) {
  return node_hash(end.has_value(), end.value_or(0), positions, bits, limit, F, table, children, nullptr);
}

TokenSuffixHashes build_token_suffix_hashes_fused(std::string_view token, std::uint32_t reset,
                                                  const SuffixHashTables& tables, std::vector<std::int32_t>& positions,
                                                  std::vector<std::uint64_t>& bits) {
  const std::vector<std::uint8_t> every(tables.table.num_contexts(), 1);
  return build_token_suffix_hashes_for_contexts(token, reset, tables, positions, bits, every);
}

TokenSuffixHashes build_token_suffix_hashes_for_contexts(std::string_view token, std::uint32_t reset,
                                                         const SuffixHashTables& tables,
                                                         std::vector<std::int32_t>& positions,
                                                         std::vector<std::uint64_t>& bits,
                                                         std::span<const std::uint8_t> read) {
  const ClassTransitions& transitions = tables.transitions;
  const std::span<const FlatDfaState> states = tables.states;
  const std::span<const std::uint8_t> has_future = tables.has_future;
  const FollowContextTable& table = tables.table;
  const std::vector<std::vector<u128>>& futures = tables.futures;
  const std::size_t L = token.size();
  const std::size_t G = positions.size();
  TokenSuffixHashes out;
  out.token_len = L;
  out.num_contexts = table.num_contexts();
  out.hashes.assign(out.num_contexts * L, 0);
  const auto clear = [&] {
    for (std::size_t w = 0; w < bits.size(); ++w) {
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
        positions[w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))] = -1;
      }
      bits[w] = 0;
    }
  };
  std::vector<std::size_t> matched;
  std::vector<std::uint64_t> skips(out.num_contexts, 0);
  for (std::size_t v = L; v-- > 0;) {
    clear();
    std::uint32_t state = reset;
    bool live = has_future[state] != 0;
    std::size_t j = v;
    while (live && j < L) {
      const std::uint32_t next = transitions.step(state, static_cast<std::uint8_t>(token[j]));
      if (next == kNoTransition) {
        live = false;
        break;
      }
      state = next;
      for (std::size_t g : states[state].finalizers) {
        if (g >= G) continue;
        positions[g] = static_cast<std::int32_t>(j + 1);
        bits[g / 64] |= std::uint64_t{1} << (g % 64);
      }
      live = has_future[state] != 0;
      ++j;
    }
    const bool has_end = j == L && live;
    // A context's hash depends only on the end state's futures under it and
    // on which recorded groups its row skips: contexts that agree on both
    // share one hash, so most nodes are hashed once instead of per context.
    matched.clear();
    for (std::size_t w = 0; w < bits.size(); ++w) {
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
        matched.push_back(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
      }
    }
    const bool shareable = matched.size() <= 64;
    for (std::size_t c = 0; c < out.num_contexts; ++c) {
      if (read[c] == 0) continue;
      std::uint64_t skipped = 0;
      if (shareable) {
        for (std::size_t i = 0; i < matched.size(); ++i) {
          if (in_row(table.contexts[c], matched[i])) skipped |= std::uint64_t{1} << i;
        }
        skips[c] = skipped;
      }
      std::size_t same = c;
      for (std::size_t d = 0; shareable && d < c; ++d) {
        if (read[d] != 0 && skips[d] == skipped && (!has_end || futures[d][state] == futures[c][state])) {
          same = d;
          break;
        }
      }
      out.hashes[c * L + v] = same != c ? out.hashes[same * L + v]
                                        : node_hash(has_end, state, positions, bits, L, futures[c], table, &out,
                                                    table.contexts[c]);
    }
    clear();
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::equivalence_analysis
