// Environment switches of the weight component.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. "Once" entries are read at first use and kept for the
// process; the others are read at each call, so that a test or a caller may
// turn them on between two calls.
//
// Entries declared in public headers, defined with the others in
// switches.cc:
//   token_intersection_mode (weight.h), once:
//     QUENLOR_EXPERIMENT_TOKEN_INTERSECTION, exact (valid UTF-8, untrimmed,
//     case kept): "memo" and "sweep" select those; unset selects the sweep;
//     anything else, the empty value included, the plain strategy.
//   weight_op_memo_max_entries (op_memo.h), once:
//     QUENLOR_WEIGHT_OP_MEMO_MAX_ENTRIES, number (valid UTF-8); 0 or
//     unparsable gives the default, 262144.
#pragma once

namespace quenlor::weight {

// QUENLOR_PROFILE_SERIALIZATION, presence; off, each call. The weight pool
// codec's profile lines.
bool profile_serialization();

}  // namespace quenlor::weight
