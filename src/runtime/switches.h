// Environment switches of the runtime: the constraint, the commit, the
// runtime artifacts and the dynamic mask engine.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. "Once" switches are read at first use into a
// function-local static and never change afterwards; "each call" switches
// follow the environment at every call, so a caller reads them once per
// request and passes the value on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/diagnostics.h"

// ---- The mask route's values.
//
// Every switch the dynamic mask route consults from its entry to the
// kernels, read by each value's read() once where a request starts and
// passed down whole as a const reference; nothing below the entry reads
// the environment. The groups are the route's layers: the entry and the
// kernel selection (DynamicMaskSettings), the trie and configuration walks
// (FullWalkKernelOptions, which also carry the configuration master's
// proofs), the dense walk's set-up and its hot lane, and the recursive
// fills. A default-constructed value is the setting of an empty
// environment. Each field names its variable, its value rule
// (quenlor/invariant/env.h) and its default. A dynamic state reads them
// where it starts (StateMaskSettings), so a process that changes a variable
// sees it in the states it starts afterwards; a request without a state
// reads them itself.
namespace quenlor::runtime {

// What a lexer configuration scan cache (token_space/nfa_scan_cache.h)
// takes: its intern bound and its work lines.
struct ScanCacheSettings {
  // QUENLOR_DYNAMIC_MASK_MAX_CONFIGS, number; 1,000,000: the lexer
  // configurations one mask request may intern; past it the request fails
  // as a resource limit.
  std::uint64_t max_configs = 1'000'000;
  // QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS, presence: the scan times its
  // transitions for the configuration walk's work lines.
  bool profile = false;

  static ScanCacheSettings read();
};

// The caps of a one-terminal quotient built on demand at run time, a part
// of the walks' master settings (`MasterSettings::demand_caps`):
// QUENLOR_EXPERIMENT_DEMAND_PROOF_STATE_CAP (untrimmed number; 2048),
// QUENLOR_EXPERIMENT_DEMAND_PROOF_EDGE_CAP (untrimmed number; 128 times the
// state cap, saturating), QUENLOR_DISABLE_DEMAND_PROOF_CAP (presence: build
// without caps) and QUENLOR_DIAG_DEMAND_PROOF_CAP (presence: one line per
// capped build). A terminal the eager containment list lacks (it stopped
// at QUENLOR_EAGER_CONTAINMENT_MAX_STATES) is built on demand unless
// QUENLOR_DISABLE_DEMAND_PROOF_OF_LACKING_TERMINALS (presence), within
// QUENLOR_DEMAND_PROOF_LACKING_MAX_STATES states (untrimmed number; 16384:
// a counted string of about 1,100 characters over a JSON string's
// alphabet) and 128 times as many edges; past them the proof declines, as
// it does once a constraint's such builds hold
// QUENLOR_DEMAND_PROOF_LACKING_MAX_TOTAL_STATES states (untrimmed number;
// 262144, some 50 MB).
struct DemandProofCaps {
  std::uint64_t states = 2048;
  std::uint64_t edges = 2048 * 128;
  bool uncapped = false;
  bool diag = false;
  bool lacking = true;
  std::uint64_t lacking_states = 16384;
  std::uint64_t lacking_total_states = 262144;
};
DemandProofCaps demand_proof_caps();

}  // namespace quenlor::runtime

namespace quenlor::runtime::dynamic_mask {

// The presence switches of scalar-conditioned probing:
// QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED (probes on), ..._DEAD_SKIP
// (probes on, a dead probe prunes at once), ..._INITIAL_ONLY (probes only
// before the first commit).
struct ScalarConditionedSwitches {
  bool conditioned = false;
  bool dead_skip = false;
  bool initial_only = false;
};

// The first-match direct lane's switches.
struct FirstMatchSwitches {
  bool enabled = true;              // !QUENLOR_DISABLE_FIRST_MATCH_DIRECT, presence: else every walk steps the whole tokenizer
  // QUENLOR_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT, presence: a single root
  // whose parser admits one terminal follows it by its terminal residual
  // coordinate.
  bool physical = false;
  bool profile_word_route = false;  // QUENLOR_PROFILE_WORD_ROUTE, presence: the word-route line
  // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_WORK_LIMIT, number
  // (Unicode-trimmed); 8192: the word-slice proof's work.
  std::uint64_t word_work_limit = 8192;
  bool word_route = true;           // !QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE, presence
  // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE, number
  // (Unicode-trimmed); 500: the word route is tried when the word slice's
  // ops times 1000 are below the walked trie's ops times this.
  std::uint64_t word_route_permille = 500;
};

// The master proofs' call switches.
struct MasterCallSwitches {
  bool first_bytes_gate = true;      // QUENLOR_DISABLE_GENERIC_MASTER_FIRST_BYTES, disable-by-presence
  bool virtual_radius_first = true;  // QUENLOR_DISABLE_VIRTUAL_RADIUS_FIRST, disable-by-presence
  bool diag_gates = false;           // QUENLOR_DIAG_CANDIDATE_GATES, presence
  bool diag_envelope = false;        // QUENLOR_DIAG_SAFE_ENVELOPE_UPPER, presence
  // !QUENLOR_DISABLE_BOUNDED_CONTAINMENT_REFUTATION, presence: a quotient
  // state whose live strings are bounded answers a slice with a live cycle
  // "not contained" without the product search.
  bool bounded_refutation = true;
  // QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE, number (any
  // bytes, ASCII-trimmed); 1000. The configuration master reads the same
  // variable by another rule (MasterSettings::config_permille).
  std::uint64_t permille = 1000;
};

// The master proofs' switches: the dense walk's own decision and the front
// door's pre-collapse one, and the configuration walk's master.
struct MasterSettings {
  MasterCallSwitches call;           // the dense walk's generic proof and its lines
  bool generic_proof = true;         // !QUENLOR_DISABLE_GENERIC_MASTER_PROOF, presence
  bool safe_envelope_upper = true;   // !QUENLOR_DISABLE_SAFE_ENVELOPE_UPPER, presence
  // QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES, presence: the dense walk's timed
  // lines (`proof_lines`) and the configuration master's (`phase_lines`).
  bool proof_lines = false;
  bool phase_lines = false;
  bool precollapse = true;           // !QUENLOR_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER, presence
  bool live_gate = true;             // !QUENLOR_DISABLE_PROOF_SOURCE_LIVE_GATE, presence
  // !QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF, presence: run-time one-terminal
  // quotient proofs.
  bool demand_proof = true;
  bool demand_diag = false;          // QUENLOR_DIAG_DEMAND_TERMINAL_PROOF, presence
  DemandProofCaps demand_caps;       // the caps of the quotients those proofs build
  // QUENLOR_EAGER_CONTAINMENT_MAX_STATES, an unsigned decimal with an
  // optional leading "+", not trimmed; 3000 otherwise.
  std::uint64_t containment_max_states = 3000;
  bool config_master = true;         // !QUENLOR_DISABLE_CONFIG_MASTER, presence
  bool finite_exclusion = true;      // !QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER, presence
  bool profitability_lines = false;  // QUENLOR_PROFILE_MASTER_PROFITABILITY, presence
  // QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE, untrimmed number
  // (valid UTF-8); 1000: the configuration master's profitability bound.
  std::uint64_t config_permille = 1000;
  // !QUENLOR_DISABLE_RAW_TERMINAL_RADIUS, presence: the kernels' fallback to
  // the radius over the full tokenizer.
  bool raw_terminal_radius = true;

