// The per-sequence state over one compiled constraint.
//
// A `ConstraintState` holds, for every tokenizer state the committed text can
// leave the lexer in, the graph of parser stacks alive there (its
// `ParserStateMap`); an empty map means the sequence is rejected. A commit
// (a model token, an end token or raw bytes) replaces the map, moves the
// generation counter by one and settles the cached mask; an accepted end
// token terminates the sequence. Mask computation reads the map and owns the
// mask cache below.
//
// Ownership. A state holds its constraint through a shared handle, so it
// outlives every other reference to it; the constraint is read-only. Stack
// graphs are immutable and shared by reference counting: copying a map or
// cloning a state copies handles, never stacks. Commit scratch
// (`CommitBuffers`) belongs to one state and is never shared with a clone. A
// state is used by one thread at a time; only its mask cache sits behind a
// lock of its own, so mask code can take it alone.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/error.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/glr/gss/lower_set_caches.h"
#include "quenlor/glr/parser/lookahead_factor.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/commit/commit_buffers.h"
#include "runtime/commit/initial_stacks.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/position/mask_cache_data.h"
#include "runtime/position/parser_state_map.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

namespace static_mask {
struct IndexedDagMaskScratch;
class DenseMaskAcc;
}

// What a blocked-token scan of one request or seed reads: whether the
// possible-match weights answer first, and the scan cache's settings, read
// at the first scan (most requests scan nothing) and kept for the rest;
// one request's value, used on its own thread.
struct BlockedScanSettings {
  bool possible_match_tokens = true;
  mutable std::optional<ScanCacheSettings> scan;

  const ScanCacheSettings& scan_settings() const {
    if (!scan) scan = ScanCacheSettings::read();
    return *scan;
  }
};

// The switches of one static mask request, as one value built where it
// starts (`read`): the process-wide part (StaticHotSwitches, read once per
// process) and the rungs' part its mask plan allows (StaticRequestSwitches;
// a rung the plan lacks reads none of its switches).
struct StaticMaskSettings : StaticRequestSwitches {
  bool shadow_rung = false;         // the lookahead-shadow rung is tried
  glr::LookaheadFactorSettings shadow_checks;  // the factorings' debug line and fast-form check, with `shadow`
  bool single_path = true;          // off under the inner or the delta profile
  bool indexed_dag = false;         // the plan's indexed-DAG rung
  bool boundary_pass = false;       // the plan's boundary pass
  // The process's static switches (the profiles, the queue's order and
  // debug lines, the stacks fallback, the equivalence check, the
  // blocked-token scan's weights), read once per process and shared.
  const StaticHotSwitches* hot = &StaticHotSwitches::once();
  // The request's blocked-token scans.
  BlockedScanSettings blocked{hot->possible_match_tokens};

  static StaticMaskSettings read(const StaticRungs& rungs);
  // Where the lookahead shadow's and the indexed-DAG rung's lines go: on
  // with their profile switch, else null.
  diag::Sink shadow_lines() const noexcept { return diag::Sink::when(shadow_profile); }
  diag::Sink indexed_dag_lines() const noexcept { return diag::Sink::when(indexed_dag_profile); }
  // The same request without the lookahead-shadow rung.
  StaticMaskSettings without_shadow() const {
    StaticMaskSettings out = *this;
    out.shadow_rung = false;
    return out;
  }
};

// The outcome of `commit_end_token` that is not an error.
enum class EndTokenOutcome : std::uint8_t { Committed, NotEndToken };

// Leads the text of a state error that a parser resource limit caused, on a
// commit and on a query alike.
inline constexpr std::string_view kParserResourceLimit = "parser resource limit: ";

// The text of a refused end token: the state does not accept yet.
inline std::string end_token_refused(std::uint32_t token_id) {
  return "commit rejected: end token " + std::to_string(token_id) + " is allowed only where the text is complete";
}
inline constexpr std::string_view kEndTokenRefused = "commit rejected: end token ";

class ConstraintState {
 public:
  ConstraintState(ConstraintState&& other) noexcept;
  ConstraintState& operator=(ConstraintState&& other) noexcept;
  // Copying goes through `clone`, which builds fresh scratch.
  ConstraintState(const ConstraintState&) = delete;
  ConstraintState& operator=(const ConstraintState&) = delete;

