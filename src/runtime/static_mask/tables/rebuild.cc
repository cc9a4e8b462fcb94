#include "runtime/static_mask/tables/rebuild.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <variant>

#include <absl/container/inlined_vector.h>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/parser_backend/template_forms.h"
#include "runtime/constraint/direct_regular/direct_regular_runtime.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/position/mask_cache_data.h"
#include "runtime/static_mask/tables/indexed_dag_tables.h"
#include "runtime/static_mask/tables/live_states.h"
#include "runtime/static_mask/packed/packed_dense_masks.h"
#include "runtime/static_mask/packed/packed_final_masks.h"
#include "runtime/static_mask/tables/scoped_ignore_tokens.h"
#include "runtime/static_mask/tables/scoped_seed_tables.h"
#include "runtime/static_mask/tables/weight_token_masks.h"
#include "runtime/switches.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime::static_mask {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTableMutationForbidden =
    "LR CONSTRAINT TABLE MUTATION IS FORBIDDEN: this parser has no retained LR table";

// Reads the clock only when profiling: unprofiled rebuilds take no time.
class StepTimer {
 public:
  explicit StepTimer(bool on) : on_(on) {
    if (on_) start_ = Clock::now();
  }
  double ms() const { return on_ ? std::chrono::duration<double, std::milli>(Clock::now() - start_).count() : 0.0; }

 private:
  bool on_;
  Clock::time_point start_;
};

bool one_thread() { return fork_safe::max_concurrency() <= 1; }

template <typename A, typename B>
void fork_join(A&& a, B&& b) {
  if (one_thread()) {
    a();
    b();
  } else {
    fork_safe::parallel_invoke(a, b);
  }
}

bool flat_current(const TokenMaskCaches& caches, std::size_t n) {
  const auto& offsets = caches.internal_token_buf_offsets;
  return offsets.size() == n + 1 && offsets.back() == caches.internal_token_buf_flat.size();
}

// The stored derived caches fit the constraint's token layout.
bool token_mask_caches_current(const Constraint& c, std::size_t n, std::uint64_t width) {
  const TokenMaskCaches& caches = c.static_tables.token_mask_caches;
  return caches.internal_token_buf_offsets.size() == n + 1 &&
         (flat_current(caches, n) || c.static_tables.internal_token_buf_masks.size() == n) &&
         caches.word_group_sparse_masks.size() == (n + 63) / 64 && caches.all_tokens_buf_mask.size() == width;
}

// TSIDs per tokenizer state as one offsets/list relation in the record's
// fields, unless the stored relation (or the single map alone) already
// serves `states` states.
void rebuild_state_relation(Constraint& c, const std::vector<std::vector<std::uint32_t>>& tsid_states,
                            std::size_t states) {
  const auto& primary = c.static_tables.state_to_internal_tsid;
  const auto& offsets = c.static_tables.state_internal_tsid_offsets;
  // A runtime product's states may stand for several TSIDs: the single map
  // alone never serves it.
  const bool single_map = !c.static_tables.runtime_source_state_offset && primary.size() >= states &&
                          std::all_of(primary.begin(), primary.begin() + static_cast<std::ptrdiff_t>(states),
                                      [](std::uint32_t v) { return v != 0xFFFFFFFF; });
  const bool placeholder = offsets.size() == 1 && offsets[0] == 0xFFFFFFFF && c.static_tables.state_internal_tsids.empty() &&
                           primary.size() == states;
  const bool current = offsets.size() == states + 1 && offsets.back() == c.static_tables.state_internal_tsids.size();
  if (single_map || placeholder || current) return;
  std::vector<absl::InlinedVector<std::uint32_t, 2>> lists(states);
  for (std::size_t tsid = 0; tsid < tsid_states.size(); ++tsid) {
    for (const std::uint32_t s : tsid_states[tsid]) {
      if (s < states) lists[s].push_back(static_cast<std::uint32_t>(tsid));
    }
  }
  for (std::size_t s = 0; s < states && s < primary.size(); ++s) {
    if (primary[s] != 0xFFFFFFFF && std::find(lists[s].begin(), lists[s].end(), primary[s]) == lists[s].end()) {
      lists[s].push_back(primary[s]);
    }
  }
  std::vector<std::uint32_t> new_offsets{0};
  std::vector<std::uint32_t> tsids;
  for (auto& list : lists) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    tsids.insert(tsids.end(), list.begin(), list.end());
    new_offsets.push_back(static_cast<std::uint32_t>(tsids.size()));
  }
  c.static_tables.state_internal_tsid_offsets = std::move(new_offsets);
  c.static_tables.state_internal_tsids = std::move(tsids);
}

