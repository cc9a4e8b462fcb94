#include "quenlor/terminal_dwa/tokenizer_view.h"

#include <algorithm>
#include <chrono>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/partition_settings.h"

namespace quenlor::terminal_dwa {

namespace tokenizer_view_detail {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

void sort_unique(std::vector<std::size_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::vector<std::size_t> collect_futures(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                         const TerminalMask* mask) {
  const std::vector<std::uint32_t> ids = tokenizer.possible_future_terminals_iter(state);
  return mask ? collect_filtered_group_ids(ids, *mask) : collect_group_ids(ids);
}

std::vector<FlatDfaState> raw_states(const lexer::Tokenizer& tokenizer, const TerminalMask* mask) {
  const std::uint32_t n = tokenizer.num_states();
  std::vector<FlatDfaState> states;
  states.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    states.push_back(mask ? filtered_flat_dfa_state(tokenizer, s, *mask) : flat_dfa_state(tokenizer, s));
  }
  return states;
}

std::uint32_t class_of(const artifact::ManyToOneIdMap& map, std::uint32_t original) {
  QUENLOR_INVARIANT(original < map.original_to_internal.size(), "state map index out of range");
  return map.original_to_internal[original];
}

// The view over the classes of `map`: class i takes `state_of(r)` for its
// representative r (below `n`) and steps through r's raw row to the classes
// of the targets; a target outside every class stops the compile, or, with
// `drop_unmapped`, leaves no transition. Projected like every view.
template <typename StateOf, typename RowOf>
TokenizerView quotient_view(const artifact::ManyToOneIdMap& map, std::size_t n, StateOf&& state_of, RowOf&& row_of,
                            bool drop_unmapped, std::size_t start_state) {
  const std::size_t k = map.num_classes();
  QUENLOR_INVARIANT(map.representative_original_ids.size() == k, "state map without one representative per class");
  std::vector<std::uint32_t> table(k * 256, kNone);
  TokenizerView out;
  out.states.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t r = map.representative_original_ids[i];
    QUENLOR_INVARIANT(r < n, "invalid quotient representative");
    out.states.push_back(state_of(r));
    const std::span<const std::uint32_t> row = row_of(r);
    for (std::size_t b = 0; b < 256; ++b) {
      if (row[b] == kNone) continue;
      const std::uint32_t c = class_of(map, row[b]);
      if (c == kNone && drop_unmapped) continue;
      QUENLOR_INVARIANT(c != kNone, "quotient target must be mapped");
      table[i * 256 + b] = c;
    }
  }
  out.flat_trans = project_filtered_transition_topology(out.states, table);
  QUENLOR_INVARIANT(start_state < map.original_to_internal.size(), "state map index out of range");
  const std::uint32_t start = map.original_to_internal[start_state];
  QUENLOR_INVARIANT(start != kNone, "quotient start state must be mapped");
  out.start_state = start;
  return out;
}

}  // namespace tokenizer_view_detail

FlatDfaState union_of_states(std::span<const std::uint32_t> members, const std::vector<FlatDfaState>& per_member) {
  if (members.size() == 1) return per_member[members[0]];
  FlatDfaState out;
  for (std::uint32_t m : members) {
    out.finalizers.insert(out.finalizers.end(), per_member[m].finalizers.begin(), per_member[m].finalizers.end());
    out.possible_future_group_ids.insert(out.possible_future_group_ids.end(),
                                         per_member[m].possible_future_group_ids.begin(),
                                         per_member[m].possible_future_group_ids.end());
  }
  for (auto* list : {&out.finalizers, &out.possible_future_group_ids}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return out;
}

std::vector<std::size_t> collect_group_ids(std::span<const std::uint32_t> terminals) {
  std::vector<std::size_t> ids(terminals.begin(), terminals.end());
  tokenizer_view_detail::sort_unique(ids);
  return ids;
}

std::vector<std::size_t> collect_filtered_group_ids(std::span<const std::uint32_t> terminals, TerminalMask mask) {
  std::vector<std::size_t> ids;
  for (std::uint32_t t : terminals) {
    if (terminal_passes(mask, t)) ids.push_back(t);
  }
  tokenizer_view_detail::sort_unique(ids);
  return ids;
}

FlatDfaState flat_dfa_state(const lexer::Tokenizer& tokenizer, std::uint32_t state) {
  return {collect_group_ids(tokenizer.matched_terminals_iter(state)),
          tokenizer_view_detail::collect_futures(tokenizer, state, nullptr)};
}

FlatDfaState filtered_flat_dfa_state(const lexer::Tokenizer& tokenizer, std::uint32_t state, TerminalMask mask) {
  return {collect_filtered_group_ids(tokenizer.matched_terminals_iter(state), mask),
          tokenizer_view_detail::collect_futures(tokenizer, state, &mask)};
}

SharedFlatTable project_filtered_transition_topology(std::span<const FlatDfaState> states,
                                                     std::span<const std::uint32_t> flat) {
  using tokenizer_view_detail::kNone;
  const std::size_t m = states.size();
  QUENLOR_INVARIANT(flat.size() == m * 256, "flat transition table of the wrong size");
  auto out = std::make_shared<std::vector<std::uint32_t>>(flat.begin(), flat.end());
  for (std::size_t s = 0; s < m; ++s) {
    std::uint32_t* row = out->data() + s * 256;
    if (!states[s].relevant()) {
      std::fill(row, row + 256, kNone);
      continue;
    }
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t t = row[b];
      if (t == kNone) continue;
      QUENLOR_INVARIANT(t < m, "flat transition target beyond the view's states");
      if (!states[t].relevant()) row[b] = kNone;
    }
  }
  return out;
}