  // An independent copy: the same stacks (shared handles), generation and
  // terminated flag; fresh commit and mask scratch; no cached mask.
  ConstraintState clone() const;
  // The caller's clone: also the source's lower-set caches and fold memo,
  // which its own calls fill, so that the first commits deep in a counted
  // run meet the pairs and folds the source met instead of uniting every
  // count anew (milliseconds at 10,000 tokens); and the admission facts,
  // shared even where the pairs are too large to copy, so that its first
  // mask deep in a right recursion does not walk every frame again. Internal probes take
  // `clone`: they run inside this state's scope and fill its caches.
  // QUENLOR_DISABLE_CLONE_CACHE_COPY (CommitSettings) gives `clone`.
  ConstraintState clone_for_caller() const;

  // ---- Commits. The public forms answer nothing on success, else the text
  // as a State error ("Constraint state error: ..."). A commit cut short by a
  // raised failure (a parser resource limit included) leaves the state as it
  // was.
  std::optional<Error> commit_token(std::uint32_t token_id);
  std::optional<Error> commit_bytes(std::span<const std::uint8_t> bytes);
  std::optional<Error> commit_bytes(std::string_view bytes);
  Expected<void, std::string> commit_token_raw(std::uint32_t token_id);
  Expected<void, std::string> commit_bytes_raw(std::span<const std::uint8_t> bytes);
  // `before`: the stacks as they are now, kept by the caller (a copy is
  // made when the carry-over needs them otherwise).
  struct Checkpoint;
  Expected<void, std::string> commit_token_raw_inner(std::uint32_t token_id, const Checkpoint* before = nullptr);
  Expected<void, std::string> commit_bytes_raw_inner(std::span<const std::uint8_t> bytes,
                                                     const Checkpoint* before = nullptr);
  // Commits `token_id` when it is an end token: terminates an accepting
  // state; on any other the commit is refused and the state left as it was.
  Expected<EndTokenOutcome, std::string> commit_end_token(std::uint32_t token_id);
  // Whether the token has bytes or a usable special-token pair.
  bool knows_token_id(std::uint32_t token_id) const;

  // What a commit changes: the stacks (graph handles only), the generation
  // and the terminated flag. `restore` puts them back and drops the commit
  // scratch, undoing a commit that succeeded or failed.
  // A long output's counted run (thousands of count states) is kept as a
  // share of the run's own graphs (`run`, count 1 first, at entry `run_at`
  // of the stacks, count 1 at state `run_first` and the others a state on
  // each, or a state down with `run_downward`) and left out of
  // `parser_states`: copying its handles would cost as much as the commit.
  struct Checkpoint {
    ParserStateMap parser_states;
    std::uint64_t generation = 0;
    bool terminated = false;
    RunGraphs::View run;
    std::uint32_t run_first = 0;
    std::size_t run_at = 0;
    bool run_downward = false;

    std::size_t size() const { return parser_states.size() + run.size(); }
    // Calls `f(state, graph)` on the stacks kept, in map order, while it
    // returns true; whether it always did.
    template <typename F>
    bool for_each_entry_while(F&& f) const {
      const ParserStateMap::Entries& entries = parser_states.entries();
      const std::size_t at = run.size() == 0 ? entries.size() : run_at;
      for (std::size_t i = 0; i < at; ++i) {
        if (!f(entries[i].first, entries[i].second)) return false;
      }
      for (std::size_t i = 0; i < run.size(); ++i) {
        // In map order: counting down, the last count comes first.
        const std::size_t k = run_downward ? run.size() - 1 - i : i;
        const std::uint32_t state =
            run_downward ? run_first - static_cast<std::uint32_t>(k) : run_first + static_cast<std::uint32_t>(k);
        if (!f(state, run[k])) return false;
      }
      for (std::size_t i = at; i < entries.size(); ++i) {
        if (!f(entries[i].first, entries[i].second)) return false;
      }
      return true;
    }
    // Calls `f(state, graph)` on the stacks kept, in map order.
    template <typename F>
    void for_each_entry(F&& f) const {
      for_each_entry_while([&](std::uint32_t state, const ParserGss& graph) {
        f(state, graph);
        return true;
      });
    }
    // Whether `map` equals the stacks kept (ParserStateMap's ==).
    bool same_stacks(const ParserStateMap& map) const;
    // The stacks kept, as one map.
    ParserStateMap stacks() const;
  };
  Checkpoint checkpoint() const;
  void restore(Checkpoint checkpoint);

