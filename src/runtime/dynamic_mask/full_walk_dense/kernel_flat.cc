// The dense walk of the GLR walk constraint over plain Flat16 and Flat32
// cells, compiled once for the library and every other caller (see the
// instances at the end of kernel.h).
#include "runtime/dynamic_mask/full_walk_dense/kernel.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

QUENLOR_DENSE_KERNEL_GLR_INSTANCES(, FullWalkDenseFlat<std::uint16_t>);
QUENLOR_DENSE_KERNEL_GLR_INSTANCES(, FullWalkDenseFlat<std::uint32_t>);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
