// The dense walk of the GLR walk constraint over cached subset tables and
// the lazy-union table, compiled once for the library and every other
// caller (see the instances at the end of kernel.h).
#include "runtime/dynamic_mask/full_walk_dense/kernel.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

QUENLOR_DENSE_KERNEL_GLR_INSTANCES(, FullWalkCachedSubset16);
QUENLOR_DENSE_KERNEL_GLR_INSTANCES(, DenseLazyUnionTable<lexer::Tokenizer>);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