  static MasterSettings read();
  // Where the configuration master's proof, phase and profitability lines
  // go: on when one of their switches is, else null.
  diag::Sink lines() const noexcept {
    return diag::Sink::when(phase_lines || demand_diag || profitability_lines);
  }
};

// The trie and configuration walks' switches (full_walk.h).
struct FullWalkKernelOptions {
  // Whether the walked state prints the dynamic-mask profile lines: under
  // QUENLOR_PROFILE_DYNAMIC_MASK, or for the generation
  // QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION names (DynamicMaskProfileSelector).
  bool profiling = false;
  // QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS, presence: keeps the walk off
  // the hot lane, counts its work and prints it.
  bool profile_config_transitions = false;
  ScalarConditionedSwitches conditioned;
  FirstMatchSwitches first_match;
  // QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET, the prefix-probe
  // budget of the configuration walk and its hot lane
  // (parse_scalar_conditioned_budget): 4 when unset.
  std::optional<std::uint32_t> conditioned_budget = 4;
  // QUENLOR_PROFILE_SKIP_PREFIX_PROBES, presence: the configuration walk
  // makes no prefix probes (its hot lane still does).
  bool skip_prefix_probes = false;
  bool single_byte_root_walk = true;   // !QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK, presence
  // Recursive fills only (RecursiveFillSwitches::read): !QUENLOR_DISABLE_RECURSIVE_ADAPTIVE_OUTPUT,
  // presence. On: a walk that starts from every token collects its verdicts
  // and writes the cheaper of the positive and negative forms, so a state
  // that allows a few tokens does not clear the rest one by one.
  bool adaptive_output = false;
  MasterSettings master;

  // Every field from the environment, for a state of `generation`.
  static FullWalkKernelOptions read(std::uint64_t generation = 0);
  // Where the walk's profile lines go (the gate, the word route, the work
  // and output lines): on when `profiling` or `profile_config_transitions`
  // is, else null. Each line still prints under its own switch.
  diag::Sink lines() const noexcept { return diag::Sink::when(profiling || profile_config_transitions); }
};

// What a dense parser cache keeps (falsy-off: off unless set to something
// other than "", "0", "no", "off" or "false"; valid UTF-8, Unicode-trimmed).
struct FullWalkParserCacheOptions {
  // !QUENLOR_DISABLE_COMPACT_BOUNDARY_ROWS, falsy-off: compact boundary memo
  // over domains wider than kDenseBoundaryMaxDomain.
  bool compact_boundary_rows = true;
  bool row_liveness = true;  // !QUENLOR_DISABLE_ROW_LIVENESS, falsy-off
  // !QUENLOR_DISABLE_FULL_WALK_ACCELERATION, disable-when-truthy (valid
  // UTF-8, Unicode-trimmed): on unless "1", "on", "yes" or "true".
  bool acceleration = true;

  static FullWalkParserCacheOptions read();
};

// The dense hot lane's selection (full_walk_dense/hot_gate.h).
struct DenseHotSettings {
  bool lane = true;                  // !QUENLOR_DISABLE_DENSE_HOT_LANE, presence
  bool negative_first = false;       // QUENLOR_EXPERIMENT_DENSE_HOT_NEGATIVE, presence: one-root walks try the negative lane first
  bool narrow_prune = true;          // !QUENLOR_DISABLE_PARSER_NARROW_HOT, presence
  bool single_byte_root_walk = true; // !QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK, presence
  // QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS, number; 4096: the root-range
  // span below which the lane is not selected.
  std::uint64_t min_root_ops = 4096;
  bool root_range = false;           // QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE, presence: a one-edge root range bounds the lane
  bool assert_root_range = false;    // QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE, presence
  // QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION, untrimmed number: the
  // generation whose root-range check line always prints.
  std::optional<std::uint64_t> assert_generation;
  // QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION, untrimmed number: the
  // generation whose lane selection lines print.
  std::optional<std::uint64_t> selection_generation;

  static DenseHotSettings read();
};

// The lazy-union table's switches (full_walk_dense/lazy_union.h).
struct LazyUnionSwitches {
  // On unless QUENLOR_DISABLE_FULL_WALK_ACCELERATION or
  // QUENLOR_DISABLE_LAZY_UNION_PAIR_MEMO is truthy (valid UTF-8,
  // Unicode-trimmed: "1", "on", "yes" or "true"): two-member unions are
  // memoized by their pair.
  bool pair_memo = true;
  // QUENLOR_PROFILE_INVALID_LAZY_UNION_STATE, presence: one line per invalid
  // union state met.
  bool invalid_state_profile = false;
};

// The dense walk's set-up (full_walk_dense/kernel.h, kernel_setup.h).
struct DenseWalkSettings {
  // !QUENLOR_DISABLE_GUARDED_BOUND_CONTINUATION, presence (even empty): the
  // guarded pair step keeps a pair whose general step yields the guarded
  // shape again.
  bool guarded_pairs = true;
  bool witness = true;                // !QUENLOR_DISABLE_LIVE_BRANCH_WITNESS, falsy-off (valid UTF-8, Unicode-trimmed)
  bool singleton_proof = true;        // !QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD, presence
  bool effective_singleton_proof = true;  // !QUENLOR_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD, presence
  bool force_positive = false;        // QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD, presence
  // !QUENLOR_DISABLE_DENSE_HOT_LANE, presence: the positive scope of
  // two-terminal single roots.
  bool hot_scope = true;
  bool flat16_phases = false;         // QUENLOR_PROFILE_DYNAMIC_FLAT16_PHASES, presence
  // QUENLOR_DENSE_SUBSET16_CACHE_MAX_BYTES, number; 268435456 (256 MiB). The
  // dense subset cache empties itself before a store that would pass it.
  std::uint64_t subset16_cache_max_bytes = std::uint64_t{256} << 20;
  // !QUENLOR_DISABLE_DYNAMIC_LEXEME_MEMO, presence: a single unguarded
  // root's walk takes its within-lexeme tokens from the memo
  // (full_walk_dense/lexeme_memo.h).
  bool lexeme_memo = true;
  // QUENLOR_DYNAMIC_LEXEME_MEMO_MAX_WORDS, number; 1,048,576 (4 MiB). The
  // memo empties itself before a store that would pass it.
  std::uint64_t lexeme_memo_max_words = std::uint64_t{1} << 20;
  // QUENLOR_EXPERIMENT_DYNAMIC_LEXEME_MEMO_MIN_WALK_US, number; 20. Walks
  // faster than this neither mark their tokenizer states nor make entries.
  std::uint64_t lexeme_memo_min_walk_us = 20;
  LazyUnionSwitches lazy_union;
  FullWalkParserCacheOptions parser_cache;
  DenseHotSettings hot;

  static DenseWalkSettings read();
};

// One request's settings, in two parts: what the result cache's lookup
// needs, and the walk's, read once the lookup missed.
struct DynamicMaskSettings {
  // ---- The lookup's part (`read_lookup`).
  // Whether this request's state prints the dynamic-mask profile lines
  // (DynamicMaskProfileSelector).
  bool profiling = false;
  bool prewalk_profile = false;        // QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES, presence
  bool result_cache = true;            // !QUENLOR_DISABLE_DYNAMIC_MASK_CACHE, presence
  bool cache_key_only = false;         // QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY, presence
  bool cache_lookup_only = false;      // QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY, presence
  // QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US, untrimmed number
  // (valid UTF-8); 20.
  std::uint64_t cache_min_store_us = 20;
  // !QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE, presence: cache keys
  // may name a terminal's observation class.
  bool terminal_observation_cache = true;
  // QUENLOR_PROFILE_DYNAMIC_STATE_CACHE_GENERATION, untrimmed number (valid
  // UTF-8); none: the generation whose state-cache lines print.
  std::optional<std::uint64_t> state_cache_profile_generation;

