#include "runtime/static_mask/tables/static_tables.h"

#include <algorithm>
#include <span>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::static_mask {

std::size_t StaticMaskTables::dwa_state_count() const {
  if (packed_parser_dwa) return packed_parser_dwa->state_count();
  return parser_dwa ? parser_dwa->states.size() : 0;
}

std::uint32_t StaticMaskTables::start_state() const {
  if (packed_parser_dwa) return packed_parser_dwa->start_state;
  return parser_dwa ? parser_dwa->start_state : 0;
}

std::optional<ParserDwaStep> StaticMaskTables::transition(std::uint32_t state, std::uint32_t value) const {
  std::int32_t labels[3];
  std::size_t count = 0;
  if (value < static_cast<std::uint32_t>(kDefaultLabel)) labels[count++] = static_cast<std::int32_t>(value);
  if (value < parser_state_domain_labels.size() && parser_state_domain_labels[value] != kNoDomainLabel) {
    labels[count++] = parser_state_domain_labels[value];
  }
  labels[count++] = kDefaultLabel;
  if (packed_parser_dwa) {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto t = packed_parser_dwa->transition(state, labels[i])) {
        return ParserDwaStep{t->target, RuntimeWeightRef::packed(t->weight)};
      }
    }
    return std::nullopt;
  }
  if (dwa_fast_transitions) {
    const FastDwaTransitionRow* row = dwa_fast_transitions->row(state);
    if (row == nullptr) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      if (auto step = row->get(labels[i])) return ParserDwaStep{step->target, RuntimeWeightRef::owned(*step->weight)};
    }
    return std::nullopt;
  }
  if (!parser_dwa || state >= parser_dwa->states.size()) return std::nullopt;
  const weighted_automata::DwaRowMap& row = parser_dwa->states[state].transitions.view();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto it = row.find(labels[i]); it != row.end()) {
      return ParserDwaStep{it->second.target, RuntimeWeightRef::owned(it->second.weight)};
    }
  }
  return std::nullopt;
}

bool StaticMaskTables::start_state_has_no_edges() const {
  if (packed_parser_dwa || !parser_dwa) return false;
  const std::uint32_t start = start_state();
  return start < parser_dwa->states.size() && parser_dwa->states[start].transitions.view().empty();
}

std::optional<RuntimeWeightRef> StaticMaskTables::final_weight(std::uint32_t state) const {
  if (state == start_state() && parser_start_final_override) {
    if (parser_start_final_override->is_empty()) return std::nullopt;
    return RuntimeWeightRef::owned(*parser_start_final_override);
  }
  if (packed_parser_dwa) {
    if (auto w = packed_parser_dwa->final_weight(state)) return RuntimeWeightRef::packed(*w);
    return std::nullopt;
  }
  if (!parser_dwa || state >= parser_dwa->states.size()) return std::nullopt;
  const std::optional<weight::Weight>& w = parser_dwa->states[state].final_weight;
  if (!w) return std::nullopt;
  return RuntimeWeightRef::owned(*w);
}

namespace {
template <typename Map>
const typename Map::mapped_type* lookup_or_default(const Map& map, std::uint32_t value) {
  if (value < static_cast<std::uint32_t>(kDefaultLabel)) {
    if (auto it = map.find(static_cast<std::int32_t>(value)); it != map.end()) return &it->second;
  }
  if (auto it = map.find(kDefaultLabel); it != map.end()) return &it->second;
  return nullptr;
}
}  // namespace

const weight::Weight* StaticMaskTables::top_accept(std::uint32_t value) const {
  return lookup_or_default(parser_top_accept, value);
}

std::span<const weight::Weight> StaticMaskTables::top_accept_parts(std::uint32_t value) const {
  const std::vector<weight::Weight>* parts = lookup_or_default(parser_top_accept_parts, value);
  return parts ? std::span<const weight::Weight>(*parts) : std::span<const weight::Weight>();
}