// The record's TSID relation is the one the walks read too, so the state's
// TSID query and the tables never disagree. A record assembled without a
// relation takes the tables'; with none on either side and no TSID classes
// to derive one from, every tokenizer state is its own TSID, as the query
// answers.
void sync_state_relation(Constraint& c, StaticMaskTables& t, std::size_t states) {
  const bool record_has_none =
      c.static_tables.state_to_internal_tsid.empty() && c.static_tables.state_internal_tsid_offsets.empty() && c.static_tables.state_internal_tsids.empty();
  if (record_has_none) {
    c.static_tables.state_to_internal_tsid = t.state_to_internal_tsid;
    c.static_tables.state_internal_tsid_offsets = t.state_internal_tsid_offsets;
    c.static_tables.state_internal_tsids = t.state_internal_tsids;
  }
  if (c.static_tables.state_to_internal_tsid.empty() && c.static_tables.state_internal_tsid_offsets.empty() && t.internal_tsid_to_states.empty()) {
    c.static_tables.state_internal_tsids.clear();
    t.state_to_internal_tsid.resize(states);
    std::iota(t.state_to_internal_tsid.begin(), t.state_to_internal_tsid.end(), 0u);
    t.state_internal_tsid_offsets.clear();
    t.state_internal_tsids.clear();
    return;
  }
  rebuild_state_relation(c, t.internal_tsid_to_states, states);
  t.state_to_internal_tsid = c.static_tables.state_to_internal_tsid;
  t.state_internal_tsid_offsets = c.static_tables.state_internal_tsid_offsets;
  t.state_internal_tsids = c.static_tables.state_internal_tsids;
}

}  // namespace

void rebuild_runtime_product_index(Constraint& c) {
  c.static_tables.runtime_product_state_by_source_subset.clear();
  if (!c.static_tables.runtime_source_state_offset) return;
  const std::size_t products = *c.static_tables.runtime_source_state_offset;
  const std::vector<std::uint32_t>& offsets = c.static_tables.runtime_product_source_offsets;
  const std::vector<std::uint32_t>& sources = c.static_tables.runtime_product_source_states;
  if (offsets.size() != products + 1 || c.static_tables.runtime_product_exact_source_states.size() != products) {
    c.static_tables.runtime_source_state_offset.reset();
    c.static_tables.runtime_product_source_offsets.clear();
    c.static_tables.runtime_product_source_states.clear();
    c.static_tables.runtime_product_exact_source_states.clear();
    return;
  }
  for (std::size_t p = 0; p < products; ++p) {
    const std::uint32_t lo = offsets[p];
    const std::uint32_t hi = offsets[p + 1];
    if (lo > hi || hi > sources.size()) {
      c.static_tables.runtime_product_state_by_source_subset.clear();
      c.static_tables.runtime_source_state_offset.reset();
      return;
    }
    c.static_tables.runtime_product_state_by_source_subset.insert_or_assign(
        std::vector<std::uint32_t>(sources.begin() + lo, sources.begin() + hi), static_cast<std::uint32_t>(p));
  }
}

namespace {

struct ParserCaches {
  DenseRowMap dense;
  std::size_t dense_words = 0;
  std::optional<FastDwaTransitions> fast;
  absl::flat_hash_set<TokenSetKey> direct;
  absl::flat_hash_map<TokenSetKey, std::vector<std::uint32_t>> buf;
  absl::flat_hash_map<TokenSetKey, SparseMaskRow> sparse;
};

ParserCaches take_prebuilt(StaticMaskTables& t) {
  ParserCaches out;
  out.dense = std::move(t.weight_token_dense_masks);
  out.dense_words = t.internal_token_dense_words;
  out.fast = std::move(t.dwa_fast_transitions);
  out.direct = std::move(t.direct_sparse_weight_token_sets);
  out.buf = std::move(t.weight_token_buf_masks);
  out.sparse = std::move(t.weight_token_sparse_buf_masks);
  return out;
}

}  // namespace