  // ---- The walk's part (`read_walk`).
  bool profile_all = false;            // QUENLOR_PROFILE_DYNAMIC_MASK, presence: the blocked-token roads' lines
  // !QUENLOR_DISABLE_PARSER_LEXER_PROJECTION, presence: restarts and steps
  // are narrowed to the terminals a parser node admits (root starts always are).
  bool parser_lexer_projection = true;
  // !QUENLOR_DISABLE_ROOT_ADMISSION_MEMO, presence: roots of one stack part
  // share one admitted-terminal set.
  bool root_admission_memo = true;
  // QUENLOR_ASSERT_ROOT_ADMISSION_MEMO, presence: every memo answer is
  // recomputed and must be equal (an invariant failure otherwise).
  bool assert_root_admission_memo = false;
  // QUENLOR_BOUNDED_HIGH_RAW_MEMO, falsy-off (any bytes, ASCII-trimmed, any
  // case); on: raw sources and targets at or above state 1024 of the
  // configuration table use fixed direct-mapped memos.
  bool bounded_high_raw_memo = true;
  // !QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS, presence: the
  // blocked-token roads read the possible-match weights before scanning the
  // vocabulary trie.
  bool possible_match_tokens = true;
  // !QUENLOR_DISABLE_MASK_STATE_GUARD_WALK, presence: on a residual or
  // repeat projection's tokenizer a walk follows a root's pending guard from
  // its mask states instead of clearing the guard's blocked tokens after.
  bool mask_state_guards = true;
  // !QUENLOR_DISABLE_KEPT_ROOT_MASKS, presence: a state's masks keep the
  // masks of unguarded roots whose stack graphs did not change (RootMasks).
  bool kept_root_masks = true;
  // !QUENLOR_DISABLE_UNITED_COUNT_ROOTS, presence: the counts of a long
  // counted run (CountedRun) that read through one mask state walk as one
  // root on the union of their stacks instead of a root per count.
  bool united_count_roots = true;
  // !QUENLOR_DISABLE_UNITED_COUNT_CLASSES, presence: those counts may read
  // through any mask state of count 1's horizon class (HorizonClasses), and
  // the run may have several terminals.
  bool united_count_classes = true;
  // !QUENLOR_DISABLE_HORIZON_UNITED_ROOTS, presence: over many lexer
  // entries, those whose lexer states no token tells apart (HorizonClasses)
  // walk as one root on the union of their stacks.
  bool horizon_united_roots = true;
  bool acceleration = true;                // !QUENLOR_DISABLE_FULL_WALK_ACCELERATION (FullWalkParserCacheOptions)
  bool defer_finalizer = false;            // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER, presence
  // QUENLOR_DIAG_GUARDED_ROOT_GENERATION, untrimmed number (valid UTF-8).
  std::optional<std::uint64_t> diag_guarded_root_generation;
  // QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK, presence: tokenizers with a
  // scalar-deterministic epsilon-root dispatch take the configuration kernel
  // instead of the dense walk over the lazy-union table.
  bool disable_scalar_dispatch = false;
  // QUENLOR_PROFILE_DYNAMIC_KERNEL_GENERATION, untrimmed number (valid
  // UTF-8): the generation whose dense walks print the kernel-phase lines.
  std::optional<std::uint64_t> kernel_profile_generation;
  // QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE, falsy-off (valid UTF-8, trimmed,
  // ASCII case ignored); on: plain lexer states of the configuration walk
  // get one-byte hot coordinates, and the walk may hand itself to the hot lane.
  bool hot_scalar_cache = true;
  bool profile_hot_scalar_cache = false;   // QUENLOR_PROFILE_HOT_SCALAR_CACHE, presence
  // QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST, falsy-off (any bytes,
  // ASCII-trimmed, any case); off. On: a configuration table takes its hot
  // cache from the calling thread's store and leaves it there afterwards.
  bool persist_hot_scalar_cache = false;
  ScanCacheSettings scan;  // the walked tokenizer's scan cache
  FullWalkKernelOptions walk;
  DenseWalkSettings dense;
  // Whether the walk's part above was read (`read_walk`): a request that
  // misses the result cache reads it then unless its caller already did.
  bool walk_read = false;

  // The lookup's part for a state of `generation`; the walk's part as a
  // default-constructed value leaves it.
  static DynamicMaskSettings read_lookup(std::uint64_t generation);
  // Fills the walk's part for a state of `generation`.
  void read_walk(std::uint64_t generation);
  // Where the dense walk's profile, phase, proof and diagnostic lines go:
  // on when one of the switches above that print is on, else null. Each
  // line still prints under its own switch; below the entry the dense
  // walk's kernel, set-up, hot lane and master print through this sink,
  // which the kernel takes once per call.
  diag::Sink lines() const noexcept;
  // Both parts (the tests' and benches' direct calls).
  static DynamicMaskSettings read(std::uint64_t generation) {
    DynamicMaskSettings s = read_lookup(generation);
    s.read_walk(generation);
    return s;
  }
};

// A recursive fill's own switches (recursive/recursive_fill.h).
struct RecursiveFillSwitches {
  bool profile_phases = false;     // QUENLOR_PROFILE_RECURSIVE_PHASES, presence
  // QUENLOR_PROFILE_PARSER_ACC_CACHE, falsy-off (valid UTF-8, ASCII-trimmed);
  // on: the recursive walk tables keep each parser node's converted stacks.
  bool cache_parser_gss = true;
  bool defer_finalizer = false;    // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER, presence
  bool result_cache = true;        // !QUENLOR_DISABLE_DYNAMIC_MASK_CACHE, presence
  // !QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE (DynamicMaskSettings).
  bool terminal_observation_cache = true;
  // QUENLOR_PROFILE_PARSER_INTERN_THRESHOLD, number; 32 when unset,
  // unparsable or past 32 bits: the parser-cache size from which resets
  // intern their stacks by semantic key instead of identity.
  std::uint32_t intern_threshold = 32;
  FullWalkKernelOptions walk;      // the configuration walk's switches

