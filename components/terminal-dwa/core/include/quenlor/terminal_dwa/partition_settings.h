// The character-type cells' configuration and the names of the L2P cost
// settings. The readers of the partition settings (scheme, cost cut,
// overflow thresholds) are in quenlor/terminal_dwa/settings.h, each read
// afresh at every call so that a change between two compiles takes effect.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

// `enable_default_overflows` turns on the default p0 (16), p1 (20) and p4
// (32) thresholds, `automatic_p2_overflow` the default p2 (8).
CharTypePartitionConfig char_type_partition_config(bool enable_default_overflows, bool automatic_p2_overflow);

const char* l2p_cost_fn_name(L2pCostFn fn);
const char* l2p_cost_objective_name(L2pCostObjective objective);

}  // namespace quenlor::terminal_dwa