std::size_t fast_tokenizer_transitions_state_count(const FastTokenizerTransitions& table) {
  using F = FastTokenizerTransitions;
  return std::visit(
      [](const auto& form) -> std::size_t {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, F::Dense>) return form.rows.size();
        if constexpr (std::is_same_v<T, F::Flat> || std::is_same_v<T, F::Flat16> || std::is_same_v<T, F::Flat32>) {
          return form.transitions.size() / 256;
        }
        if constexpr (std::is_same_v<T, F::Fallback>) return form.num_states;
        if constexpr (std::is_same_v<T, F::Hybrid>) return form.state_to_dense_row.size();
      },
      table.form);
}

namespace {

// Step 0: the epsilon flag and the LR table's advance rows. Without a
// template parser a direct-regular grammar reads its shifts off the table's
// rows or the automaton, and a compact table steps through the terminal
// support.
void prepare_parser_rows(Constraint& c, StaticMaskTables& t) {
  c.tokenizer_has_epsilon_transitions = c.tokenizer->has_epsilon_transitions();
  if (!c.template_parser) {
    if (!c.table.table) fail_internal_invariant(kTableMutationForbidden);
    c.table.table->rebuild_unconditional_advance_rows();
  }
  install_direct_regular_terminal_support(c);
  t.direct_regular_shift_rows.clear();
  if (!c.template_parser && c.direct_regular_automaton && !t.direct_regular_l1_complete_by_terminal.empty()) {
    const glr::GLRTable& lr = *c.table.table;
    t.direct_regular_shift_rows = lr.advance.size() == lr.num_states
                                      ? lr.advance
                                      : direct_regular_shift_rows(*c.direct_regular_automaton, lr.num_terminals);
  }
}

// The rebuild's working state after step 0: the pair, the parts built on
// the way (installed together once every step has seen the old ones) and
// the step times the closing profile lines print.
struct CacheRebuild {
  Constraint& c;
  StaticMaskTables& t;
  const StaticRebuildOptions& options;
  const StaticRebuildSettings& settings;
  const bool profile = settings.profile;
  const StepTimer total{profile};
  // Where the rebuild's step lines go, and the packed caches' own.
  const diag::Sink lines = diag::Sink::when(profile);
  const diag::Sink packed_lines = diag::Sink::when(settings.packed_profile);

  std::vector<std::shared_ptr<const template_advance::FastCommitTemplateDfas>> fast_templates;
  std::size_t n = 0;
  std::uint64_t width = 0;
  bool prebuilt = false;
  ParserCaches parser;
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> fallback_sets;
  std::vector<SparseMaskRow> nested;
  FastTokenizerTransitions tokenizer_fast;
  TokenMaskRebuildTimings derived;
  DirectRegularAcceptanceTimes acceptance;

  double terminal_live_ms = 0, guarded_shift_ms = 0;
  double buf_masks_ms = 0, tokenizer_fast_ms = 0, dense_ms = 0, dwa_fast_ms = 0, prebuilt_sparse_ms = 0;
  double primary_ms = 0, weight_buf_ms = 0, seed_ms = 0, closures_ms = 0, prime_ms = 0;

  void live_states_and_scoped_ignore() {
    {
      const StepTimer timer(profile);
      ensure_terminal_live_states(*c.tokenizer, c.static_tables.terminal_live_states);
      terminal_live_ms = timer.ms();
    }
    // Scoped ignore tokens of a composed constraint (emptied otherwise).
    const StepTimer timer(profile);
    compute_scoped_ignore_runtime_tokens(c, settings);
    if (profile) {
      std::size_t tokens = 0, fusions = 0;
      for (const auto& entry : c.static_tables.scoped_ignore_only_tokens) tokens += entry.second.size();
      for (const auto& entry : c.static_tables.scoped_ignore_prefix_fusions) fusions += entry.second.size();
      lines.line("[quenlor/profile][scoped_ignore_only_tokens] terminals=%zu tokens=%zu fusions=%zu ms=%.3f",
                 c.static_tables.scoped_ignore_only_tokens.size(), tokens, fusions, timer.ms());
    }
  }

