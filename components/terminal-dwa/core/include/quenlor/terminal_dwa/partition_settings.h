// The settings that steer the vocabulary partition, each read afresh at
// every call so that a change between two compiles takes effect.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor::terminal_dwa {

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

// The thresholds QUENLOR_P{0,1,2,4}_LONG_TOKEN_OVERFLOW_THRESHOLD, each
// untrimmed: unset (or not UTF-8) gives its cell's threshold in `defaults`;
// "", a lone sign, any character but one leading "+" and digits, overflow
// or 0 give nothing.
CharTypePartitionConfig long_token_overflow_thresholds(const CharTypePartitionConfig& defaults);

// `enable_default_overflows` turns on the default p0 (16), p1 (20) and p4
// (32) thresholds, `automatic_p2_overflow` the default p2 (8).
CharTypePartitionConfig char_type_partition_config(bool enable_default_overflows, bool automatic_p2_overflow);

// Whether the p2 overflow is on by default for a tokenizer of `states`
// states: QUENLOR_P2_OVERFLOW_MIN_TOKENIZER_STATES (5000) <= states <=
// QUENLOR_P2_OVERFLOW_MAX_TOKENIZER_STATES (8192), both trimmed numbers.
bool automatic_p2_overflow_threshold(std::uint32_t states);

// QUENLOR_L2P_COST_PARTITIONS, untrimmed number; 10, and 0 counts as 10.
std::uint64_t l2p_partition_count_from_env();
// QUENLOR_L2P_COST_FN, exact word; size. Any other word raises
// InternalInvariantViolation.
L2pCostFn l2p_partition_cost_fn_from_env();
// QUENLOR_L2P_COST_OBJECTIVE, exact word; max. Any other word raises
// InternalInvariantViolation.
L2pCostObjective l2p_partition_objective_from_env();

// QUENLOR_PARTITION_SCHEME, exact word: unset (or not UTF-8) is
// "char_type"; "l2p_cost" and "auto_l2p_cost" are the cost schemes; any
// other word raises the "Invalid ..." refusal as InternalInvariantViolation.
enum class PartitionScheme : std::uint8_t { CharType, L2pCost, AutoL2pCost };
PartitionScheme partition_scheme_from_env();

// QUENLOR_VOCAB_PARTITION_GENERIC_REFINE, valid UTF-8: on when set to
// anything but "0" or "false".
bool vocab_partition_generic_refine();
// QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN, number; 2^16.
std::uint64_t l2p_reference_max_readings_per_token();
// QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN, number; 2^24.
std::uint64_t l2p_reference_max_labels_per_token();
// QUENLOR_L2P_REFERENCE_MAX_PAIRS, number; 2^28.
std::uint64_t l2p_reference_max_pairs();
// QUENLOR_PROFILE_L2P_TIMING, presence.
bool profile_l2p_timing();

const char* l2p_cost_fn_name(L2pCostFn fn);
const char* l2p_cost_objective_name(L2pCostObjective objective);

}  // namespace quenlor::terminal_dwa