  // The stacks before a commit, `kept` (the current ones, held by the
  // caller) or else a copy in `copy`, when the cached mask belongs to the
  // current generation; null otherwise.
  const Checkpoint* stacks_of_current_mask(const Checkpoint* kept, std::optional<Checkpoint>& copy) const;
  // Moves the generation on; carries the cached mask over when the commit
  // succeeded and the new stacks provably give the mask cached for those of
  // `snapshot` (state/commit_reuse.h).
  void finish_commit_generation(const Checkpoint* snapshot, bool succeeded);
  // QUENLOR_VALIDATE_COMMIT_MASK_REUSE: computes the mask of the current
  // stacks without caches and stops ("carried mask differs ...") unless it
  // equals `carried`.
  void validate_carried_mask(std::span<const std::uint32_t> carried) const;

  // ---- Queries.
  bool is_accepting() const;
  bool is_rejected() const { return parser_states_.empty(); }
  // The longest run of tokens the grammar forces from here; works on clones.
  std::vector<std::uint32_t> forced() const;
  // The mask `forced` reads: `mask_len` words, end tokens included.
  std::vector<std::uint32_t> mask_for_forced(bool dynamic_backend) const;
  // Writes the `body_mask_len` words of `mask` with the body tokens allowed
  // next, straight from the dynamic engine (no per-state cache); zeroes the
  // words past them.
  void fill_mask_dynamic(std::span<std::uint32_t> mask) const;

  // ---- Masks (mask.cc). Every token mask of a state comes from
  // `fill_mask`.

  // Writes every word of the caller's buffer: the body tokens allowed next,
  // then each end token's bit set exactly when the state accepts; words past
  // the required length get only end-token bits. A terminated state gets all
  // zeros. A buffer shorter than `mask_len(constraint)` words answers the
  // error "mask buffer is smaller than constraint mask" (message only; the
  // caller raises it as a value error) and is left untouched. A resource
  // limit passes on with the buffer untouched; any other raised failure
  // zeroes the whole buffer first, so no partial mask survives.
  std::optional<Error> fill_mask(std::span<std::uint32_t> mask) const;
  // A new buffer of `mask_len(constraint)` words filled by `fill_mask`.
  std::vector<std::uint32_t> mask() const;

  // The per-generation cache, each under the cache mutex. A hit copies the
  // entry's words into `body`, whose length must equal the entry's.
  bool try_fill_mask_from_cache(std::span<std::uint32_t> body) const;
  // Makes `body` (with the internal tokens it was expanded from, if kept)
  // the entry of the current generation, reusing the old entry's storage.
  void store_mask_cache(std::span<const std::uint32_t> body,
                        std::span<const std::uint64_t> internal_words = {}) const;
  // Fills this generation's cache entry unless it holds one already: the
  // start of a state asks it, so the first mask is a cache hit.
  void prefill_mask_cache() const;