  // Parser indexes: the guarded-shift index, the TSID relation, the fast
  // template forms (held until the end, the steps between see the old ones).
  void parser_indexes() {
    const StepTimer guarded_total(profile);
    double guarded_index_ms = 0, state_relation_ms = 0, fast_template_ms = 0;
    std::size_t guarded_cells = 0;
    if (!c.template_parser) {
      const StepTimer timer(profile);
      glr::GLRTable& lr = *c.table.table;
      if (lr.guarded_shift_index.size() != lr.num_states) {
        if (lr.num_rules == 0) {
          lr.guarded_shift_index.assign(lr.num_states, {});
        } else {
          lr.rebuild_guarded_shift_index();
        }
      }
      for (const auto& cells : lr.guarded_shift_index) guarded_cells += cells.size();
      guarded_index_ms = timer.ms();
    }
    {
      const StepTimer timer(profile);
      // With residual or repeat projections the relation is keyed by the
      // mask tokenizer's states, which the projections reach.
      const lexer::Tokenizer* mask = c.dynamic_tables.dynamic_mask_vocab.mask_tokenizer().get();
      const bool projected = (!c.tokenizer->virtual_residuals().empty() ||
                              c.dynamic_tables.dynamic_mask_vocab.virtual_repeat_projections()) &&
                             mask != nullptr;
      sync_state_relation(c, t, projected ? mask->num_states() : c.tokenizer->num_states());
      rebuild_runtime_product_index(c);
      state_relation_ms = timer.ms();
    }
    {
      const StepTimer timer(profile);
      fast_templates = options.loaded_fast_template_dfas
                           ? *options.loaded_fast_template_dfas
                           : template_advance::compute_fast_template_dfas(c.template_dfas_by_terminal,
                                                                          c.fast_template_dfas_by_terminal);
      fast_template_ms = timer.ms();
    }
    guarded_shift_ms = guarded_total.ms();
    if (profile) {
      lines.line("[quenlor/profile][runtime_finalize_guarded_split] guarded_index_ms=%.3f state_relation_ms=%.3f "
                 "fast_template_ms=%.3f guarded_cells=%zu",
                 guarded_index_ms, state_relation_ms, fast_template_ms, guarded_cells);
    }
  }

  // The tokenizer's fast table and, unless prebuilt, the DWA's fast
  // transitions.
  void fast_tables() {
    fork_join(
        [&] {
          const StepTimer timer(profile);
          if (fast_tokenizer_transitions_state_count(c.tokenizer_fast_transitions) == c.tokenizer->num_states()) {
            tokenizer_fast = std::move(c.tokenizer_fast_transitions);
          } else {
            tokenizer_fast = Constraint::compute_tokenizer_fast_transitions(*c.tokenizer);
          }
          tokenizer_fast_ms = timer.ms();
        },
        [&] {
          if (prebuilt) return;
          const StepTimer timer(profile);
          // A packed DWA answers its own transitions.
          if (!t.packed_parser_dwa && t.parser_dwa) parser.fast = build_fast_dwa_transitions(*t.parser_dwa, settings.shared_fast_dwa_rows);
          dwa_fast_ms = timer.ms();
        });
  }

  // The tokens' buffer masks and, unless prebuilt, the split of the final
  // weight sets into direct sparse ones and dense rows.
  void token_masks() {
    {
      const StepTimer timer(profile);
      if (c.static_tables.internal_token_buf_masks.size() == n) {
        nested = std::move(c.static_tables.internal_token_buf_masks);
      } else if (!flat_current(c.static_tables.token_mask_caches, n)) {
        nested = compute_buf_masks(internal_token_groups(c), original_token_map_entries(c),
                                   settings.token_masks.grouped);
      }
      // An id past the body's largest token (the placeholder token of a
      // composition's bound slot) has no word in any mask.
      for (SparseMaskRow& row : nested) {
        std::erase_if(row, [&](const SparseMaskEntry& e) { return e.word >= width; });
      }
      buf_masks_ms = timer.ms();
    }
    if (prebuilt) return;
    WeightTokenSetInventory inventory = weight_token_set_inventory(t);
    {
      const StepTimer timer(profile);
      DirectSparseClassification direct = classify_direct_sparse_final_sets(
          c.static_tables.token_mask_caches, nested, inventory.final_sets, settings.direct_sparse_weight_buf_cache);
      fallback_sets = std::move(direct.fallback);
      parser.direct = std::move(direct.direct);
      prebuilt_sparse_ms = timer.ms();
    }
    const StepTimer timer(profile);
    parser.dense_words = (n + 63) / 64;
    parser.dense = dense_token_masks_excluding_direct_final(inventory, parser.direct, parser.dense_words);
    dense_ms = timer.ms();
  }

