// The static mask roads of a state: the parser DWA read over the state's
// parser stacks (runtime/static_mask), behind the per-generation cache, with
// the post-passes every static mask takes.
//
// The body is built in the state's scratch words (zeroed), which the mask
// entry copies into the caller's words once complete: the special-token
// passes advance parser stacks and may reach a parser resource limit, which
// must find the caller's words as they were.
#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/strings/str_join.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/direct_regular_advance.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/token_space/blocked_tokens.h"
#include "runtime/state/constraint_state.h"
#include "runtime/position/mask_bits.h"
#include "runtime/position/strict_static.h"
#include "runtime/static_mask/finalize.h"
#include "runtime/static_mask/indexed_dag_mask.h"
#include "runtime/static_mask/inner_profile.h"
#include "runtime/static_mask/queue_walk.h"
#include "runtime/static_mask/single_path.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

using mask_bits::bit_set;
using mask_bits::clear_bit;
using mask_bits::set_bit;

bool is_placeholder(const Constraint& constraint, std::uint32_t terminal) {
  return std::any_of(constraint.composition.late_grammar_slots.begin(), constraint.composition.late_grammar_slots.end(),
                     [&](const LateGrammarSlot& slot) { return slot.terminal_id == terminal; });
}

bool any_word(std::span<const std::uint64_t> words) {
  return std::any_of(words.begin(), words.end(), [](std::uint64_t w) { return w != 0; });
}

std::string id_list(const std::vector<std::uint32_t>& ids) { return "[" + absl::StrJoin(ids, ", ") + "]"; }

// The seed pairs the precomputed table lacks, scanned over the vocabulary
// under `settings` (borrowed: two references keep the callable inline).
// The scan has no work bound, so it cannot fail.
static_mask::BlockedTokenScan blocked_token_scan(const Constraint& constraint, const BlockedScanSettings& settings) {
  return [&constraint, &settings](std::uint32_t lexer_state, std::uint32_t terminal, static_mask::Words& blocked) {
    Expected<void, std::string> done = or_blocked_internal_tokens_for_exclusions(
        constraint, glr::TerminalsDisallowed::from_pairs({{lexer_state, terminal}}), blocked,
        settings.possible_match_tokens, settings.scan_settings());
    if (!done) fail_internal_invariant("unbounded blocked-token scan failed: " + done.error());
  };
}

}  // namespace

struct ConstraintState::QueueWalkMemoSlot {
  fork_safe::Mutex mutex;
  static_mask::QueueWalkMemos memos;
};

std::shared_ptr<ConstraintState::QueueWalkMemoSlot> ConstraintState::new_queue_walk_memo_slot() {
  auto slot = std::make_shared<QueueWalkMemoSlot>();
  slot->memos.unions.limit_levels(static_cast<std::size_t>(StaticHotSwitches::once().mask_union_memo_levels));
  return slot;
}

const static_mask::StaticMaskTables& ConstraintState::static_tables() const {
  QUENLOR_INVARIANT(constraint_->static_tables.static_mask_tables != nullptr,
                    "a Static constraint needs its static mask tables (runtime caches not rebuilt)");
  return *constraint_->static_tables.static_mask_tables;
}

std::optional<static_mask::DenseMaskAcc> ConstraintState::static_seed(const glr::DisallowAlternatives& guards,
                                                                      std::uint32_t tokenizer_state) const {
  if (constraint_->static_tables.static_mask_tables == nullptr) return std::nullopt;
  const BlockedScanSettings settings{StaticHotSwitches::once().possible_match_tokens};
  return constraint_->static_tables.static_mask_tables->seed_acc(guards, tokenizer_state,
                                                                 blocked_token_scan(*constraint_, settings));
}

