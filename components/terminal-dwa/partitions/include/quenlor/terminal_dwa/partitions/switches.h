// Environment switches and limits of the vocabulary partition, its per-
// partition builds and the terminal families.
//
// One value, filled by read(), the only place the room reads the
// environment: where a partition build, a family build, a scoped boundary
// build or an identity refinement starts (and where the few entries other
// components call on their own start), so a process that changes a variable
// between two compiles sees the change. Each field names its variable, its
// value rule (quenlor/invariant/env.h) and its default. The rules the rooms
// share, and the entries several rooms read, are in
// quenlor/terminal_dwa/settings.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenlor/terminal_dwa/branch_active_state_map.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

struct PartitionSettings {
  // ---- Vocabulary partition.

  // QUENLOR_DISABLE_SMALL_GLOBAL_EQUIV_FAST_PATH, presence; off. Set: a
  // small tokenizer's global state map is computed rather than taken as
  // identity.
  bool small_global_equiv_fast_path_disabled = false;
  // QUENLOR_USE_GLOBAL_MAX_LENGTH (valid UTF-8): nothing when unset; off for
  // "", "0" or "false", on otherwise.
  std::optional<bool> use_global_max_length;
  // QUENLOR_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT, untrimmed number
  // with an optional "+"; 2,000,000 when unset or unparsable.
  std::uint64_t global_max_length_stable_signature_cell_limit = 2'000'000;
  // QUENLOR_VOCAB_PARTITION_GENERIC_REFINE, valid UTF-8: on when set to
  // anything but "0" or "false".
  bool vocab_partition_generic_refine = false;
  // QUENLOR_PROVEN_DISJOINT_IMMEDIATE_MERGE_MAX_TOKENIZER_STATES: trimmed, an
  // optional "+", decimal digits as u32; 512 when unset or unparsable; 0
  // accepted.
  std::uint32_t proven_disjoint_immediate_merge_max_tokenizer_states = 512;
  // QUENLOR_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS, by the core's reader
  // (quenlor/terminal_dwa/settings.h); 16384.
  std::uint64_t fast_projected_l1_id_map_max_tsids = 16'384;
  // QUENLOR_PROFILE_L2P_TIMING, by the core's reader; off: the boundary
  // identity refinement's direct road prints its profile line.
  bool profile_l2p_timing = false;

  // The partition scheme and the L2P cost cut's parameters, each as set
  // (valid UTF-8, untrimmed) and judged only where a vocabulary is
  // partitioned, so a bad word stops only a partition that would use it:
  // QUENLOR_PARTITION_SCHEME (printed as given by the partition profile),
  // QUENLOR_L2P_COST_FN and QUENLOR_L2P_COST_OBJECTIVE.
  std::optional<std::string> partition_scheme_text;
  std::optional<std::string> l2p_cost_fn_text;
  std::optional<std::string> l2p_cost_objective_text;
  // QUENLOR_L2P_COST_PARTITIONS, untrimmed number; 10, and 0 counts as 10.
  std::uint64_t l2p_cost_partitions = 10;

  // Unset is "char_type"; "l2p_cost" and "auto_l2p_cost" are the cost
  // schemes; any other word raises "Invalid QUENLOR_PARTITION_SCHEME=...;
  // expected one of: char_type, l2p_cost, auto_l2p_cost" as
  // InternalInvariantViolation.
  PartitionScheme partition_scheme() const;
  // Unset is "size" (and "max"); any word but "size", "size_log", "log_log"
  // and "union_size" ("max" and "sum") raises InternalInvariantViolation.
  L2pCostFn l2p_cost_fn() const;
  L2pCostObjective l2p_cost_objective() const;

  // ---- Partition-local tokenizers (partition_local_tokenizers.h). The
  // partition-local switch rule: on when unset or not UTF-8; set, Unicode-
  // trimmed, any case, off only for "", "0" or "false" ("no" and "off" leave
  // it on).

  // QUENLOR_PARTITION_LOCAL_SYNTHESIS; on. Direct builds and prebuilds.
  bool partition_local_synthesis = true;
  // QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS; on. The further-synthesis
  // rebuild is tried before the structural pair.
  bool fast_partition_local_synthesis = true;
  // QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS; on. The per-partition
  // prebuild.
  bool prebuild_partition_local_synthesis = true;
  // QUENLOR_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON; on. A horizon of
  // half the limit qualifies, and a 5 % reduction (off: 25 %).
  bool partition_local_synthesis_allow_half_horizon = true;
  // QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_HORIZON, number (Unicode-trimmed,
  // 0 allowed); nothing takes the road's own (8 in the direct build, 16 in
  // the prebuild).
  std::optional<std::uint64_t> partition_local_synthesis_min_horizon;
  // QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB, number as above; 2000.
  std::uint64_t partition_local_synthesis_min_vocab = 2000;
  // Label lists as set (valid UTF-8, untrimmed); none when unset:
  // QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER and
  // QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER.
  std::optional<std::string> partition_local_synthesis_filter;
  std::optional<std::string> prebuild_partition_local_synthesis_filter;

