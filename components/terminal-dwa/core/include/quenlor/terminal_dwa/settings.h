// The terminal-DWA core's settings table: the value its entries read, the
// readers other rooms and src/compiler call, and the rules the rooms' tables
// share. Defined in core/src/switches.cc, the only place the core reads the
// environment.
//
// CoreSettings is filled by read() where a core entry starts (a flat
// transition table, a token-bounded or relevant-powerset view, a filtered
// quotient view, the shared byte classes, a synthetic plan, a partition
// schedule, the process-wide partition set's first build), so a process that
// changes a variable between two compiles sees the change; code below an
// entry takes the value.
//
// The free readers below serve rooms that hold no core value: each reads
// only its own variable, by the same rule a field of the value would use,
// so a caller's per-partition code pays one variable, not the whole table.
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default.
//
// Rules of this component that several entries share:
//   phase switch: unset gives the entry's default; a value (valid UTF-8,
//     Unicode-trimmed, any case) of "0" or "false" is off, anything else on
//     (env::zero_false_off with env::kUnicode and the default).
//   default-on rule: unset is on; a set value (bytes that are not UTF-8
//     kept, so such a value is on) is Unicode-trimmed, ASCII-lowered and off
//     for "", "0", "no", "off" and "false" (env::falsy_off with
//     env::kBytesUnicode, unset on).
//   branch switch: unset is no choice; set (valid UTF-8, Unicode-trimmed,
//     any case), "", "0" or "false" is off, anything else on.
//
// Each room keeps its own table, a public header under quenlor/terminal_dwa/
// whose read() is in <room>/src/switches.cc: l1_settings.h (l1),
// l2p_settings.h (l2p), partitions/switches.h (partitions),
// state_equivalence/switches.h (equivalence) and
// terminal_interchange/switches.h (interchange). This header holds the rules
// they share and the readers defined in core/src/switches.cc. One of those is
// also declared by the public header of the room that calls it
// (terminal_paths.h).

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

struct CoreSettings {
  // ---- Tokenizer views.

  // QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES, number; 2^20. Tokenizer
  // states a flat transition table may hold.
  std::uint64_t flat_transition_table_max_states = std::uint64_t{1} << 20;
  // QUENLOR_ANALYSIS_VIEW_MAX_STATES, number; 2^20 (the flat-table limit's
  // size). Configurations a token-bounded or relevant-powerset view may
  // hold when its caller gives no budget; above it the build reports its
  // work instead of a view.
  std::uint64_t analysis_view_max_states = std::uint64_t{1} << 20;
  // QUENLOR_DISABLE_TRIE_FRONTIER_EXPANSION, presence; off. The
  // token-bounded topology walks per configuration.
  bool trie_frontier_expansion_disabled = false;
  // QUENLOR_DISABLE_SHARED_POWERSET_SEEDS, presence; off. No shared
  // relevant-powerset seeds are built, so every build interns its own.
  bool shared_powerset_seeds_disabled = false;
  // QUENLOR_PROFILE_COMPILE, presence; off. The "[token_bounded_topology]"
  // line.
  bool profile_compile = false;
  // QUENLOR_PROFILE_L2P_TIMING, presence; off. The filtered quotient view's
  // timing line.
  bool profile_l2p_timing = false;

  // ---- Shared byte classes.

  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_TOKENIZER_TIMING, presence;
  // off. The shared byte sets' build time.
  bool tokenizer_timing_profile = false;
  // QUENLOR_DISABLE_CLASSIFY_TI_OUTPUT_INDEX, presence; off. Classification
  // leaves the per-state output lists out.
  bool classify_ti_output_index_disabled = false;

  // ---- Synthetic terminal expressions.

  // QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES, presence; off. Set: the bounded
  // plan admits candidates without a pathological repeat.
  bool synthetic_vocab_only_candidates = false;
  // QUENLOR_PROFILE_SYNTHETIC_PLAN, presence; off. The synthetic_candidate
  // lines.
  bool profile_synthetic_plan = false;

  // ---- Vocabulary partition and schedule.