std::optional<RuntimeWeightRef> StaticMaskTables::top_accept_ref(std::uint32_t value) const {
  if (!packed_non_dwa_weights) {
    const weight::Weight* w = top_accept(value);
    if (w == nullptr) return std::nullopt;
    return RuntimeWeightRef::owned(*w);
  }
  const std::uint32_t* id = lookup_or_default(packed_non_dwa_weights->parser_top_accept, value);
  if (id == nullptr) return std::nullopt;
  return packed_non_dwa_weights->resolve(*id);
}

absl::InlinedVector<RuntimeWeightRef, 4> StaticMaskTables::top_accept_part_refs(std::uint32_t value) const {
  absl::InlinedVector<RuntimeWeightRef, 4> out;
  if (!packed_non_dwa_weights) {
    for (const weight::Weight& w : top_accept_parts(value)) out.push_back(RuntimeWeightRef::owned(w));
    return out;
  }
  const std::vector<std::uint32_t>* ids = lookup_or_default(packed_non_dwa_weights->parser_top_accept_parts, value);
  if (ids == nullptr) return out;
  for (const std::uint32_t id : *ids) {
    if (const std::optional<RuntimeWeightRef> w = packed_non_dwa_weights->resolve(id)) out.push_back(*w);
  }
  return out;
}

std::optional<RuntimeWeightRef> StaticMaskTables::possible_match_ref(std::uint32_t terminal) const {
  if (!packed_non_dwa_weights) {
    const auto it = possible_matches.find(terminal);
    if (it == possible_matches.end()) return std::nullopt;
    return RuntimeWeightRef::owned(it->second);
  }
  const auto it = packed_non_dwa_weights->possible_matches.find(terminal);
  if (it == packed_non_dwa_weights->possible_matches.end()) return std::nullopt;
  return packed_non_dwa_weights->resolve(it->second);
}

std::uint32_t StaticMaskTables::table_state(std::uint32_t state) const {
  if (residual_projections) return lexer::residual_mask_projection_state(*residual_projections, state);
  if (repeat_projections) return lexer::repeat_mask_projection_state(*repeat_projections, state);
  return state;
}

namespace {

// The tokenizer state's internal TSIDs as a view of the tables' lists: a
// seed reads them once per accumulator, so no copy is made.
std::span<const std::uint32_t> tsids_in_tables(const StaticMaskTables& tables, std::uint32_t state) {
  if (std::size_t{state} + 1 < tables.state_internal_tsid_offsets.size()) {
    const std::uint32_t lo = tables.state_internal_tsid_offsets[state];
    const std::uint32_t hi = tables.state_internal_tsid_offsets[state + 1];
    if (lo <= hi && hi <= tables.state_internal_tsids.size()) {
      return std::span<const std::uint32_t>(tables.state_internal_tsids).subspan(lo, hi - lo);
    }
  }
  if (state < tables.state_to_internal_tsid.size()) return {&tables.state_to_internal_tsid[state], 1};
  return {};
}

}  // namespace

std::span<const std::uint32_t> StaticMaskTables::seed_tsids(std::uint32_t runtime_state) const {
  return tsids_in_tables(*this, table_state(runtime_state));
}

std::vector<std::uint32_t> StaticMaskTables::tsids_for_tokenizer_state(std::uint32_t runtime_state) const {
  const std::span<const std::uint32_t> tsids = tsids_in_tables(*this, table_state(runtime_state));
  return {tsids.begin(), tsids.end()};
}

