// What the static mask roads read of a constraint: its parser DWA (owned or
// packed run-time form), the start-state final override, top-accept
// weights, the TSIDs of tokenizer states, the seed universe with the
// internal tokens each disallowed (exclusion state, terminal) pair blocks,
// and the dense rows of shared token sets. Built once, read-only after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/glr/gss/disallow_alternatives.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/parser_backend/template_parser.h"
#include "runtime/static_mask/dense_mask_acc.h"
#include "runtime/static_mask/tables/direct_regular_acceptance.h"
#include "runtime/static_mask/tables/fast_dwa_rows.h"
#include "runtime/static_mask/tables/indexed_dag_tables.h"
#include "runtime/static_mask/packed/packed_weight_tables.h"

namespace quenlor::runtime::static_mask {

// Labels of the run-time parser DWA.
inline constexpr std::int32_t kDefaultLabel = 0x7FFFFFFE;
inline constexpr std::int32_t kNoDomainLabel = 0x7FFFFFFF;

struct ParserDwaStep {
  std::uint32_t target;
  RuntimeWeightRef weight;
};

// Blocked tokens of (lexer state, terminal) pairs the precomputed table
// lacks, found by scanning at run time; shared by every state of one
// constraint and capped, the first stored vector of a pair winning.
struct SeedTerminalFallbackCache {
  static constexpr std::size_t kMaxEntries = 512;
  fork_safe::Mutex mutex;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, SharedWords> entries;
};

// Dense internal-token rows of the packed parser DWA's wide transition
// sets, by token-set id. Empty: no rows and W = 0.
struct PackedDwaDenseWeightMaskCache {
  static constexpr std::uint32_t kNoRow = 0xFFFFFFFF;
  std::uint64_t words_per_row = 0;
  // One entry per token set of the DWA: its row, or kNoRow.
  std::vector<std::uint32_t> row_by_token_set;
  std::vector<std::uint32_t> token_set_ids;  // one per row (ascending when built here)
  SharedWords rows = std::make_shared<const Words>();

  // The cache over `words` (row r at words r * words_per_row ...), row r
  // holding token set token_set_ids[r], for a DWA of `token_set_count` sets.
  // Fails when the slab does not hold exactly one row per id, an id is out
  // of bounds or repeated, or the rows outgrow u32 row numbers.
  static Expected<PackedDwaDenseWeightMaskCache, std::string> from_flat(std::size_t token_set_count,
                                                                        std::uint64_t words_per_row,
                                                                        std::vector<std::uint32_t> token_set_ids,
                                                                        std::vector<std::uint64_t> words);

  // The set's words; empty when it has no row.
  std::span<const std::uint64_t> row(std::uint32_t token_set_id) const;
};

// Scans the internal tokens a (lexer state, terminal) pair blocks, ORing
// them into `blocked`; the constraint's state supplies it (the tables know
// no vocabulary).
using BlockedTokenScan = std::function<void(std::uint32_t lexer_state, std::uint32_t terminal, Words& blocked)>;

struct StaticMaskTables {
  // The packed form is read when present, else the owned one.
  std::shared_ptr<const weighted_automata::DWA> parser_dwa;
  std::shared_ptr<const weighted_automata::PackedRuntimeDwa> packed_parser_dwa;
  // The "DWP6" bytes a load read the packed form from (a view into the
  // artifact it keeps alive). The compile that wrote them held no packed
  // form, so a save writes them again rather than the packed form's fast
  // wire: a loaded constraint saves, and links into, the compile's bytes.
  struct PackedDwaSource {
    artifact_bytes::BackingRef backing;
    std::span<const std::uint8_t> bytes;
  };
  std::optional<PackedDwaSource> packed_parser_dwa_source;
  // Fast rows of the owned DWA, read instead of its maps when present and
  // no packed form is.
  std::optional<FastDwaTransitions> dwa_fast_transitions;
  // The owned DWA's transitions and finals as dense masks, for the
  // indexed-DAG road; null unless that road is switched on (never with the
  // packed form).
  std::shared_ptr<const IndexedDagDenseTables> indexed_dag_dense;
  // Replaces the start state's final weight; an empty weight removes it.
  std::optional<weight::Weight> parser_start_final_override;
  // Stack value -> the label its domain class reads (kNoDomainLabel: none).
  std::vector<std::int32_t> parser_state_domain_labels;
  // By label; kDefaultLabel answers values without an entry of their own.
  absl::btree_map<std::int32_t, weight::Weight> parser_top_accept;
  absl::btree_map<std::int32_t, std::vector<weight::Weight>> parser_top_accept_parts;
  // A direct-regular grammar's single-terminal completions: terminal -> the
  // (TSID, token) pairs whose token ends exactly where the terminal does. A
  // stack top reads the weight of every terminal its state can shift.
  absl::btree_map<std::uint32_t, weight::Weight> direct_regular_l1_complete_by_terminal;
  // Without a template parser, per parser state the terminals it can shift
  // (the table's advance rows, else the automaton's closures), for the
  // completions above; filled by the rebuild, empty with a template parser.
  std::vector<base::BitSet> direct_regular_shift_rows;
  // Without a template parser, the acceptance of the wide frontiers and of
  // the parser states completing the most terminals, with their dense rows
  // (direct_regular_acceptance.h); filled by the rebuild.
  std::vector<DirectRegularWideFrontierAcceptance> direct_regular_wide_frontier_acceptance;
  DirectRegularWideFrontierLookup direct_regular_wide_frontier_lookup;
  std::vector<DirectRegularParserStateAcceptance> direct_regular_parser_state_acceptance;
  // Terminal -> the (tokenizer state, token) pairs that can match it; exact
  // keys only.
  absl::btree_map<std::uint32_t, weight::Weight> possible_matches;
  // When present, the authority for the values of the four maps above
  // (which keep their keys): every lookup below reads the pool through it.
  std::shared_ptr<const PackedNonDwaWeights> packed_non_dwa_weights;

