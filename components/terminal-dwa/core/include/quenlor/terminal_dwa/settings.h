// The environment switches and limits that the terminal-DWA rooms share: the
// rules of their tables and the entries more than one room reads.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. "Once" entries are read at first use and kept for the
// process; the others are read at each call, which a compile makes once per
// compile or once per partition.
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
// Each room keeps its own table (<room>/src/switches.h and switches.cc);
// this header holds the rules the rooms' tables share and the entries read
// in more than one room, defined in core/src/switches.cc. Readers that a
// public header declares (char_type.h, schedule.h, terminal_paths.h,
// l2p_routing.h, family_merge.h, branch_tokenizers.h, global_max_length.h,
// single_terminal.h, native_boundary/policy.h, partition_settings.h and
// others) are defined in the table of the header's room.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

// ---- The native boundary build's entries, by the default-on rule, read at
// each call: QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT,
// QUENLOR_BOUNDARY_BORROWED_NATIVE_SEED and QUENLOR_BOUNDARY_PACK_INITIAL_TSIDS;
// the direct identity entry is on while QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY,
// QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE and
// QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA all are.
bool boundary_certified_root_support();
bool boundary_borrowed_native_seed();
bool boundary_pack_initial_tsids();
bool boundary_direct_identity_entry();

// ---- Vocabulary partition.

// QUENLOR_PARTITION_SCHEME as set (valid UTF-8, untrimmed); none. Judged by
// partition_scheme_from_env(), printed as given by the partition profile.
std::optional<std::string> partition_scheme_text();

// ---- L1 builds.

// The production builder's state quotients, read once unless noted.
// QUENLOR_SKIP_MAX_LENGTH_PARTITIONS and QUENLOR_SKIP_L1_MAX_LENGTH_PARTITIONS
// (any bytes): comma-separated labels, each ASCII-trimmed, empty items
// dropped; partitions listed skip the max-length map.
const std::vector<std::string>& skip_max_length_for_partition();
const std::vector<std::string>& skip_l1_max_length_for_partition();

// The list rule of the two above, on a value as set.
std::vector<std::string> parse_partition_label_list(std::string_view text);

// ---- Combined equivalence analysis.

// QUENLOR_SKIP_MAX_LENGTH_PARTITIONS, once: comma-separated labels, each
// trimmed, empty ones dropped; a label listed byte for byte skips the
// max-length pass.
bool skip_max_length_for_partition(std::string_view label);

// ---- Branch-active state map and the projected fast path's limit.

// QUENLOR_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS, number, once; 16384. The
// most tokenizer-state classes the projected single-terminal fast path
// takes.
std::uint64_t fast_projected_l1_id_map_max_tsids();

}  // namespace quenlor::terminal_dwa
