// Raising the two abort kinds. Kept out of line so that call sites stay small
// on hot paths: a check costs a branch and a call only when it fails.
#include "quenlor/invariant/invariant.h"

namespace quenlor {

void fail_internal_invariant(std::string message) {
  throw InternalInvariantViolation(std::move(message));
}

void fail_compilation_resource_limit(std::string message) {
  throw CompilationResourceLimit(std::move(message));
}

}  // namespace quenlor