  // The projections of a virtual runtime tokenizer's residual runtimes onto
  // the compile tokenizer, whose states key the TSID relation and the
  // exclusion states; null when the compile tokenizer is the one that runs.
  std::shared_ptr<const std::vector<lexer::VirtualResidualMaskProjection>> residual_projections;
  // The same for a tokenizer whose runtimes are one repeat family.
  std::shared_ptr<const lexer::VirtualRepeatMaskProjections> repeat_projections;

  // Tokenizer state -> TSIDs: the offsets slice when valid, else the
  // single map.
  std::vector<std::uint32_t> state_to_internal_tsid;
  std::vector<std::uint32_t> state_internal_tsid_offsets;
  std::vector<std::uint32_t> state_internal_tsids;

  // The internal tokens a seed may allow at all; its length is the length
  // of every blocked-token vector.
  SharedWords seed_universe_dense = std::make_shared<const Words>();
  // (static exclusion state, terminal) -> the internal tokens the pair blocks.
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, SharedWords> seed_terminal_dense;
  // Lexer state -> static exclusion state (0xFFFFFFFF: none).
  std::vector<std::uint32_t> static_exclusion_state;
  // Set: a pair missing from the table blocks nothing. Otherwise missing
  // pairs are scanned by the caller's scan and remembered in the fallback
  // cache (without a scan they block nothing).
  bool possible_matches_complete = true;
  std::shared_ptr<SeedTerminalFallbackCache> seed_terminal_dense_fallback =
      std::make_shared<SeedTerminalFallbackCache>();
  // Sources of the seed tables: each terminal's possible-match weight
  // (TSID -> tokens that can start it there) and, per TSID, its lexer
  // states; a TSID beyond the list keys the seed table itself.
  absl::btree_map<std::uint32_t, weight::Weight> possible_match_weights;
  std::vector<std::vector<std::uint32_t>> internal_tsid_to_states;

  // Per-weight token-set caches (keyed by the shared set's address): dense
  // internal words of final and wide transition sets; the final sets small
  // enough to expand directly; and the expanded caller's rows (full or as
  // nonzero words) of the other final sets.
  DenseRowMap weight_token_dense_masks;
  // Final sets the single-path road writes straight into the caller's mask:
  // small ones token by token, and those with a precomputed caller's row
  // (full, or its nonzero words) whole, when every internal token of the
  // set is still allowed (tested on its dense row above).
  absl::flat_hash_set<const weight::TokenSet*> direct_sparse_weight_token_sets;
  absl::flat_hash_map<const weight::TokenSet*, std::vector<std::uint32_t>> weight_token_buf_masks;
  absl::flat_hash_map<const weight::TokenSet*, SparseMaskRow> weight_token_sparse_buf_masks;
  std::size_t internal_token_dense_words = 0;
  PackedDwaDenseWeightMaskCache packed_dwa_token_dense_masks;

  // The dense rows the walks read: the packed DWA's only when it is the
  // DWA read.
  DenseRows dense_rows() const {
    return {weight_token_dense_masks, packed_parser_dwa ? &packed_dwa_token_dense_masks : nullptr,
            packed_non_dwa_weights ? packed_non_dwa_weights->final_masks.get() : nullptr};
  }