  // ---- The static roads (static_road.cc), for Static constraints. Each
  // takes the request's switches, read once where it starts.
  // The segmented rung before the cache, this generation's cached body,
  // else the uncached rungs; then the scoped-ignore pass, the late clear
  // and, when asked, the comparison with the dynamic engine. `fresh`:
  // zeroed body words, not the caller's.
  void fill_body_mask_static(std::span<std::uint32_t> fresh, const StaticMaskSettings& settings) const;
  // The uncached rungs and the control-token pass; the body is stored when
  // a pass ran (the rungs store what they compute themselves).
  void fill_static_body_uncached(std::span<std::uint32_t> fresh, const StaticMaskSettings& settings) const;
  // The static rungs below the cache, in the order they are tried: the
  // lookahead shadow, the single path, the indexed DAG, the queue walk, and
  // after the walks, when `boundary` and the plan has it, the boundary pass
  // of an overlay without components. The walk that serves stores the body
  // with its internal tokens.
  void fill_static_rungs(std::span<std::uint32_t> body, const StaticMaskSettings& settings, bool boundary) const;
  bool try_fill_mask_single_path_direct(std::span<std::uint32_t> body, const StaticMaskSettings& settings) const;
  // Under QUENLOR_ENABLE_INDEXED_DAG_MASK, states with several stacks.
  bool try_fill_mask_indexed_dag(std::span<std::uint32_t> body, const StaticMaskSettings& settings) const;
  void fill_mask_uncached_queue(std::span<std::uint32_t> body, const StaticMaskSettings& settings) const;
  // Under QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR, for an LR-table
  // constraint with a composition overlay: a mask-only copy of this state
  // whose map holds each entry and, after it, the entry reduced ahead by the
  // parser's lookahead-independent reductions with the terminals it no
  // longer allows disallowed at the entry's tokenizer state
  // (lookahead_shadow.cc); none when no entry reduces. The first form reads
  // the switches itself.
  std::unique_ptr<ConstraintState> lookahead_factored_mask_shadow() const;
  std::unique_ptr<ConstraintState> lookahead_factored_mask_shadow(const StaticMaskSettings& settings) const;
  // The rungs read over that shadow (with the boundary pass on its stacks)
  // and stored as this state's body; false, with `body` untouched, when
  // there is none.
  bool fill_mask_uncached_from_shadow(std::span<std::uint32_t> body, const StaticMaskSettings& settings) const;
  // Post-passes: the special tokens the state takes next, for template
  // parsers and parsers with control terminals (true when the pass ran and
  // so may have changed the body); placeholder tokens cleared, then
  // empty-byte tokens the state cannot take.
  bool update_control_special_token_mask(std::span<std::uint32_t> body) const;
  // Under QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY, for a constraint
  // with a composition overlay: the tokens of skip terminals the stacks at
  // the initial tokenizer state may advance on, with the fused tokens the
  // dynamic engine confirms and, on request, the residual possible matches
  // of skip terminals elsewhere (scoped_ignore_pass.cc).
  void add_admissible_scoped_ignore_tokens(std::span<std::uint32_t> body, const StaticMaskSettings& settings) const;
  void clear_late_grammar_placeholder_mask(std::span<std::uint32_t> body) const;
  void enforce_empty_byte_token_domain(std::span<std::uint32_t> body) const;
  // QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE: stops with "dynamic/static mask
  // mismatch at generation ..." when the dynamic engine disagrees.
  void assert_dynamic_mask_equivalence(std::span<const std::uint32_t> body) const;
  // The constraint's static tables; a Static constraint without them is a
  // broken build.
  const static_mask::StaticMaskTables& static_tables() const;
  // The internal tokens, per TSID, that stacks guarded by `guards` may take
  // at the tokenizer state (static_tables.h `seed_acc`); none without static
  // tables or TSIDs.
  std::optional<static_mask::DenseMaskAcc> static_seed(const glr::DisallowAlternatives& guards,
                                                       std::uint32_t tokenizer_state) const;

  // ---- Boundary shards of composed constraints (boundary_mask.h). Each
  // ORs into `mask` the tokens crossing a boundary from the state's stacks
  // and answers false when a road cannot answer exactly (the bits it set
  // stay; the caller discards the mask).
  // Per component shard: its boundary parser, its terminal trie, or the
  // dynamic engine (at most once per call). The forms without `switches`
  // are entries: they read them once.
  bool or_segmented_boundary_shards_mask_impl(const StaticDynamicOverlayMetadata& overlay,
                                              std::span<std::uint32_t> mask) const;
  bool or_segmented_boundary_shards_mask_impl(const StaticDynamicOverlayMetadata& overlay, std::span<std::uint32_t> mask,
                                              const SegmentedMaskSwitches& switches) const;
  // The shard pass of an overlay without components; true and nothing done
  // for any other constraint.
  bool or_two_dwa_boundary_parser_mask(std::span<std::uint32_t> mask) const;
  // Null start states and no start component: every stack opens it.
  bool or_segmented_boundary_parser_mask(const SegmentedBoundaryParser& parser, const base::BitSet* start_parser_states,
                                         std::optional<std::uint32_t> start_component, bool accepts_empty_stack,
                                         std::span<std::uint32_t> mask, const SegmentedMaskSwitches& switches) const;
  bool or_segmented_boundary_terminal_trie_mask(const SegmentedBoundaryTerminalTrie& trie,
                                                const base::BitSet* start_parser_states, bool accepts_empty_stack,
                                                std::span<std::uint32_t> mask) const;