  // Primary token-mask parts.
  void primary_parts() {
    n = internal_token_count(c);
    const std::optional<std::uint32_t> largest = body_max_original_token_id(c);
    width = largest ? std::uint64_t{*largest} / 32 + 1 : 0;
    c.static_tables.token_mask_caches.width = width;
    prebuilt = c.parser_runtime_caches_prebuilt;
    if (prebuilt) parser = take_prebuilt(t);
    const StepTimer primary(profile);
    fork_join([&] { fast_tables(); }, [&] { token_masks(); });
    c.static_tables.internal_token_buf_masks = std::move(nested);
    primary_ms = primary.ms();
  }

  // The derived token-mask caches, the packed-DWA dense rows, the weight
  // buffer caches and the packed non-DWA final masks; then the parser
  // caches become this pair's, so that a later rebuild reuses them.
  void install_mask_caches() {
    if (!token_mask_caches_current(c, n, width) && !settings.skip_token_mask_rebuild) {
      derived = rebuild_token_mask_derived_caches(c.static_tables.token_mask_caches,
                                                  c.static_tables.internal_token_buf_masks, width,
                                                  t.packed_parser_dwa != nullptr, profile, settings.token_masks);
    }
    t.internal_token_dense_words = parser.dense_words;
    t.weight_token_dense_masks = std::move(parser.dense);

    if (!options.packed_dense_masks_loaded) {
      t.packed_dwa_token_dense_masks =
          t.packed_parser_dwa && t.internal_token_dense_words != 0
              ? compute_packed_dwa_dense_token_masks(*t.packed_parser_dwa, t.internal_token_dense_words,
                                                     packed_lines)
              : PackedDwaDenseWeightMaskCache{};
    }

    if (prebuilt) {
      t.weight_token_buf_masks = std::move(parser.buf);
      t.weight_token_sparse_buf_masks = std::move(parser.sparse);
    } else {
      const StepTimer timer(profile);
      WeightTokenBufMasks masks =
          weight_token_buf_masks(c.static_tables.token_mask_caches, fallback_sets, t.weight_token_dense_masks);
      t.weight_token_buf_masks = std::move(masks.rows);
      t.weight_token_sparse_buf_masks = std::move(masks.sparse);
      weight_buf_ms = timer.ms();
    }
    t.direct_sparse_weight_token_sets = std::move(parser.direct);

    // Final masks of the packed non-DWA weights (a loaded or compacted pair).
    rebuild_packed_final_mask_cache(c, t, settings.direct_sparse_weight_buf_cache, packed_lines);

    t.dwa_fast_transitions = std::move(parser.fast);
    c.parser_runtime_caches_prebuilt = true;
    c.fast_template_dfas_by_terminal = std::move(fast_templates);
    c.tokenizer_fast_transitions = std::move(tokenizer_fast);
  }

  // The tables over the dense rows: indexed-DAG, seed and direct-regular
  // acceptance tables.
  void dense_row_tables() {
    // Indexed-DAG dense tables, only for the owned DWA and under their
    // switch; otherwise emptied, so a rebuild drops those of an earlier one.
    t.indexed_dag_dense.reset();
    if (!t.packed_parser_dwa && t.parser_dwa && settings.indexed_dag) {
      const StepTimer timer(profile);
      std::size_t transitions = 0;
      t.indexed_dag_dense = compute_indexed_dag_dense_tables(t, &transitions);
      if (profile) {
        lines.line("[quenlor/profile][indexed_dag_dense_transitions] ms=%.3f states=%zu transitions=%zu "
                   "internal_tsids=%zu",
                   timer.ms(), t.parser_dwa->states.size(), transitions, internal_tsid_count(t));
      }
    }

    if (t.seed_universe_dense->size() != t.internal_token_dense_words) {
      const StepTimer timer(profile);
      build_seed_terminal_dense_masks(t, n, t.internal_token_dense_words);
      seed_ms = timer.ms();
    }

    install_direct_regular_acceptance(c, t, profile ? &acceptance : nullptr);
    if (profile) {
      std::size_t widest = 0;
      for (const auto& e : t.direct_regular_wide_frontier_acceptance) widest = std::max(widest, e.state_count);
      lines.line("[quenlor/profile][wide_frontier_acceptance] summaries=%zu max_states=%zu ms=%.3f",
                 t.direct_regular_wide_frontier_acceptance.size(), widest, acceptance.lists_ms);
    }
  }

