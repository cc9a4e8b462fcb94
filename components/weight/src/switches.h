// Environment switches of the weight component.
//
// Each field names its variable, its value rule (quenlor/invariant/env.h)
// and its default. Settings::read() fills them where a codec call starts;
// the public readers below take their fields from it.
//
// Readers declared in public headers, defined with the others in
// switches.cc:
//   token_intersection_mode (weight.h), once per process: every set
//     intersection of every component consults it, so it stays fixed while
//     the process runs.
//   weight_op_memo_max_entries (op_memo.h), where a memo is made.
#pragma once

#include <cstddef>

#include "quenlor/weight/op_memo.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

// The weight component's switches and limits.
struct Settings {
  // QUENLOR_PROFILE_SERIALIZATION, presence; off. The weight pool codec's
  // profile lines.
  bool profile_serialization = false;
  // QUENLOR_EXPERIMENT_TOKEN_INTERSECTION, exact (valid UTF-8, untrimmed,
  // case kept): "memo" and "sweep" select those; unset selects the sweep;
  // anything else, the empty value included, the plain strategy.
  TokenIntersectionMode token_intersection = TokenIntersectionMode::kSweep;
  // QUENLOR_WEIGHT_OP_MEMO_MAX_ENTRIES, number (valid UTF-8); 0 or
  // unparsable gives the default, 262144.
  std::size_t op_memo_max_entries = WeightOpMemo::kDefaultMaxEntries;

  // The only place the component reads the environment.
  static Settings read();
};

}  // namespace quenlor::weight