StaticMaskSettings StaticMaskSettings::read(const StaticRungs& rungs) {
  const StaticHotSwitches& hot = StaticHotSwitches::once();
  StaticMaskSettings s;
  // A plain plan without the inner profile reads nothing here.
  if (rungs.segmented || rungs.lookahead_shadow || rungs.indexed_dag || rungs.scoped_ignore || hot.inner_profile) {
    static_cast<StaticRequestSwitches&>(s) = StaticRequestSwitches::read(
        {.segmented = rungs.segmented, .lookahead_shadow = rungs.lookahead_shadow, .indexed_dag = rungs.indexed_dag,
         .scoped_ignore = rungs.scoped_ignore},
        hot);
  }
  s.shadow_rung = rungs.lookahead_shadow;
  if (s.shadow) s.shadow_checks = glr::LookaheadFactorSettings::read();
  s.hot = &hot;
  s.single_path = !hot.inner_profile && !hot.delta_profile;
  s.indexed_dag = rungs.indexed_dag;
  s.boundary_pass = rungs.boundary_pass;
  return s;
}

void ConstraintState::fill_body_mask_static(std::span<std::uint32_t> fresh, const StaticMaskSettings& settings) const {
  if (settings.segmented && fill_body_mask_segmented_experiment(fresh, settings)) return;
  if (!try_fill_mask_from_cache(fresh)) fill_static_body_uncached(fresh, settings);
  // After the cache: the pass reads the stacks, not the cached words.
  if (settings.scoped_ignore) add_admissible_scoped_ignore_tokens(fresh, settings);
  clear_late_grammar_placeholder_mask(fresh);
  if (settings.hot->assert_equivalence) assert_dynamic_mask_equivalence(fresh);
}

void ConstraintState::fill_static_body_uncached(std::span<std::uint32_t> fresh,
                                                const StaticMaskSettings& settings) const {
  // The cached body must hold the boundary tokens and the control tokens
  // too: a later hit skips both passes.
  fill_static_rungs(fresh, settings, /*boundary=*/true);
  if (update_control_special_token_mask(fresh) || settings.boundary_pass) store_mask_cache(fresh);
}

void ConstraintState::fill_static_rungs(std::span<std::uint32_t> body, const StaticMaskSettings& s,
                                        bool boundary) const {
  // Each rung but the queue walk declines for a reason of the state, or by
  // its switch; the queue walk serves every state.
  if (s.shadow_rung && fill_mask_uncached_from_shadow(body, s)) return;  // the reduced stacks beside their sources
  if (s.single_path && try_fill_mask_single_path_direct(body, s)) {      // few, shallow single paths
  } else if (s.indexed_dag && try_fill_mask_indexed_dag(body, s)) {      // several stacks, over the DAG tables
  } else {
    fill_mask_uncached_queue(body, s);                                   // the queue walk
  }
  // An overlay without components adds its boundary tokens to the walk's
  // mask, and a boundary that cannot answer leaves no mask.
  if (boundary && s.boundary_pass && !or_two_dwa_boundary_parser_mask(body)) std::fill(body.begin(), body.end(), 0u);
}

bool ConstraintState::try_fill_mask_indexed_dag(std::span<std::uint32_t> body, const StaticMaskSettings& s) const {
  // The plan's rung found the tables built; the stacks decide.
  if (!indexed_dag_scratch_ || !static_mask::indexed_dag_mask_applies(parser_states_)) return false;
  const bool profiling = s.indexed_dag_profile;
  const auto start = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // The runtime is moved out for the computation: a second request on this
  // state at the same time finds an empty one and starts afresh.
  static_mask::IndexedDagMaskRuntime runtime;
  {
    std::lock_guard lock(indexed_dag_scratch_->mutex);
    runtime = std::move(indexed_dag_scratch_->runtime);
    indexed_dag_scratch_->runtime = {};
  }
  static_mask::IndexedDagMaskProfile profile;
  const static_mask::Words dense =
      static_mask::indexed_dag_internal(static_tables(), parser_states_, constraint_->template_parser.get(),
                                        blocked_token_scan(*constraint_, s.blocked), runtime,
                                        profiling ? &profile : nullptr);
  std::fill(body.begin(), body.end(), 0u);
  if (any_word(dense)) constraint_->static_tables.token_mask_caches.or_internal_dense_to_buf_fast(dense, body, true, nullptr);
  store_mask_cache(body, dense);
  runtime.prune_stale_sources_if_needed();
  {
    std::lock_guard lock(indexed_dag_scratch_->mutex);
    indexed_dag_scratch_->runtime = std::move(runtime);
  }
  if (profiling) {
    const auto total = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    s.indexed_dag_lines().line("%s", static_mask::indexed_dag_mask_profile_line(total, profile).c_str());
  }
  return true;
}