  // Tokenizer warm-up (the closures the first commit would build) and the
  // caller's priming commits.
  void warm_up() {
    if (c.tokenizer->packed_runtime_metadata() == nullptr) {
      const StepTimer timer(profile);
      const auto closures = c.tokenizer->all_singleton_epsilon_closures();
      const auto initial = closures->get(0);
      if (initial && initial->size() >= 65) (void)c.tokenizer->initial_byte_frontiers();
      closures_ms = timer.ms();
    }
    if ((!t.packed_parser_dwa || c.template_parser) && options.prime_initial_commits) {
      const StepTimer timer(profile);
      options.prime_initial_commits(c, t);
      prime_ms = timer.ms();
    }
  }

  void print_profile() const {
    if (!profile) return;
    lines.line("[quenlor/profile][runtime_finalize_derived] pair_ms=%.3f quad_ms=%.3f super_ms=%.3f mega_ms=%.3f "
               "giga_ms=%.3f all_tokens_ms=%.3f heavy_ms=%.3f flat_ms=%.3f costs_ms=%.3f direct_wide_dense_ms=%.3f "
               "direct_parser_dense_ms=%.3f prebuilt_weight_sparse_ms=%.3f weight_buf_ms=%.3f weight_sparse_ms=%.3f "
               "final_weight_sets=%zu final_weight_sparse_sets=%zu direct_sparse_weight_sets=%zu",
               derived.pair_ms, derived.quad_ms, derived.super_ms, derived.mega_ms, derived.giga_ms,
               derived.all_tokens_ms, derived.heavy_ms, derived.flat_ms, derived.costs_ms, acceptance.wide_dense_ms,
               acceptance.parser_dense_ms, prebuilt_sparse_ms, weight_buf_ms, 0.0, t.weight_token_buf_masks.size(),
               t.weight_token_sparse_buf_masks.size(), t.direct_sparse_weight_token_sets.size());
    lines.line("[quenlor/profile][runtime_finalize] terminal_live_ms=%.3f guarded_shift_ms=%.3f "
               "dynamic_mask_vocab_ms=%.3f dynamic_mask_vocab_reused=false internal_token_buf_masks_ms=%.3f "
               "tokenizer_fast_transitions_ms=%.3f dense_token_masks_ms=%.3f dwa_fast_transitions_ms=%.3f "
               "primary_ms=%.3f word_block_masks_ms=%.3f quad_word_block_masks_ms=%.3f byte_block_masks_ms=%.3f "
               "block_masks_ms=%.3f derived_masks_ms=%.3f seed_dense_ms=%.3f tokenizer_closures_ms=%.3f "
               "initial_commit_prime_ms=%.3f total_ms=%.3f",
               terminal_live_ms, guarded_shift_ms, 0.0, buf_masks_ms, tokenizer_fast_ms, dense_ms, dwa_fast_ms,
               primary_ms, derived.word_block_masks_ms, derived.quad_word_block_masks_ms,
               derived.byte_block_masks_ms, derived.block_masks_ms, derived.derived_masks_ms, seed_ms, closures_ms,
               prime_ms, total.ms());
  }
};

}  // namespace

void rebuild_static_runtime_caches(Constraint& c, StaticMaskTables& t, const StaticRebuildOptions& options) {
  prepare_parser_rows(c, t);
  const StaticRebuildSettings settings = StaticRebuildSettings::read();
  CacheRebuild rebuild{c, t, options, settings};
  rebuild.live_states_and_scoped_ignore();
  rebuild.parser_indexes();
  rebuild.primary_parts();
  rebuild.install_mask_caches();
  rebuild.dense_row_tables();
  rebuild.warm_up();
  rebuild.print_profile();
}

}  // namespace quenlor::runtime::static_mask