TokenizerView FlatDfa::from_tokenizer(const lexer::Tokenizer& tokenizer) {
  return {tokenizer_view_detail::raw_states(tokenizer, nullptr), build_flat_transition_table(tokenizer), 0};
}

TokenizerView FlatDfa::from_tokenizer_filtered(const lexer::Tokenizer& tokenizer, TerminalMask mask) {
  TokenizerView view{tokenizer_view_detail::raw_states(tokenizer, &mask), nullptr, 0};
  const SharedFlatTable raw = build_flat_transition_table(tokenizer);
  view.flat_trans = project_filtered_transition_topology(view.states, *raw);
  return view;
}

TokenizerView FlatDfa::from_flat_trans(const lexer::Tokenizer& tokenizer, SharedFlatTable flat) {
  return {tokenizer_view_detail::raw_states(tokenizer, nullptr), std::move(flat), 0};
}

TokenizerView FlatDfa::from_flat_trans_filtered(const lexer::Tokenizer& tokenizer, SharedFlatTable flat,
                                                TerminalMask mask) {
  TokenizerView view{tokenizer_view_detail::raw_states(tokenizer, &mask), nullptr, 0};
  QUENLOR_INVARIANT(flat != nullptr, "flat transition table missing");
  view.flat_trans = project_filtered_transition_topology(view.states, *flat);
  return view;
}

TokenizerView TokenizerView::new_filtered_from_flat_trans(SharedFlatTable flat, const lexer::Tokenizer& tokenizer,
                                                          TerminalMask mask) {
  return FlatDfa::from_flat_trans_filtered(tokenizer, std::move(flat), mask);
}

TokenizerView TokenizerView::quotient_by_state_map(const artifact::ManyToOneIdMap& map) const {
  return tokenizer_view_detail::quotient_view(
      map, states.size(), [&](std::uint32_t r) { return states[r]; },
      [&](std::uint32_t r) { return std::span<const std::uint32_t>(*flat_trans).subspan(std::size_t{r} * 256, 256); },
      false, start_state);
}

bool TokenizerView::is_relevant_byte_congruent(const artifact::ManyToOneIdMap& map,
                                               const std::array<bool, 256>& relevant_bytes) const {
  using tokenizer_view_detail::kNone;
  const std::size_t n = states.size();
  if (map.original_to_internal.size() != n) return false;
  if (map.num_classes() == 0) return true;
  const auto target_class = [&](std::uint32_t s, std::size_t b) {
    const std::uint32_t t = (*flat_trans)[std::size_t{s} * 256 + b];
    return t == kNone ? kNone : map.original_to_internal[t];
  };
  for (std::size_t i = 0; i < map.num_classes(); ++i) {
    if (i >= map.representative_original_ids.size()) return false;
    const std::uint32_t r = map.representative_original_ids[i];
    if (r >= n || map.original_to_internal[r] != i) return false;
    for (std::uint32_t g : map.internal_to_originals[i]) {
      if (g >= n || map.original_to_internal[g] != i) return false;
      if (!(states[g] == states[r])) return false;
      for (std::size_t b = 0; b < 256; ++b) {
        if (relevant_bytes[b] && target_class(r, b) != target_class(g, b)) return false;
      }
    }
  }
  return true;
}

std::pair<TokenizerView, double> TokenizerView::new_filtered_quotient_from_flat_trans_with_observation_cache(
    SharedFlatTable flat, const lexer::Tokenizer& tokenizer, TerminalMask mask, const artifact::ManyToOneIdMap& map,
    std::span<const std::uint32_t> observation_ids, std::span<const std::uint32_t> observation_representatives) {
  const std::uint32_t n = tokenizer.num_states();
  QUENLOR_INVARIANT(flat != nullptr && flat->size() == std::size_t{n} * 256, "invalid raw transition table");
  QUENLOR_INVARIANT(map.original_to_internal.size() == n, "invalid state map");
  QUENLOR_INVARIANT(observation_ids.size() == n, "invalid observation IDs");
  const bool timed = CoreSettings::read().profile_l2p_timing;
  const auto started = std::chrono::steady_clock::now();
  std::vector<FlatDfaState> cache;
  cache.reserve(observation_representatives.size());
  for (std::uint32_t r : observation_representatives) {
    QUENLOR_INVARIANT(r < n, "invalid observation representative");
    cache.push_back(filtered_flat_dfa_state(tokenizer, r, mask));
  }
  const auto state_of = [&](std::uint32_t u) {
    const std::uint32_t c = observation_ids[u];
    QUENLOR_INVARIANT(c < cache.size(), "invalid observation class");
    return cache[c];
  };
  const auto row_of = [&](std::uint32_t u) {
    return std::span<const std::uint32_t>(*flat).subspan(std::size_t{u} * 256, 256);
  };
  TokenizerView out = tokenizer_view_detail::quotient_view(map, n, state_of, row_of, true, 0);
  double elapsed = 0.0;
  if (timed) {
    elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  return {std::move(out), elapsed};
}

ByteClasses compute_byte_classes(const TokenizerView& view) {
  const std::span<const std::uint32_t> flat =
      view.flat_trans ? std::span<const std::uint32_t>(*view.flat_trans) : std::span<const std::uint32_t>();
  const std::size_t rows = flat.size() / 256;
  std::array<std::uint64_t, 256> hashes{};
  for (std::size_t s = 0; s < rows; ++s) {
    for (std::size_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * kColumnHashBase + flat[s * 256 + b];
  }
  return byte_classes_from_column_hashes(flat, view.states.size(), hashes);
}

}  // namespace quenlor::terminal_dwa
