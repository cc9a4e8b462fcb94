// The lexer-side rebuild steps that the quotient and observation builders
// fill in; until they exist both leave the vocabulary as it is.
#include "runtime/constraint/dynamic_rebuild_steps.h"

namespace quenlor::runtime {

void prepare_eager_containment_quotients(const Constraint&, artifact::DynamicMaskVocab&, bool) {}

void install_terminal_observation_classes(const Constraint&, artifact::DynamicMaskVocab&) {}

}  // namespace quenlor::runtime
