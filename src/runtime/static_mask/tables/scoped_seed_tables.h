// The static tables of a composed constraint whose states are scoped
// (`uses_scoped_state_coordinate`): its masks come from the components' own
// static roads and from its boundary shards, whose seeds read the composed
// tables in the scoped coordinate, not in the composed tokenizer's.
#pragma once

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::static_mask {

// Rebuilds the composed tables' TSID relation, exclusion states and seed
// tables over the layout's scoped tokenizer states, from the overlay's TSID
// image (one list per scoped state). Without an image of the layout's
// length the tables keep no seeds: the shards then decline, and the masks
// come from the dynamic engine. With a finite observation the TSID groups
// are the identity over its keys, the exclusion coordinate. The possible
// matches stay as installed.
void rebuild_scoped_static_tables(Constraint& constraint);

}  // namespace quenlor::runtime::static_mask