  // For a state of `generation` (the walk's profile lines follow it).
  static RecursiveFillSwitches read(std::uint64_t generation = 0);
  // Where the fill's phase lines go: on with `profile_phases`, else null.
  diag::Sink lines() const noexcept { return diag::Sink::when(profile_phases); }
};

namespace recursive_provider {

// The recursive provider's switches (recursive/provider/). The flags follow
// the dynamic-mask rule (valid UTF-8, ASCII-trimmed): unset gives the
// default, "", "0", "no", "off" and "false" give off, anything else on.
struct ProviderSwitches {
  // QUENLOR_PROVIDER_INITIAL_ROOT_PROJECTION, flag; on: walk roots start
  // narrowed to the terminals their parser stacks admit.
  bool initial_root_projection = true;
  // QUENLOR_PROVIDER_DIRECT_ROOT_PROJECTION, flag; on: roots are narrowed by
  // the leaf's scan cache directly, off: from the unnarrowed root's
  // configuration.
  bool direct_root_projection = true;
  // QUENLOR_PROVIDER_PARTIAL_ROOT_PROJECTION, flag; on: with direct
  // projection, roots that are not a leaf's reset state are narrowed too.
  bool partial_root_projection = true;
  bool profile_root_projection = false;   // QUENLOR_PROFILE_INITIAL_ROOT_PROJECTION, presence
  // QUENLOR_CLOSED_ADMISSION_SUPPORT, flag; on: token boundaries ask a
  // closed scoped admission support before the general parser test.
  bool closed_admission_support = true;
  // QUENLOR_EPSILON_ONLY_RESETS, flag; on: up to four scoped resets per fill
  // whose leaf can consume nothing start from the empty configuration.
  bool epsilon_only_resets = true;
  // QUENLOR_PROFILE_SCOPED_RESET_PROJECTION, presence: scoped resets are
  // narrowed to what the parser admits next.
  bool project_scoped_resets = false;
  // The generation is in QUENLOR_PROFILE_CLOSED_SUPPORT, a list of
  // generations separated by "," (each an optional "+" and decimal digits;
  // other pieces are dropped; none when unset or not valid UTF-8).
  bool closed_support_profile = false;
  bool parser_lexer_projection = true;    // !QUENLOR_DISABLE_PARSER_LEXER_PROJECTION, presence
  bool bounded_high_raw_memo = true;      // QUENLOR_BOUNDED_HIGH_RAW_MEMO (DynamicMaskSettings)
  ScanCacheSettings scan;                 // each leaf's scan cache, and the coordinates' bound
  // The switches for a state of generation `generation`.
  static ProviderSwitches read(std::uint64_t generation);
  // Where the root projection's and the closed supports' lines go: on with
  // their switch, else null.
  diag::Sink root_projection_lines() const noexcept { return diag::Sink::when(profile_root_projection); }
  diag::Sink closed_support_lines() const noexcept { return diag::Sink::when(closed_support_profile); }
};

}  // namespace recursive_provider

// The prepared candidate vocabularies of boundary shards
// (prepared_vocab.h), read by PreparedVocabSettings::read() once where a
// vocabulary is prepared and kept with it. The flags follow the
// dynamic-mask flag rule (valid UTF-8, Unicode-trimmed, any case: unset
// gives the default, "", "0", "no", "off", "false" are off).
struct PreparedVocabSettings {
  // QUENLOR_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT, flag; on: no view is built
  // while no root can start a candidate.
  bool dead_head_preflight = true;
  // QUENLOR_PREPARED_VOCAB_DEFER_ONLY, flag; off: without the preflight,
  // views are still built on first need rather than at preparation.
  bool defer_only = false;
  // QUENLOR_PREPARED_VOCAB_VIEW_CAPACITY, number: cached subset views, 64,
  // clamped to 1..256.
  std::size_t view_capacity = 64;
  // QUENLOR_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES, number: bytes the
  // preflight examines, 2, clamped to 1..2.
  std::size_t preflight_prefix_bytes = 2;
  // QUENLOR_BOUNDARY_PACKED_VOCAB, flag; on: views keep their ids in one
  // flat list.
  bool packed = true;
  // QUENLOR_PREPARED_VOCAB_BORROW_BYTES, on only for exactly "1" or "true":
  // without packed views, lists views borrow the token bytes.
  bool borrow_bytes = false;

  static PreparedVocabSettings read();
};

}  // namespace quenlor::runtime::dynamic_mask


namespace quenlor::runtime {

// Readers (and the value types they answer) of other folders, declared here
// so that the table includes nothing above it.
namespace static_mask {
enum class MaskQueueMode : std::uint8_t { Target, Depth, DepthMerge, DepthBatch4 };
// Unicode-trimmed, ASCII-case-insensitive "target", "depth", "depth-merge"
// or "depth-batch4"; unset or anything else is DepthMerge.
MaskQueueMode parse_mask_queue_mode(std::optional<std::string_view> value);
// The value rule of QUENLOR_DIRECT_SPARSE_WEIGHT_BUF_CACHE
// (StaticRebuildSettings): on unless "", "0" or "false"; unset is on.
bool parse_direct_sparse_weight_buf_cache(std::optional<std::string_view> value);
}  // namespace static_mask

// The segmented (composed) roads' and the boundary shard masks' switches,
// read by SegmentedMaskSwitches::read() once where one of those roads starts
// (the segmented single-path road, the boundary pass) and passed down.
// Presence switches unless said otherwise; a process that changes a
// variable sees it at its next request.
struct SegmentedMaskSwitches {
  bool profile = false;            // QUENLOR_PROFILE_SEGMENTED_MASK: the segmented roads' profile lines
  // QUENLOR_PROFILE_SEGMENTED_MASK_SLOW: the single-path road's line, only
  // for calls of at least 100,000 ns.
  bool slow_profile = false;
  bool component_debug = false;    // QUENLOR_DEBUG_SEGMENTED_COMPONENT_MASK: one line per computed component
  // QUENLOR_DEBUG_SEGMENTED_BOUNDARY_MASK: the boundary parser mask prints
  // its state and stack lines.
  bool boundary_debug = false;
  // QUENLOR_PROFILE_STATIC_BOUNDARY: the boundary parser mask prints one
  // timing line per entry.
  bool boundary_profile = false;
  // !QUENLOR_DISABLE_BOUNDARY_VOCAB: a direct shard may answer from its
  // candidate tokens (else the dynamic fallback serves it); a composition's
  // request takes its plan's road without candidates when it is off.
  bool candidates = true;
  // !QUENLOR_DISABLE_BOUNDARY_FRONTIER_SELECTION: a direct shard's
  // candidates are walked from the stacks that open the shard only, not
  // from every stack of the state.
  bool frontier_selection = true;
  // QUENLOR_BOUNDARY_PRUNED_FIXED_VOCABULARY, by the dynamic-mask flag rule
  // (valid UTF-8, Unicode-trimmed, any case: unset gives on, "", "0", "no",
  // "off", "false" are off): candidates walk the whole set's view with the
  // caller's mask as baseline, not per-subset views.
  bool pruned_fixed_vocabulary = true;
  // QUENLOR_PROFILE_DYNAMIC_BOUNDARY_CANDIDATE_TRIE: the per-subset road
  // prints its candidate count, view size and time, and the frontier its
  // size.
  bool candidate_trie_profile = false;
  // The boundary queue walks' order (StaticHotSwitches::queue_mode, read
  // once per process).
  static_mask::MaskQueueMode queue_mode = static_mask::MaskQueueMode::DepthMerge;

  // In two parts: a composed request whose plan's road the candidate switch
  // changes reads it first (`read_candidates`), and its segmented road the
  // rest (`read(candidates)`).
  static bool read_candidates();
  static SegmentedMaskSwitches read(bool candidates);
  static SegmentedMaskSwitches read() { return read(read_candidates()); }
};

namespace commit {
// Bit 1: QUENLOR_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE, a token commit must
// succeed exactly when the token was in the mask. Bit 2:
// QUENLOR_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE, a token commit must agree with
// a replay on a copy without fast paths (StaticHotSwitches::commit_assertions).
inline constexpr std::uint8_t kAssertCommitMask = 1;
inline constexpr std::uint8_t kAssertCommitFastPath = 2;
}  // namespace commit

namespace dynamic_transfer {
inline constexpr const char* kMaxDecompressedBytesVar = "QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES";
inline constexpr std::uint64_t kMaxDecompressedBytesDefault = std::uint64_t{1} << 30;
}  // namespace dynamic_transfer

// The literal validation of template advances (commit/template_validation.h).
namespace template_advance {
// The default of QUENLOR_DIAG_TEMPLATE_LITERAL_MAX_STACK_VALUES. Listing
// stacks costs their values, not the graph's nodes: along a walk whose graph
// gains a stack and a level per advance (an ambiguous grammar's forced
// chain), checking each advance up to the stack bound alone costs the cube
// of the walk's length.
inline constexpr std::uint64_t kLiteralDefaultMaxStackValues = 65'536;
// The check's switches, read as one value by the first advance of the
// process (`once()`).
struct TemplateLiteralSwitches {
  bool validate = false;  // QUENLOR_DIAG_TEMPLATE_LITERAL, presence; off
  // QUENLOR_DIAG_TEMPLATE_LITERAL_MAX_STACK_VALUES, number (valid UTF-8,
  // Unicode-trimmed; 0 or not a number: the default).
  std::uint64_t max_stack_values = kLiteralDefaultMaxStackValues;