  // ---- The composed (segmented) roads (segmented_mask.cc), for
  // constraints with a composition overlay.
  // The composed road `route` of the mask plan (one of the Composed
  // roads), decided before any cache.
  // `candidates`: the candidate switch, when the request read it.
  void fill_body_mask_composed(std::span<std::uint32_t> fresh, MaskRoute route, std::optional<bool> candidates) const;
  // QUENLOR_EXPERIMENT_SEGMENTED_PARSER_MASK on a static constraint with
  // segmented components: the segmented road before the cache, checked
  // against the flattened static road under
  // QUENLOR_VALIDATE_SEGMENTED_PARSER_MASK ("segmented component parser
  // mask differs from flattened reference; ..."). True when it served.
  bool fill_body_mask_segmented_experiment(std::span<std::uint32_t> fresh, const StaticMaskSettings& settings) const;
  // The body from the components' own masks over their parts of the
  // stacks, with the boundary tokens; false when the road does not apply or
  // cannot finish (the body may be written). The road starts here: the
  // first form reads its switches once, a composed request passes the ones
  // it read.
  bool try_fill_mask_segmented_single_paths(std::span<std::uint32_t> body) const;
  bool try_fill_mask_segmented_single_paths(std::span<std::uint32_t> body, const SegmentedMaskSwitches& switches) const;
  bool try_fill_mask_segmented_deterministic_union(std::span<std::uint32_t> body,
                                                   const SegmentedMaskSwitches& switches) const;
  // A state that only computes masks: `constraint` over `map`, with the
  // given generation and terminated flag, fresh scratch under `settings`
  // (the served state's commit settings) and no cached mask.
  static ConstraintState mask_only_shadow(std::shared_ptr<const Constraint> constraint, ParserStateMap map,
                                          std::uint64_t generation, bool terminated,
                                          const commit::CommitSettings& settings = {});

  // ---- Fields for the commit and mask code.
  const Constraint& constraint() const { return *constraint_; }
  const std::shared_ptr<const Constraint>& constraint_handle() const { return constraint_; }
  const ParserStateMap& parser_states() const { return parser_states_; }
  ParserStateMap& parser_states_mut() { return parser_states_; }
  CommitBuffers& commit_buffers() { return commit_buffers_; }
  // The counted run the last commit left (CountedRun); its masks may seed it once.
  const CountedRun& counted_run() const { return commit_buffers_.counted_run; }
  // The settings this state's commits run under.
  const commit::CommitSettings& commit_settings() const { return commit_buffers_.settings; }
  // The switches this dynamic state's mask requests and commits run under,
  // read where it started (a clone shares its source's); null for other
  // states, whose requests read their own.
  const StateMaskSettings* mask_settings() const { return mask_settings_.get(); }
  std::uint64_t generation() const { return generation_; }
  bool terminated() const { return terminated_; }
  // Lock `mask_cache_mutex()` around every read or write of the cache.
  fork_safe::Mutex& mask_cache_mutex() const { return mask_cache_->mutex; }
  std::optional<MaskCacheData>& mask_cache_locked() const { return mask_cache_->data; }
  // The unions and differences this state's calls remember. The state's
  // own operations open them (start, `fill_mask`, `is_accepting`, `forced`,
  // and every commit through guarded_commit.h), so any caller reaches them;
  // a call nested in another state's fills that state's instead. They go
  // with the state, and a clone starts with none.
  glr::LowerSetCaches& lower_set_caches() const { return lower_set_caches_; }

 private:
  friend ConstraintState start_dynamic(std::shared_ptr<const Constraint> constraint);
  friend ConstraintState start(std::shared_ptr<const Constraint> constraint);

  // The words a body is built in before it reaches the caller's buffer: one
  // per state, reused by every request (a resource limit met half way must
  // find the caller's words as they were). The claim is only tried: a
  // request that finds them taken (two threads asking one state at once)
  // builds in words of its own.
  struct MaskBodyScratch {
    std::atomic<bool> taken{false};
    std::vector<std::uint32_t> words;
  };