  // ---- Branch choices of one partition. The branch switch rule: nothing
  // when unset (each branch's structural default, else off); set, Unicode-
  // trimmed, off for "", "0" or "false", on otherwise.

  // QUENLOR_STRUCTURAL_BRANCH_TOKENIZER, QUENLOR_MATERIALIZE_BRANCH_ACTIVE_
  // TOKENIZER and QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP.
  std::optional<bool> structural_branch_tokenizer;
  std::optional<bool> materialize_branch_active_tokenizer;
  std::optional<bool> inactive_component_branch_state_map;
  // Their filters, QUENLOR_..._FILTER as set (valid UTF-8, untrimmed, case
  // kept); none selects every branch. Consulted only when the branch's
  // switch is on.
  std::optional<std::string> structural_branch_tokenizer_filter;
  std::optional<std::string> materialize_branch_active_tokenizer_filter;
  std::optional<std::string> inactive_component_branch_state_map_filter;

  // QUENLOR_VOCAB_PARTITION_EXACT_L2P (valid UTF-8, Unicode-trimmed, any
  // case); none. "", "0", "off", "false" and "1", "on", "true" are judged
  // by the caller; any other value is a label list, taken as set (untrimmed)
  // from `vocab_partition_exact_l2p_labels` ("" when unset).
  std::optional<std::string> vocab_partition_exact_l2p;
  std::string vocab_partition_exact_l2p_labels;
  // QUENLOR_VOCAB_PARTITION_EXACT_L2P_MIN_TOKENS, number (Unicode-trimmed);
  // nothing takes the caller's default.
  std::optional<std::uint64_t> vocab_partition_exact_l2p_min_tokens;

  // QUENLOR_DISABLE_INACTIVE_COMPONENT_STATE_MAP, presence; off.
  bool inactive_component_state_map_disabled = false;
  // QUENLOR_DISABLE_LISTS_ONLY_TOKEN_MAPS, presence; off: a family build's
  // L1 members fill a token table as long as the vocabulary instead of
  // keeping their classes' members only.
  bool lists_only_token_maps_disabled = false;
  // QUENLOR_PROFILE_INACTIVE_COMPONENTS, presence; off.
  bool inactive_components_profile = false;

  // QUENLOR_USE_PREBUILT_L1_TOKEN_TRIE and QUENLOR_DERIVE_L1_SUBSET_ORDER,
  // phase switch; on.
  bool prebuilt_l1_token_trie = true;
  bool derive_l1_subset_order = true;
  // QUENLOR_COMBINE_L1_SINGLE (valid UTF-8, Unicode-trimmed, any case): none
  // when unset (the partition decides); off for "0" or "false", on
  // otherwise.
  std::optional<bool> combine_l1_single;
  // QUENLOR_FORCE_ALL_L2P, on only for exactly "1" (valid UTF-8, untrimmed).
  bool force_all_l2p = false;
  // QUENLOR_DUMP_L2P_MASKS and QUENLOR_DUMP_L2P_BOUNDARY_VOCAB, presence; off.
  bool dump_l2p_masks = false;
  bool dump_l2p_boundary_vocab = false;
  // QUENLOR_DEBUG_SCOPED_BOUNDARY, presence; off: the scoped boundary
  // build's SCOPED_INPUT and SCOPED_FAMILY lines.
  bool debug_scoped_boundary = false;
  // QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY, presence; off: the identity
  // road also runs its ordinary build and stops when the direct one differs.
  bool validate_boundary_direct_identity = false;
  // QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT, presence; off: a
  // certificate's root support is checked against the computed support.
  bool validate_boundary_certified_root_support = false;
  // The native boundary build's entries, by the falsy-off rule (any bytes,
  // Unicode-trimmed, any case), each on when unset:
  // QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT,
  // QUENLOR_BOUNDARY_BORROWED_NATIVE_SEED and
  // QUENLOR_BOUNDARY_PACK_INITIAL_TSIDS; the direct identity entry is on
  // while QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY,
  // QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE and
  // QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA all are.
  bool boundary_certified_root_support = true;
  bool boundary_borrowed_native_seed = true;
  bool boundary_pack_initial_tsids = true;
  bool boundary_direct_identity_entry = true;
  // QUENLOR_SKIP_L2P_MINIMIZE, presence; off: the direct identity road
  // declines.
  bool skip_l2p_minimize = false;
  // QUENLOR_PROFILE_COMPILE_TOP, presence; off. The partition's timing
  // summary.
  bool profile_compile_top = false;