  static const TemplateLiteralSwitches& once();
};
// The files one check writes, read where the check of an advance starts.
struct TemplateLiteralFiles {
  // QUENLOR_DIAG_TEMPLATE_TRACE, valid UTF-8, untrimmed: the file the first
  // terminal's literal runs are appended to; none when unset.
  std::optional<std::string> trace;
  // QUENLOR_DIAG_TEMPLATE_LITERAL_PATH, the same rule: the file a
  // difference's report is written to; "template-literal-difference.json"
  // when unset.
  std::string report;

  static TemplateLiteralFiles read();
};
}  // namespace template_advance

// ---- Dynamic mask engine, once.

// The dynamic mask result cache's switches (artifact/dynamic_mask_cache.h),
// read as one value by the cache's first store of the process (`once()`).
struct DynamicMaskCacheSwitches {
  // QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB, untrimmed number
  // (valid UTF-8) from 1 to 64; 32 otherwise.
  std::uint64_t budget_mib = 32;
  // QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_DENSE_ONLY, presence; off.
  bool dense_only = false;

  static const DynamicMaskCacheSwitches& once();
};

// The profile selector: every request prints profile lines when
// QUENLOR_PROFILE_DYNAMIC_MASK is set (presence), else the requests for
// states of the generation QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION names
// (untrimmed number, valid UTF-8); none by default.
struct DynamicMaskProfileSelector {
  bool all = false;
  std::optional<std::uint64_t> generation;

  static DynamicMaskProfileSelector from_env();
  bool selects(std::uint64_t state_generation) const {
    return all || (generation && *generation == state_generation);
  }
};

// ---- Dynamic mask engine, each call.

// QUENLOR_STRICT_STATIC_TRAP_DYNAMIC, presence; off.
bool strict_static_trap_dynamic();
// The budget rule applied to a prepared value (none for unset).
std::optional<std::uint32_t> parse_scalar_conditioned_budget(const std::optional<std::string>& prepared);



// ---- Constraint and commit, each call.

// QUENLOR_GSS_MAX_REQUEST_STEPS, number; 3,500,000: the graph-structured
// stack steps of one request of a state (a mask, a commit, its forced tokens
// or acceptance), all its operations together (glr::RequestStepScope); past
// it the request fails as a resource limit. Read by the request's first
// stack operation. A commit of n bytes in one call may take n times as
// many.
std::uint64_t gss_max_request_steps();

// QUENLOR_DYNAMIC_TEMPLATE_DFA: on when the ASCII-trimmed value is exactly
// "1", "on", "yes" or "true" (case-sensitive); off.
bool dynamic_template_dfa_requested();
// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence; off.
bool compile_profile_enabled();
// The switches one slice preparation reads (artifact/slices/slice_leftovers.h),
// as one value read where the preparation starts and passed down.
struct SliceLeftoverSwitches {
  // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE, presence; off. Adds
  // the optional-space word slice to the compatibility-mode slices. A
  // vocabulary's own tables take it unless
  // QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE is present.
  bool word_slice = false;
  // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES, number
  // (valid UTF-8, Unicode-trimmed); none when unset or unreadable.
  std::optional<std::uint64_t> word_max_bytes;
  // The word length when `word_max_bytes` is absent or 0.
  std::uint64_t word_default_max_bytes = std::numeric_limits<std::uint64_t>::max();
  // QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES, number; 1 GiB. The admitted-
  // word table of the master slice holds two rows of vocabulary mask words
  // per safe-character count up to the longest safe token; past this size
  // the slice preparation stops as a resource limit.
  std::uint64_t admitted_words_max_bytes = std::uint64_t{1} << 30;
  // !QUENLOR_DISABLE_DEFERRED_MASTER_SLICE_TRIE, presence (on from the
  // environment, off in a default value): the master slice's trie and lists
  // are built on their first read instead of with the other slices.
  bool deferred_master_trie = false;
  // A constraint's own preparation: the word slice only on request, as long
  // as the longest token by default.
  static SliceLeftoverSwitches from_env();
  // The tables shared by every compile against one vocabulary: the word
  // slice unless QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE is present, at
  // most 16 bytes by default.
  static SliceLeftoverSwitches for_vocabulary_from_env();
};
// The commit's mask carry-over (state/commit_reuse.h), read with a dynamic
// state's mask settings (StateMaskSettings), else at each commit:
// QUENLOR_DISABLE_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE and
// QUENLOR_DISABLE_DYNAMIC_MASK_PROJECTION_COMMIT_REUSE, presence: no
// parser-relative proof, no projection match; QUENLOR_VALIDATE_COMMIT_MASK_REUSE,
// presence: every carried mask is computed again and must be equal (an
// invariant stop otherwise); QUENLOR_PROFILE_DYNAMIC_MASK_COMMIT_REUSE,
// presence: one line per proof; QUENLOR_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE_MAX_STEPS,
// number (any bytes, ASCII-trimmed); 2048: the bytes one proof may step;
// !QUENLOR_DISABLE_DYNAMIC_MASK_CACHE, presence: a proof may stop at a
// cached result of the next state, whose key may name a terminal's
// observation class unless QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE
// is present.
struct CommitReuseSwitches {
  bool parser_relative = true;
  bool projection = true;
  bool validate = false;
  bool profile = false;
  std::uint64_t max_steps = 2048;
  bool result_cache = true;
  bool terminal_observation_cache = true;

  static CommitReuseSwitches from_env();
};

// The mask requests' and the commit carry-over's switches of a dynamic
// state, read where the state starts (`read`) and kept with it, a clone
// sharing its source's: the environment is read once per state, not at
// every request, and a process that changes a variable sees it in the
// states it starts afterwards. Only the profile selection follows each
// request's generation (`at`).
struct StateMaskSettings {
  dynamic_mask::DynamicMaskSettings mask;  // both parts, the profile selection left off
  DynamicMaskProfileSelector profile;      // the generations whose requests print the profile lines
  CommitReuseSwitches commit_reuse;

  static StateMaskSettings read();
  // Both parts of the settings of a request at `generation`.
  dynamic_mask::DynamicMaskSettings at(std::uint64_t generation) const {
    dynamic_mask::DynamicMaskSettings s = mask;
    s.profiling = s.walk.profiling = profile.selects(generation);
    return s;
  }
};

// One profiled per-advance commit's switches, read where that commit
// starts: a tool may flip them between commits.
struct ProfiledCommitSettings {
  // QUENLOR_PROFILE_ALLOW_FAST_PATHS, truthy (valid UTF-8, ASCII-trimmed);
  // off. The commit may take its fast roads.
  bool allow_fast_paths = false;

  static ProfiledCommitSettings read();
};

// ---- Finishing a constraint, each call.

}  // namespace quenlor::runtime

namespace quenlor::runtime::artifact {
// The master provers' preparation switches (artifact/prepared_provers.h),
// all presence switches, read by from_env() where a rebuild or an import
// step starts and passed down.
struct PreparedMasterProverOptions {
  bool safe_radii = false;  // QUENLOR_EXPERIMENT_PREPARED_SAFE_RADII
  bool verify = false;      // QUENLOR_VERIFY_PREPARED_MASTER_PROVERS
  bool profile = false;     // QUENLOR_PROFILE_PREPARED_MASTER_PROVERS
  // QUENLOR_VERIFY_DIRECT_RESIDUAL_MASTER_PROVERS: the residual-coordinate
  // preparation checks its combined safe-slice solver against the
  // transparency solver alone.
  bool verify_residual = false;