// Under QUENLOR_PROFILE_MASK_INNER (which keeps the single-path road out)
// the queue walk is timed from here and prints its line.

bool ConstraintState::try_fill_mask_single_path_direct(std::span<std::uint32_t> body,
                                                       const StaticMaskSettings& s) const {
  static_mask::SinglePathOptions options;
  options.stacks_fallback = s.hot->single_path_stacks_fallback;
  options.is_accepting = [this] { return is_accepting(); };
  options.scan = blocked_token_scan(*constraint_, s.blocked);
  options.direct_mask = body;
  options.caches = &constraint_->static_tables.token_mask_caches;
  options.parser = constraint_->template_parser.get();
  std::optional<static_mask::SinglePathResult> result =
      static_mask::try_single_path_internal(static_tables(), parser_states_, options);
  if (!result) return false;
  if (any_word(result->dense)) {
    constraint_->static_tables.token_mask_caches.or_internal_dense_to_buf_fast(result->dense, body, !result->direct_output,
                                                                 nullptr);
  }
  // Directly written sets are not in the internal words, so those cannot
  // seed the next generation's reuse.
  if (result->direct_output) {
    store_mask_cache(body);
  } else {
    store_mask_cache(body, result->dense);
  }
  return true;
}

namespace {

// The walk's seeds with a commit's counted run (CountedRun) seeded once:
// the union of the chained parts of its counts in the band, at its first
// count's state, when the map holds the run as the commit left it. A seed
// is a function of the graph's accumulators and the table state, which the
// band's counts share. A count's other stacks are inert on the counted
// terminal and add no token: one from a count state either completes the
// terminal or stays inside it. None otherwise.
std::optional<ParserStateMap> counted_run_seeds(const ParserStateMap& states, const CountedRun& run,
                                                const static_mask::StaticMaskTables& tables) {
  constexpr std::size_t kMinCounts = 16;
  const std::size_t n = run.banded_counts();
  if (run.runtime == nullptr || n < kMinCounts || tables.table_state(run.first) != run.band_table_state) {
    return std::nullopt;
  }
  return run.with_counts_united(states, n, run.banded_union());
}

}  // namespace

void ConstraintState::fill_mask_uncached_queue(std::span<std::uint32_t> body, const StaticMaskSettings& s) const {
  const bool profiling = s.hot->inner_profile;
  const auto start = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const static_mask::MaskQueueMode mode = s.hot->queue_mode;
  const static_mask::WideFrontierIndex wide = [this](const ParserGss& graph) {
    return direct_regular_wide_frontier_index_for_gss(*constraint_, graph);
  };
  const std::optional<ParserStateMap> seeds =
      commit_buffers_.settings.counted_run_shift
          ? counted_run_seeds(parser_states_, commit_buffers_.counted_run, static_tables())
          : std::nullopt;
  std::unique_lock memo_lock(queue_walk_memos_->mutex, std::try_to_lock);
  const static_mask::QueueWalkResult walk = static_mask::walk_static_queue(
      static_tables(), seeds.has_value() ? *seeds : parser_states_, mode, blocked_token_scan(*constraint_, s.blocked), profiling,
      constraint_->template_parser.get(), &wide, s.hot->queue_debug,
      memo_lock.owns_lock() ? &queue_walk_memos_->memos : nullptr, s.hot->queue_apart_interfaces);
  memo_lock.unlock();
  static_mask::FinalizeProfile profile;
  profile.delta_stats = s.hot->delta_profile;
  static_mask::FinalizeOutcome outcome;
  {
    std::lock_guard lock(mask_cache_->mutex);
    outcome = static_mask::finalize_static_mask(constraint_->static_tables.token_mask_caches, walk.dense,
                                                {walk.some_final, walk.nothing_met}, mask_cache_->data, generation_,
                                                body, profiling ? &profile : nullptr);
  }
  if (!profiling) return;
  const auto total = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  static_mask::emit_line_with_optional_file(
      static_mask::mask_inner_line(mode, total, walk, outcome.road, profile, constraint_->static_tables.token_mask_caches),
      s.inner_profile_file);
}