  // End-of-input answers kept between acceptance checks, for the graphs at
  // the two accepting tokenizer states; a clone starts with none. The lock
  // is only tried: a check that finds it taken runs without the memo.
  struct EndOfInputMemos {
    fork_safe::Mutex mutex;
    std::array<glr::EndOfInputMemo, 2> memos;
  };

  ConstraintState(std::shared_ptr<const Constraint> constraint, ParserStateMap parser_states,
                  CommitBuffers commit_buffers);

  // Released in this order: stacks, scratch, mask cache.
  std::shared_ptr<const Constraint> constraint_;
  ParserStateMap parser_states_;
  CommitBuffers commit_buffers_;
  std::unique_ptr<MaskCacheSlot> mask_cache_;
  std::unique_ptr<MaskBodyScratch> body_scratch_;
  std::unique_ptr<EndOfInputMemos> end_of_input_memos_;
  // The queue walk's memos, kept from mask to mask (static_mask::
  // QueueWalkMemos); a clone starts with none. The lock is only tried: a
  // walk that finds it taken runs without them.
  struct QueueWalkMemoSlot;
  static std::shared_ptr<QueueWalkMemoSlot> new_queue_walk_memo_slot();
  std::shared_ptr<QueueWalkMemoSlot> queue_walk_memos_;
  // The dynamic engine's partition memos, kept from mask to mask
  // (dynamic_mask::PartitionMemos); only for states of the dynamic engine,
  // and a clone starts with none. The lock is only tried: a mask that finds
  // it taken runs without them.
  struct PartitionMemoSlot;
  static std::shared_ptr<PartitionMemoSlot> new_partition_memo_slot(const Constraint& constraint);
  std::shared_ptr<PartitionMemoSlot> partition_memos_;
  // The indexed-DAG road's memos, kept from mask to mask; only with the
  // road switched on. A clone starts with none.
  std::shared_ptr<static_mask::IndexedDagMaskScratch> indexed_dag_scratch_;
  // The segmented roads' per-component initial maps and masks, built on
  // their first use; only for constraints with segmented components.
  struct SegmentedMaskScratch;
  static std::shared_ptr<SegmentedMaskScratch> new_segmented_mask_scratch(const Constraint& constraint);
  std::shared_ptr<SegmentedMaskScratch> segmented_scratch_;
  std::shared_ptr<const StateMaskSettings> mask_settings_;
  std::uint64_t generation_ = 0;
  bool terminated_ = false;
  mutable glr::LowerSetCaches lower_set_caches_;
};

// Runs a mask fill over the caller's `mask`. A resource limit passes on
// (the fill must have left the words as they were); any other raised
// failure zeroes the whole mask first, so no partial mask survives.
template <typename F>
std::optional<Error> fill_or_clear(std::span<std::uint32_t> mask, F&& fill) {
  try {
    return fill();
  } catch (const CompilationResourceLimit&) {
    throw;
  } catch (...) {
    std::fill(mask.begin(), mask.end(), 0u);
    throw;
  }
}

// The mask by trial: a body token (end tokens aside) is allowed when
// committing it to a copy of the state's stacks succeeds. One commit per
// token; the reference mask engines are checked against. Sets bits only.
void reference_fill_mask(const ConstraintState& state, std::span<std::uint32_t> mask);

// ---- Starting a sequence.

// A new state for one sequence; dynamic-backend constraints start through
// `start_dynamic`. The state shares the constraint handle.
ConstraintState start(std::shared_ptr<const Constraint> constraint);
ConstraintState start_dynamic(std::shared_ptr<const Constraint> constraint);

}  // namespace quenlor::runtime

namespace quenlor::runtime::dynamic_mask {

// The public written entry over a state, like the additive ones below.
void fill_mask_dynamic(const ConstraintState& state, std::span<std::uint32_t> mask);

// The additive entries over a state (`ConstraintState::fill_mask_dynamic`
// writes), over the caller's whole buffer: one shorter than the body is an
// internal invariant failure, the words past the body are zeroed. Failures
// are internal invariant failures carrying the entry's failure text.
void or_mask_dynamic_additions(const ConstraintState& state, std::span<std::uint32_t> mask);
void or_mask_dynamic_candidate_additions(const ConstraintState& state, std::span<std::uint32_t> mask,
                                         std::span<const std::uint32_t> candidates);

}  // namespace quenlor::runtime::dynamic_mask