void StaticMaskTables::fill_blocked_seed_dense(const glr::TerminalsDisallowed& record, Words& out,
                                               const BlockedTokenScan& scan) const {
  out.assign(seed_universe_dense->size(), 0);
  auto or_row = [&](const Words& row) {
    for (std::size_t w = 0; w < out.size() && w < row.size(); ++w) out[w] |= row[w];
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fallback;
  record.for_each_group([&](std::uint32_t lexer_state, glr::TerminalSetRef terminals) {
    const std::uint32_t table = table_state(lexer_state);
    const std::uint32_t es = table < static_exclusion_state.size() ? static_exclusion_state[table] : 0xFFFFFFFFu;
    QUENLOR_INVARIANT(es != 0xFFFFFFFFu, "validated recursive lexer state must have a static observation");
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      if (auto it = seed_terminal_dense.find(std::make_pair(es, terminals[i])); it != seed_terminal_dense.end()) {
        or_row(*it->second);
      } else if (!possible_matches_complete && scan) {
        fallback.emplace_back(lexer_state, terminals[i]);
      }
    }
  });
  if (fallback.empty()) return;
  SeedTerminalFallbackCache& cache = *seed_terminal_dense_fallback;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> computed;
  {
    std::lock_guard lock(cache.mutex);
    for (const auto& pair : fallback) {
      if (auto it = cache.entries.find(pair); it != cache.entries.end()) {
        or_row(*it->second);
      } else if (std::find(computed.begin(), computed.end(), pair) == computed.end()) {
        computed.push_back(pair);
      }
    }
  }
  // Scans run outside the lock; two states may scan one pair at once and
  // the first stored vector wins.
  for (const auto& pair : computed) {
    Words blocked(out.size(), 0);
    scan(pair.first, pair.second, blocked);
    SharedWords stored = std::make_shared<const Words>(std::move(blocked));
    {
      std::lock_guard lock(cache.mutex);
      if (auto it = cache.entries.find(pair); it != cache.entries.end()) {
        stored = it->second;
      } else if (cache.entries.size() < SeedTerminalFallbackCache::kMaxEntries) {
        cache.entries.emplace(pair, stored);
      }
    }
    or_row(*stored);
  }
}

std::optional<DenseMaskAcc> StaticMaskTables::seed_acc(const glr::DisallowAlternatives& guards,
                                                       std::uint32_t tokenizer_state,
                                                       const BlockedTokenScan& scan) const {
  const std::span<const std::uint32_t> tsids = tsids_in_tables(*this, table_state(tokenizer_state));
  if (tsids.empty() || seed_universe_dense->empty()) return std::nullopt;
  Words blocked, record_blocked;
  bool first = true;
  for (const glr::TerminalsDisallowed& record : guards.records()) {
    if (record.kind() == glr::TerminalsDisallowed::Kind::Empty) {
      return DenseMaskAcc::from_dense_arc_for_tsids(tsids, seed_universe_dense);
    }
    fill_blocked_seed_dense(record, first ? blocked : record_blocked, scan);
    if (!first) {
      for (std::size_t w = 0; w < blocked.size(); ++w) blocked[w] &= record_blocked[w];
    }
    first = false;
  }
  if (std::all_of(blocked.begin(), blocked.end(), [](std::uint64_t w) { return w == 0; })) {
    return DenseMaskAcc::from_dense_arc_for_tsids(tsids, seed_universe_dense);
  }
  Words seed = *seed_universe_dense;
  for (std::size_t w = 0; w < seed.size() && w < blocked.size(); ++w) seed[w] &= ~blocked[w];
  return DenseMaskAcc::from_dense_arc_for_tsids(tsids, std::make_shared<const Words>(std::move(seed)));
}

}  // namespace quenlor::runtime::static_mask

namespace quenlor::runtime::static_mask {

std::span<const std::uint64_t> PackedDwaDenseWeightMaskCache::row(std::uint32_t token_set_id) const {
  if (token_set_id >= row_by_token_set.size()) return {};
  const std::uint32_t r = row_by_token_set[token_set_id];
  const std::uint64_t start = std::uint64_t{r} * words_per_row;
  if (r == kNoRow || start + words_per_row > rows->size()) return {};
  return std::span<const std::uint64_t>(*rows).subspan(start, words_per_row);
}

}  // namespace quenlor::runtime::static_mask