  // QUENLOR_DEFINITION_SKELETON_REPORT (valid UTF-8, Unicode-trimmed, any
  // case): off when unset, "", "0" or "false", on otherwise ("off"
  // included). The definition reports of every partition.
  bool definition_skeleton_report = false;
  // QUENLOR_DEFINITION_SKELETON_REPORT_FILTER as set (valid UTF-8,
  // untrimmed); none. Comma-separated partition labels, each piece trimmed
  // and compared exactly.
  std::optional<std::string> definition_skeleton_report_filter;
  // QUENLOR_DEFINITION_PHYSICAL_REPORT (valid UTF-8, Unicode-trimmed, any
  // case), consulted only inside the definition reports: on for "", "1" or
  // "true", off otherwise ("yes" included) and when unset.
  bool definition_physical_report = false;
  // QUENLOR_DEFINITION_PHYSICAL_REPORT_FILTER as set (valid UTF-8,
  // untrimmed); none. Comma-separated pieces, each trimmed and matched as a
  // substring of "label.scope".
  std::optional<std::string> definition_physical_report_filter;

  // ---- L2P cost cut and the speculative p2 worker.

  // The automatic choice's limits, untrimmed numbers:
  // QUENLOR_L2P_AUTO_MIN_GRAMMAR_TERMINALS 12 (0 kept),
  // QUENLOR_L2P_AUTO_SECOND_LARGEST_LIMIT 12000 (0 is the default),
  // QUENLOR_L2P_AUTO_MAX_ESTIMATED_L2P_TERMINALS 7 (0 is the default),
  // QUENLOR_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS 6 (0 kept).
  std::uint64_t l2p_auto_min_grammar_terminals = 12;
  std::uint64_t l2p_auto_second_largest_limit = 12000;
  std::uint64_t l2p_auto_max_estimated_l2p_terminals = 7;
  std::uint64_t l2p_auto_min_estimated_l2p_terminals = 6;
  // QUENLOR_DEBUG_SCOPED_FORCE_FULL_VOCAB, presence; off. A scoped cut is
  // the whole vocabulary.
  bool debug_scoped_force_full_vocab = false;
  // QUENLOR_SPECULATIVE_P2_L2P, presence; off. Partition "p2" takes the
  // speculative road.
  bool speculative_p2_l2p = false;
  // QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE, presence; off. Each speculative
  // call also builds the plain result and compares the two.
  bool speculative_p2_strict_reference = false;
  // QUENLOR_PROFILE_REGULAR_PARTITION_BUILD, presence; off. The build lines
  // of the built-in partition's Unicode atoms, rules and rule tokenizer.
  bool profile_regular_partition_build = false;

  // ---- Branch-active state map.

  // QUENLOR_BRANCH_ACTIVE_STATE_MAP, the partition-local switch rule; on.
  bool branch_active_state_map = true;
  // QUENLOR_BRANCH_ACTIVE_STATE_MAP_FILTER: the untrimmed value (valid
  // UTF-8) or nothing.
  std::optional<std::string> branch_active_state_map_filter;
  // QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE as set (valid UTF-8, untrimmed);
  // judged by branch_active_state_map_mode() only where a map is built, so
  // a bad word stops only a build that would use it.
  std::optional<std::string> branch_active_state_map_mode_text;

  // Exactly "structural", "stable" or "kbounded"; unset (or not UTF-8)
  // "stable". Any other value stops with "invalid
  // QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE={quoted}; expected structural,
  // stable, or kbounded".
  BranchActiveStateMapMode branch_active_state_map_mode() const;

  // ---- Scoped partition builds.

  // QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS or
  // QUENLOR_DISABLE_BOUNDARY_PARTITION_PREFIX_SEEDS, presence: a crossing-
  // only scope's partitions keep the scope's whole domain.
  bool boundary_prefix_seeds_disabled = false;

  // ---- The compile context's switches, as the core's value holds them
  // (quenlor/terminal_dwa/settings.h).

  bool compile_profile_enabled = false;
  bool macro_parallelism_disabled = false;

  static PartitionSettings read();
};

// Whether a label list selects `label`: items split at commas and trimmed,
// empty ones ignored, compared exactly.
bool label_list_selects(std::string_view list, std::string_view label);

}  // namespace quenlor::terminal_dwa