  std::size_t dwa_state_count() const;
  std::uint32_t start_state() const;
  // The owned DWA is read and its start state has no edge (a stack's
  // acceptance is then its top state's alone). False for the packed form.
  bool start_state_has_no_edges() const;
  // The edge on the value, else on its domain label, else the default edge.
  std::optional<ParserDwaStep> transition(std::uint32_t state, std::uint32_t value) const;
  // With the start-state override applied.
  std::optional<RuntimeWeightRef> final_weight(std::uint32_t state) const;
  // The value's entry, else the default label's, in the owned maps.
  const weight::Weight* top_accept(std::uint32_t value) const;
  std::span<const weight::Weight> top_accept_parts(std::uint32_t value) const;
  // The same through the packed form when there is one (pool ids past the
  // pool are skipped).
  std::optional<RuntimeWeightRef> top_accept_ref(std::uint32_t value) const;
  absl::InlinedVector<RuntimeWeightRef, 4> top_accept_part_refs(std::uint32_t value) const;
  // The terminal's own entry only (no default label).
  std::optional<RuntimeWeightRef> possible_match_ref(std::uint32_t terminal) const;
  // A runtime tokenizer state as the tables key it: its projection.
  std::uint32_t table_state(std::uint32_t state) const;
  std::vector<std::uint32_t> tsids_for_tokenizer_state(std::uint32_t state) const;
  // The same as a view of the tables' lists: all a walk's seed reads of its
  // tokenizer state (seed_acc), so two states with equal lists seed alike.
  std::span<const std::uint32_t> seed_tsids(std::uint32_t state) const;

  // `out` := the universe's length in words, holding every token a pair of
  // the record blocks. A lexer state without an exclusion state is a broken
  // invariant; a pair without a row blocks nothing.
  void fill_blocked_seed_dense(const glr::TerminalsDisallowed& record, Words& out,
                               const BlockedTokenScan& scan = {}) const;
  // The tokens a stack guarded by `guards` may still take at the tokenizer
  // state, one entry per TSID: the stack lives while one record lets it, so
  // a token is blocked only when every record blocks it.
  std::optional<DenseMaskAcc> seed_acc(const glr::DisallowAlternatives& guards, std::uint32_t tokenizer_state,
                                       const BlockedTokenScan& scan = {}) const;
};

// Calls `visit` with the completion weight of every terminal that the top
// state `value` can shift (the parser's per-state rows, else the rebuild's
// shift rows), in ascending terminal order; answers whether it called it.
// With a composed parser or for a state past the rows, none.
// `visit` takes a `RuntimeWeightRef`; with the packed form the weights are
// its pooled ones.
template <typename Visit>
bool for_each_direct_regular_l1_acceptance(const StaticMaskTables& tables, const parser_backend::TemplateParser* parser,
                                           std::uint32_t value, Visit&& visit) {
  const auto& completions = tables.direct_regular_l1_complete_by_terminal;
  if (completions.empty()) return false;
  const base::BitSet* rows_entry = nullptr;
  if (parser != nullptr) {
    if (parser->composition || value >= parser->possible.size()) return false;
    rows_entry = &parser->possible[value];
  } else {
    if (value >= tables.direct_regular_shift_rows.size()) return false;
    rows_entry = &tables.direct_regular_shift_rows[value];
  }
  const base::BitSet& shifts = *rows_entry;
  bool visited = false;
  if (const PackedNonDwaWeights* packed = tables.packed_non_dwa_weights.get()) {
    for (const auto& [terminal, id] : packed->direct_regular_l1_complete_by_terminal) {
      if (terminal >= shifts.len() || !shifts.contains(terminal)) continue;
      visited = true;
      if (const std::optional<RuntimeWeightRef> w = packed->resolve(id)) visit(*w);
    }
    return visited;
  }
  for (const auto& [terminal, weight] : completions) {
    if (terminal >= shifts.len() || !shifts.contains(terminal)) continue;
    visited = true;
    visit(RuntimeWeightRef::owned(weight));
  }
  return visited;
}

// The acceptance weights a stack whose top value is `value` reads, in the
// walks' order: its top-accept weight, its parts, then the direct-regular
// completions. `visit(const RuntimeWeightRef&)` answers false to stop;
// answers false when it stopped.
template <typename Visit>
bool for_each_top_acceptance(const StaticMaskTables& tables, const parser_backend::TemplateParser* parser,
                             std::uint32_t value, Visit&& visit) {
  if (tables.packed_non_dwa_weights) {
    if (const auto accept = tables.top_accept_ref(value); accept && !visit(*accept)) return false;
    for (const RuntimeWeightRef& part : tables.top_accept_part_refs(value)) {
      if (!visit(part)) return false;
    }
  } else {
    if (const weight::Weight* accept = tables.top_accept(value);
        accept && !visit(RuntimeWeightRef::owned(*accept))) {
      return false;
    }
    for (const weight::Weight& part : tables.top_accept_parts(value)) {
      if (!visit(RuntimeWeightRef::owned(part))) return false;
    }
  }
  bool more = true;
  for_each_direct_regular_l1_acceptance(tables, parser, value, [&](const RuntimeWeightRef& w) {
    if (more) more = visit(w);
  });
  return more;
}

}  // namespace quenlor::runtime::static_mask