  static PreparedMasterProverOptions from_env();
  // Where the pair-work line goes, and the verification's line.
  diag::Sink profile_lines() const noexcept { return diag::Sink::when(profile); }
  diag::Sink verify_lines() const noexcept { return diag::Sink::when(verify); }
};
}  // namespace quenlor::runtime::artifact

namespace quenlor::runtime {

// ---- Raw terminal radius, once per process.

// The raw radius search's switches (artifact/slices/slice_containment.cc),
// read as one value by the first search of the process (`once()`).
struct RawRadiusSwitches {
  // !QUENLOR_DISABLE_RAW_RADIUS_BATCH_ROWS, presence: the raw radius reads
  // each state's transition row once instead of stepping bytes.
  bool batch_rows = true;
  // QUENLOR_ASSERT_RAW_RADIUS_BATCH_ROWS, presence; off. Every row read is
  // checked against single-byte steps.
  bool batch_rows_checked = false;
  // QUENLOR_PROFILE_RAW_TERMINAL_RADIUS, presence; off. One line per
  // computed raw radius.
  bool profile = false;

  static const RawRadiusSwitches& once();
};

// ---- Runtime artifacts, once per process.

// The vocabulary artifacts' switches (the ordered-vocabulary cache, the
// dynamic mask trie's builder), read as one value by the first vocabulary
// build of the process (`once()`).
struct VocabArtifactSwitches {
  // QUENLOR_PM_ORDERED_VOCAB_CACHE: on unless the value (valid UTF-8,
  // ASCII-trimmed) is "0" or "false" in any ASCII case; on.
  bool ordered_vocab_cache = true;
  // QUENLOR_PM_ORDERED_VOCAB_CACHE_CAPACITY, untrimmed number (any bytes); 4.
  std::uint64_t ordered_vocab_cache_capacity = 4;
  // QUENLOR_DIRECT_FLAT_MASK_TRIE by direct_flat_mask_trie_rule: on when
  // unset, not valid UTF-8, or exactly "1" or "true" (untrimmed,
  // case-sensitive); any other value, the empty one included, selects the
  // per-group partitioned-trie builder.
  bool direct_flat_mask_trie = true;
  // !QUENLOR_DISABLE_DIRECT_VOCAB_MASK_TRIE, presence: a vocabulary's mask
  // trie is laid out straight from its ordered byte strings, and its prefix
  // tree is built only when a walk over the tree asks for it; off, the trie
  // is flattened from the prefix tree, built with the ordered vocabulary.
  bool direct_vocab_mask_trie = true;
  // !QUENLOR_DISABLE_BUCKETED_VOCAB_SORT, presence: the ordered vocabulary
  // is sorted bucket by bucket of its strings' first two bytes; off, by one
  // parallel sort of the whole (the same order).
  bool bucketed_vocab_sort = true;

  static const VocabArtifactSwitches& once();
};
// The rule on the variable's value as read (exact: untrimmed, none when
// unset or not valid UTF-8).
bool direct_flat_mask_trie_rule(const std::optional<std::string>& value);

// ---- Build remainder trace, once.

// QUENLOR_TRACE_BUILD_REMAINDER, truthy (valid UTF-8, Unicode-trimmed,
// ASCII case ignored); off. Dynamic compiles and constraint saves print
// their span trees.
bool trace_build_remainder_enabled();


// ---- Values read once where a save, a load, a state or a commit starts,
// and passed down as const references: code below those entries reads no
// variable. Each `read()` applies the rules the comments give.

// One `forced` call's switches, read where the call starts.
struct ForcedSettings {
  // !QUENLOR_DISABLE_FORCED_BYTE_PROBES, presence: forced bytes are first
  // probed by one-byte commits; off, every one is read from a full mask.
  bool byte_probes = true;

  static ForcedSettings read();
};

// One save's or one load's switches and limits, read where the save or the
// load starts (a composed body's component loads read their own).
struct SerializationSettings {
  // QUENLOR_PROFILE_SERIALIZATION, presence: the profile lines of saves and
  // loads.
  bool profile = false;
  // QUENLOR_PROFILE_CACHE_ARTIFACT, presence: a save prints the sizes of the
  // run-time mask caches.
  bool profile_cache_artifact = false;
  // QUENLOR_SKIP_RUNTIME_REBUILD_FOR_PROFILE, presence: a load skips the
  // run-time cache rebuild (its constraint then serves no state).
  bool skip_runtime_rebuild = false;
  // QUENLOR_PROFILE_DYNAMIC_LOAD, presence: the dynamic transfer load's
  // profile lines.
  bool profile_dynamic_load = false;
  // QUENLOR_PROFILE_COMPOSE, presence: a load prints the time it took to
  // certify a component's stored completion index.
  bool profile_completion_load = false;
  // QUENLOR_COMPOSED_LOAD_MAX_DEPTH, number; 32. How deep the component
  // bodies of a loaded composed constraint may nest (each level is a whole
  // body load); past it the load fails as a resource limit.
  std::uint64_t composed_load_max_depth = 32;
  // QUENLOR_MATERIALIZE_TMC_PREFIX, presence (even empty): a load copies the
  // token-mask cache's prefix rows instead of viewing them in the artifact.
  bool materialize_tmc_prefix = false;
  // QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR, on when the value
  // (Unicode-trimmed, case kept) is "1", "on", "yes" or "true": the transfer
  // save stores the residual runtimes' oracle bytes.
  bool residual_oracle_sidecar = false;
  // QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS
  // (DynamicRebuildSettings::transfer_residual_projections): the transfer
  // save stores the residual mask projection.
  bool virtual_residual_projections = true;
  // QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES, number (any bytes,
  // ASCII-trimmed); 1 GiB: the bytes one compressed artifact section may
  // inflate to.
  std::uint64_t max_decompressed_bytes = dynamic_transfer::kMaxDecompressedBytesDefault;