bool ConstraintState::update_control_special_token_mask(std::span<std::uint32_t> body) const {
  const Constraint& c = *constraint_;
  if (c.special_token_terminals.empty()) return false;
  if (!c.template_parser && !c.parser_has_controls()) return false;
  std::optional<std::uint32_t> last;
  for (const SpecialTokenTerminal& pair : c.special_token_terminals) {
    if (is_placeholder(c, pair.terminal_id)) continue;
    // Pairs of one token are adjacent and share one answer.
    if (last == pair.token_id) continue;
    last = pair.token_id;
    const std::optional<ParserGss> advanced = commit::advance_special_token_paths(c, parser_states_, pair.token_id);
    if (advanced.has_value() && !advanced->is_empty()) set_bit(body, pair.token_id);
  }
  return true;
}

void ConstraintState::clear_late_grammar_placeholder_mask(std::span<std::uint32_t> body) const {
  for (const SpecialTokenTerminal& pair : constraint_->special_token_terminals) {
    if (is_placeholder(*constraint_, pair.terminal_id)) clear_bit(body, pair.token_id);
  }
  enforce_empty_byte_token_domain(body);
}

void ConstraintState::enforce_empty_byte_token_domain(std::span<std::uint32_t> body) const {
  const Constraint& c = *constraint_;
  if (c.empty_byte_token_ids.empty()) return;
  if (!c.empty_byte_path_rejects()) return;
  for (std::size_t i = 0; i < c.empty_byte_token_ids.size(); ++i) {
    const std::uint32_t id = c.empty_byte_token_ids[i];
    if (!bit_set(body, id)) continue;
    const std::span<const SpecialTokenTerminal> pairs = special_token_pairs_of(c.special_token_terminals, id);
    const bool usable = std::any_of(pairs.begin(), pairs.end(),
                                    [&](const SpecialTokenTerminal& p) { return !is_placeholder(c, p.terminal_id); });
    if (!usable) {
      clear_bit(body, id);
      continue;
    }
    const std::optional<ParserGss> advanced = commit::advance_special_token_paths(c, parser_states_, id);
    if (!advanced.has_value() || advanced->is_empty()) clear_bit(body, id);
  }
}

void ConstraintState::assert_dynamic_mask_equivalence(std::span<const std::uint32_t> body) const {
  std::vector<std::uint32_t> reference(body.size(), 0u);
  {
    const StrictStaticPermit permit;
    fill_mask_dynamic(reference);
  }
  std::uint64_t differing = 0;
  std::vector<std::uint32_t> first;
  for (std::size_t w = 0; w < body.size(); ++w) {
    std::uint32_t diff = body[w] ^ reference[w];
    differing += static_cast<std::uint64_t>(std::popcount(diff));
    for (; diff != 0 && first.size() < 64; diff &= diff - 1) {
      first.push_back(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(std::countr_zero(diff))));
    }
  }
  if (differing == 0) return;
  fail_internal_invariant("dynamic/static mask mismatch at generation " + std::to_string(generation_) +
                          ": differing_tokens=" + std::to_string(differing) +
                          " first_differing_token_ids=" + id_list(first) +
                          " parser_state_keys=" + id_list(parser_states_.keys()));
}

}  // namespace quenlor::runtime