  // QUENLOR_VOCAB_PARTITION_REGEXES as set (valid UTF-8, untrimmed); none.
  // The custom partition rules; the process-wide set takes them at its
  // first build (again after a refused set).
  std::optional<std::string> vocab_partition_regexes;
  // QUENLOR_P0_DEDICATED_MAX_TOKENIZER_STATES trimmed, a 32-bit number with
  // an optional "+"; 384 when unset or unparsable. Partition 0 goes to the
  // dedicated pool only for tokenizers of at most this many states.
  std::uint32_t p0_dedicated_max_tokenizer_states = 384;

  // ---- The compile context's switches (quenlor/compile_context/pools.h),
  // read with the value so that the rooms below it ask no reader.

  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence;
  // off. The rooms' [quenlor/profile] lines.
  bool compile_profile_enabled = false;
  // QUENLOR_DISABLE_MACRO_PARALLELISM, falsy-off; off. The partition
  // schedule and the rooms' parallel maps run one item after the other.
  bool macro_parallelism_disabled = false;

  static CoreSettings read();
};

// ---- The types of the partition settings.

// Long-token overflow thresholds (byte lengths) of the character-type cells
// p0, p1, p2 and p4; a token longer than its cell's threshold moves to that
// cell's overflow partition. All absent under a regular-expression rule set.
struct CharTypePartitionConfig {
  std::optional<std::uint64_t> p0;
  std::optional<std::uint64_t> p1;
  std::optional<std::uint64_t> p2;
  std::optional<std::uint64_t> p4;

  bool operator==(const CharTypePartitionConfig&) const = default;
};

enum class L2pCostFn : std::uint8_t { Size = 0, SizeLog = 1, LogLog = 2, UnionSize = 3 };
enum class L2pCostObjective : std::uint8_t { Max = 0, Sum = 1 };
enum class PartitionScheme : std::uint8_t { CharType, L2pCost, AutoL2pCost };

// ---- Readers for the vocabulary partition (partitions room, src/compiler).

// QUENLOR_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION, read once and kept for the
// process, like the partition set whose every token it steers: on when
// unset or when its trimmed value is "", "1" or "true"; off otherwise.
bool structural_boundary_lexical_partition_enabled();

// The thresholds QUENLOR_P{0,1,2,4}_LONG_TOKEN_OVERFLOW_THRESHOLD, each
// untrimmed: unset (or not UTF-8) gives its cell's threshold in `defaults`;
// "", a lone sign, any character but one leading "+" and digits, overflow
// or 0 give nothing.
CharTypePartitionConfig long_token_overflow_thresholds(const CharTypePartitionConfig& defaults);

// Whether the p2 overflow is on by default for a tokenizer of `states`
// states: QUENLOR_P2_OVERFLOW_MIN_TOKENIZER_STATES (5000) <= states <=
// QUENLOR_P2_OVERFLOW_MAX_TOKENIZER_STATES (8192), both trimmed numbers.
bool automatic_p2_overflow_threshold(std::uint32_t states);

// ---- L1 builds.

// The production builder's state quotients.
// QUENLOR_SKIP_MAX_LENGTH_PARTITIONS and QUENLOR_SKIP_L1_MAX_LENGTH_PARTITIONS
// (any bytes): comma-separated labels, each ASCII-trimmed, empty items
// dropped; partitions listed skip the max-length map.
std::vector<std::string> skip_max_length_for_partition();
std::vector<std::string> skip_l1_max_length_for_partition();

// The list rule of the two above, on a value as set.
std::vector<std::string> parse_partition_label_list(std::string_view text);

// QUENLOR_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS, number; 16384. The most
// tokenizer-state classes the projected single-terminal fast path takes.
std::uint64_t fast_projected_l1_id_map_max_tsids();

// ---- Combined equivalence analysis, terminal paths and L2P routing.

// QUENLOR_SKIP_MAX_LENGTH_PARTITIONS (valid UTF-8): comma-separated labels,
// each Unicode-trimmed, empty ones dropped; a label listed byte for byte
// skips the max-length pass.
bool skip_max_length_for_partition(std::string_view label);

// QUENLOR_PROFILE_L2P_TIMING, presence; off. The L2P build's and the
// analyses' timing lines (CoreSettings::profile_l2p_timing in the core).
bool profile_l2p_timing();

}  // namespace quenlor::terminal_dwa