  static SerializationSettings read();
};

// One dynamic rebuild's switches (constraint/: the run-time vocabulary's
// preparation, its eager containment quotients, residual projections and
// terminal observation classes, and the start mask's priming), read by
// DynamicRebuildSettings::read() once where a rebuild, a vocabulary's first
// use or a save's projection step starts, and passed down.
struct DynamicRebuildSettings {
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence:
  // the rebuild's step lines.
  bool profile = false;
  // QUENLOR_PROFILE_DYNAMIC_MASK, presence: the preparation's and the first
  // use's lines.
  bool profile_all = false;
  // QUENLOR_DYNAMIC_EAGER_MASK_EXECUTION, default-on (valid UTF-8, Unicode
  // white space trimmed, case-sensitive): off exactly for "0", "no", "off",
  // "false". On: a dispatch tokenizer with epsilon moves is determinized.
  bool eager_mask_execution = true;
  // !QUENLOR_DISABLE_EAGER_CONTAINMENT_QUOTIENTS, presence: the eager
  // containment quotients of a dynamic record.
  bool eager_containment = true;
  // QUENLOR_EXPERIMENT_EAGER_CONTAINMENT_QUOTIENTS, presence: the eager
  // quotients also where the default skips them, unlimited.
  bool eager_containment_forced = false;
  // QUENLOR_EAGER_CONTAINMENT_MAX_STATES: their state limit; an unsigned
  // decimal with an optional leading "+", not trimmed; anything else gives
  // 3000.
  std::uint64_t eager_containment_max_states = 3000;
  // QUENLOR_EXPERIMENT_PREPARED_MASTER_PROVERS, presence: the master provers
  // of every source are prepared with the quotients.
  bool prepared_master_provers = false;
  // QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION, off only when the value
  // (Unicode-trimmed, case kept) is "0", "no", "off" or "false": the
  // rebuild builds the residual runtimes' mask-time tokenizer.
  bool residual_mask_projection = true;
  // QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES, number
  // (Unicode-trimmed); 2,097,152: the layout its build takes, above which
  // that tokenizer is not built.
  std::uint64_t residual_mask_projection_max_dense_states = 2'097'152;
  // QUENLOR_DYNAMIC_VIRTUAL_REPEAT_MASK_PROJECTION, the rule of
  // `residual_mask_projection`: the rebuild builds the mask-time tokenizer
  // of a tokenizer whose virtual runtimes are one repeat family (a counted
  // lexeme's counts far from its bounds then share one state of it).
  bool repeat_mask_projection = true;
  // QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS, the rule of
  // `residual_mask_projection`: a save prepares the residual mask projection
  // it stores, and so does a serialized dynamic compile.
  bool transfer_residual_projections = true;
  // !QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE, presence: the
  // terminal observation classes are installed.
  bool terminal_observation_cache = true;
  // QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES as set (valid UTF-8,
  // Unicode-trimmed, case kept); none when unset. Off for "0", "no", "off",
  // "false".
  std::optional<std::string> terminal_observation_classes;
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_DYNAMIC_TERMINAL_OBSERVATION_CACHE,
  // presence: the observation classes' line.
  bool terminal_observation_profile = false;
  // !QUENLOR_DISABLE_DYNAMIC_START_PRIMING, presence: a compile computes its
  // start mask once.
  bool start_priming = true;

  static DynamicRebuildSettings read();
};

// The derived token-mask caches' switches (constraint/token_masks/), read by
// TokenMaskCacheSettings::read() once where a rebuild or a prebuild starts.
struct TokenMaskCacheSettings {
  // QUENLOR_GROUPED_INTERNAL_TOKEN_MASKS, on unless "0" or "false" (valid
  // UTF-8, ASCII-trimmed, any case): the buffer masks are built group by
  // group, not by one scan of the original-to-internal map.
  bool grouped = true;
  // QUENLOR_SKIP_SMALL_GROUP_MASK_CACHES, the same rule; on: no byte and
  // quad group caches.
  bool skip_small_groups = true;
  // QUENLOR_SKIP_LOAD_DENSE_GROUP_CACHES and
  // QUENLOR_SKIP_LOAD_SLIDING_DENSE_CACHES, presence: a rebuild over a
  // packed parser DWA leaves those caches out.
  bool skip_packed_dense_groups = false;
  bool skip_packed_sliding = false;

  static TokenMaskCacheSettings read();
};

namespace static_mask {
// The static tables' rebuild switches, read by StaticRebuildSettings::read()
// once where a rebuild (or a compaction of its weights) starts and passed
// down; a process that changes a variable sees it at its next rebuild.
struct StaticRebuildSettings {
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence:
  // the rebuild's step lines.
  bool profile = false;
  // QUENLOR_PROFILE_COMPILE, presence: the packed caches' own lines.
  bool packed_profile = false;
  // QUENLOR_DIRECT_SPARSE_WEIGHT_BUF_CACHE, Unicode-trimmed, by
  // parse_direct_sparse_weight_buf_cache; unset or not Unicode is on: final
  // weight sets small enough are answered from their buffer masks directly.
  bool direct_sparse_weight_buf_cache = true;
  // QUENLOR_ENABLE_INDEXED_DAG_MASK (truthy, any bytes, ASCII-trimmed): the
  // rebuild makes the indexed-DAG tables, and states with several stacks
  // then take the indexed-DAG road.
  bool indexed_dag = false;
  // QUENLOR_SKIP_TOKEN_MASK_REBUILD_FOR_PROFILE, presence: the derived
  // token-mask caches are not rebuilt.
  bool skip_token_mask_rebuild = false;
  // !QUENLOR_EXPERIMENTAL_DISABLE_SHARED_FAST_DWA_ROWS, presence: a DWA with
  // shared transition rows keeps one fast row per shared row.
  bool shared_fast_dwa_rows = true;
  // QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY, presence: a rebuild of a
  // composed constraint computes its scoped-ignore tokens.
  bool scoped_ignore_exact_overlay = false;
  // QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS: the most (fused, suffix) token
  // pairs the scoped-ignore scan may keep over all skip terminals; an
  // unsigned decimal with an optional leading "+", not trimmed; anything
  // else gives 8,000,000.
  std::uint64_t scoped_ignore_max_fusion_pairs = 8'000'000;
  TokenMaskCacheSettings token_masks;

  static StaticRebuildSettings read();
};

// Where a queue walk's debug line goes, read with StaticHotSwitches once per
// process: QUENLOR_DEBUG_MASK_QUEUE (truthy, valid UTF-8,
// Unicode-trimmed) prints it to standard output, and it is also appended to
// the file QUENLOR_DEBUG_MASK_QUEUE_FILE names (valid UTF-8, compared
// exactly) when that is set.
struct MaskQueueDebug {
  bool on = false;
  std::optional<std::string> file;

  static MaskQueueDebug read();
};
}  // namespace static_mask

// ---- The static engine's request (state/static_road.cc).

// The switches of a started state's static mask roads and commit checks,
// read once per process as one value: the first state's start reads
// `once()` (a function-local static), so that no mask request or commit of
// a started state reads the environment. A process that changes one of
// these variables afterwards keeps the first value. Truthy switches are
// valid UTF-8, Unicode-trimmed, ASCII case ignored: on for "1", "on",
// "yes" or "true".
struct StaticHotSwitches {
  // QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE, truthy: every static mask is
  // checked against the dynamic engine's.
  bool assert_equivalence = false;
  // QUENLOR_PROFILE_MASK_INNER, truthy: the uncached static fill is timed;
  // the single-path rung declines.
  bool inner_profile = false;
  // QUENLOR_PROFILE_MASK_DELTA, truthy: the single-path rung declines.
  bool delta_profile = false;
  // !QUENLOR_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK, truthy: else the
  // single-path rung serves single-path graphs only.
  bool single_path_stacks_fallback = true;
  // QUENLOR_MASK_QUEUE_MODE (valid UTF-8) by parse_mask_queue_mode;
  // depth-merge when unset: the queue walks' order.
  static_mask::MaskQueueMode queue_mode = static_mask::MaskQueueMode::DepthMerge;
  static_mask::MaskQueueDebug queue_debug;
  // !QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS, presence: the static
  // engine's blocked-token scan reads the possible-match weights before
  // scanning the vocabulary trie (the dynamic engine's is
  // DynamicMaskSettings::possible_match_tokens, read per request).
  bool possible_match_tokens = true;
  // The commit checks' bits (commit::kAssertCommitMask,
  // commit::kAssertCommitFastPath): QUENLOR_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE
  // and QUENLOR_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE, truthy (valid UTF-8,
  // ASCII-trimmed); off.
  std::uint8_t commit_assertions = 0;
  // QUENLOR_MASK_UNION_MEMO_MAX_LEVELS, number; 4,194,304: the levels of
  // results a state's mask walks keep of their unions a walk
  // (glr::UpperUnionMemo, two walks' worth at most); 0 keeps none. A
  // counted run past its bound keeps a few unions as deep as its stacks
  // each walk (65,536 levels already fall short at 6,000 tokens).
  std::uint64_t mask_union_memo_levels = std::uint64_t{1} << 22;
  // !QUENLOR_DISABLE_MASK_QUEUE_APART_INTERFACES, presence: the depth-merge
  // queue keeps deep single-accumulator graphs of different stacks and
  // accumulators apart instead of uniting them (MaskQueue::keep_apart).
  bool queue_apart_interfaces = true;

