// The generic full walk of the GLR walk constraint over lexer-configuration
// transitions, compiled once for the library and every other caller (see
// the instances at the end of full_walk.h). Its own unit: with the other
// kernels it made the dynamic mask entry the slowest compile of the build.
#include "runtime/dynamic_mask/full_walk/full_walk.h"

namespace quenlor::runtime::dynamic_mask {

QUENLOR_FULL_WALK_GLR_INSTANCES(, FullWalkConfigTransitions);

}  // namespace quenlor::runtime::dynamic_mask
