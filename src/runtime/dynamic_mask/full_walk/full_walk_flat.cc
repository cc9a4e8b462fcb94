// The generic full walk of the GLR walk constraint over Flat16 and Flat32
// rows (the road for tries deeper than the dense walk's stack), compiled
// once for the library and every other caller (see the instances at the end
// of full_walk.h).
#include "runtime/dynamic_mask/full_walk/full_walk.h"

namespace quenlor::runtime::dynamic_mask {

QUENLOR_FULL_WALK_GLR_INSTANCES(, FullWalkFlat16);
QUENLOR_FULL_WALK_GLR_INSTANCES(, FullWalkFlat32);

}  // namespace quenlor::runtime::dynamic_mask