  static const StaticHotSwitches& once();
};

// The switches a static request reads where it starts, each only for a rung
// its mask plan has (or, for the profile file, under the inner profile), so
// that a request of a plain plan reads none. Presence switches unless said
// otherwise; they follow the environment at every request.
struct StaticRequestSwitches {
  // QUENLOR_EXPERIMENT_SEGMENTED_PARSER_MASK, with the segmented rung: the
  // segmented road is tried before the cache.
  bool segmented = false;
  // QUENLOR_VALIDATE_SEGMENTED_PARSER_MASK, with `segmented`: that mask is
  // compared with the flattened static road's.
  bool validate_segmented = false;
  // QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR, with the lookahead-shadow
  // rung: the mask of an LR-table constraint with a composition overlay is
  // read over its lookahead-factored shadow.
  bool shadow = false;
  // QUENLOR_EXPERIMENT_FAST_LOOKAHEAD_FACTOR, with `shadow`: the shadow
  // factors by the table's advance rows.
  bool shadow_fast = false;
  // QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR_MAX_DEPTH, with `shadow`
  // (number rule, valid UTF-8, untrimmed): factoring steps per entry, 2 when
  // unset or malformed, at most 8.
  std::uint64_t shadow_depth = 0;
  bool shadow_profile = false;       // QUENLOR_PROFILE_LOOKAHEAD_FACTOR, with the lookahead-shadow rung
  bool indexed_dag_profile = false;  // QUENLOR_PROFILE_INDEXED_DAG_MASK, with the indexed-DAG rung
  // QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY, with the scoped-ignore
  // rung: the pass adds the scoped-ignore tokens.
  bool scoped_ignore = false;
  // QUENLOR_EXPERIMENT_SCOPED_IGNORE_FUSIONS and
  // QUENLOR_EXPERIMENT_SCOPED_IGNORE_RESIDUAL_PM, with `scoped_ignore`: the
  // fused tokens, and the residual possible matches of skip terminals away
  // from the initial tokenizer state.
  bool scoped_ignore_fusions = false;
  bool scoped_ignore_residual = false;
  // QUENLOR_PROFILE_MASK_INNER_FILE as set (valid UTF-8, compared exactly),
  // under StaticHotSwitches::inner_profile: the file the inner profile line
  // is also appended to.
  std::optional<std::string> inner_profile_file;

  // Which rungs the request's plan has.
  struct Rungs {
    bool segmented = false;
    bool lookahead_shadow = false;
    bool indexed_dag = false;
    bool scoped_ignore = false;
  };
  static StaticRequestSwitches read(const Rungs& rungs, const StaticHotSwitches& hot);
};

namespace commit {
// A state's commit switches, read by CommitSettings::read() where the state
// starts and kept in its CommitBuffers (a clone and a mask-only shadow take
// their source's) for the commits' roads.
struct CommitSettings {
  // QUENLOR_DEBUG_COMMIT_PATH, presence: the road a commit took and the
  // in-place roads' declines and steps print.
  bool path_debug = false;
  // QUENLOR_EXPERIMENT_EAGER_INVARIANT_REDUCTIONS, presence: a committed
  // token's stacks of a composed constraint take the reductions every
  // admissible terminal would trigger.
  bool eager_invariant_reductions = false;
  // QUENLOR_DEBUG_RUNTIME_PRODUCT, presence: expanding and coalescing
  // runtime product states print what they do.
  bool runtime_product_debug = false;
  // The language small-queue commit (commit/language_queue.cc):
  // QUENLOR_DISABLE_LANGUAGE_SMALL_QUEUE first, then
  // QUENLOR_ENABLE_LANGUAGE_SMALL_QUEUE; each valid UTF-8, Unicode-trimmed,
  // ASCII case ignored, empty and "0", "no", "off", "false" false and
  // anything else true; unset (or not UTF-8) has no opinion. A true disable
  // or a false enable turns the road off; on by default.
  bool language_small_queue = true;
  // QUENLOR_PROFILE_LANGUAGE_SMALL_QUEUE, presence: each attempt of that
  // road prints its line.
  bool language_small_queue_profile = false;
  // QUENLOR_COMMIT_UNION_MEMO_MAX_LEVELS, number; 4,194,304: the levels of
  // results the staged merges' union memo keeps a scan
  // (glr::UpperUnionMemo); 0 keeps none.
  std::uint64_t union_memo_levels = std::uint64_t{1} << 22;
  // !QUENLOR_DISABLE_COUNTED_RUN_SHIFT, presence: a one-byte commit moves a
  // counted terminal's run of count states on as a whole (CountedRun,
  // commit_buffers.h) instead of scanning and advancing each count state.
  bool counted_run_shift = true;
  // !QUENLOR_DISABLE_BYTE_STEP_COMMIT, presence: a long commit whose scan
  // of every segmentation outgrows a bound linear in its length starts
  // again and commits its bytes one at a time (commit.cc,
  // kByteStepMinBytes) instead of scanning on.
  bool byte_step_commit = true;
  // !QUENLOR_DISABLE_COUNTED_BAND_BY_TSIDS, presence: the static mask seeds
  // a counted run's counts as one while their tokenizer states give the
  // tables' same TSIDs (what a seed reads of its state), not only while
  // they share a table state; the DFA's own count states each have one.
  bool counted_band_by_tsids = true;
  // !QUENLOR_DISABLE_CLONE_CACHE_COPY, presence: a caller's clone takes its
  // source's lower-set caches and fold memo
  // (ConstraintState::clone_for_caller) instead of starting without them.
  bool clone_cache_copy = true;
  // !QUENLOR_DISABLE_FOLD_FRONT_REUSE, presence: a fold memo's new front
  // takes the unions the last front kept (FoldMemo::reuse_fronts) instead
  // of uniting all its nodes again.
  bool fold_front_reuse = true;
  // !QUENLOR_DISABLE_FOLD_FRONT_SPREAD, presence: such a front makes the
  // unions its fold does not read yet a few a scan
  // (FoldMemo::spread_fronts) instead of all at once.
  bool fold_front_spread = true;
  // !QUENLOR_DISABLE_FOLD_NEW_FRONT_SPREAD, presence: a front built anew
  // leaves its unions waiting too (FoldMemo::spread_new_fronts) instead of
  // uniting all its blocks at once.
  bool fold_new_front_spread = true;
  // !QUENLOR_DISABLE_FOLD_JOIN_NEW_FRONTS, presence: a front that takes the
  // last front's unions takes those of a front built anew too
  // (FoldMemo::join_new_fronts) instead of uniting its nodes anew at once.
  bool fold_join_new_fronts = true;
  // !QUENLOR_DISABLE_FOLD_BACK_BY_DEPTH, presence: a fold meets the back's
  // nodes one by one only while their count is small beside the front
  // union's depth (FoldMemo::back_by_depth), not while the back is the
  // shorter side.
  bool fold_back_by_depth = true;

  static CommitSettings read();
};

// The record classes' switch (commit/record_states.h), read as each record
// is made (a compile, a load): the record keeps it, and the process-wide
// classes are kept per road.
struct RecordClassSwitches {
  // !QUENLOR_DISABLE_UNIT_REPEAT_RECORD_CLASSES, presence: a unit repeat's
  // count states are classed in closed form instead of by reading their
  // transitions within the virtual work budget.
  bool unit_repeat_closed_form = true;

  static RecordClassSwitches read();
};
}  // namespace commit

}  // namespace quenlor::runtime
