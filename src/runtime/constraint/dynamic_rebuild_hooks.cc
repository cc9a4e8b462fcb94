// The lexer-side rebuild steps: eager containment quotients over the safe+
// slice and the terminal observation classes.
#include "runtime/constraint/dynamic_rebuild_steps.h"

#include "runtime/constraint/eager_containment.h"
#include "runtime/constraint/terminal_observation.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

void prepare_eager_containment_quotients(const Constraint& constraint, artifact::DynamicMaskVocab& vocab,
                                         bool slices_prepared, const DynamicRebuildSettings& settings) {
  const artifact::DynamicMaskSliceTrie* safe_plus = vocab.llg_slice(0);
  prepare_eager_containment_quotients(constraint, vocab, slices_prepared,
                                      safe_plus ? &safe_plus->slice_token_bytes : nullptr, settings);
}

void install_terminal_observation_classes(const Constraint& constraint, artifact::DynamicMaskVocab& vocab,
                                          const DynamicRebuildSettings& settings) {
  finalize_terminal_observation_classes(constraint, vocab, false, settings);
}

}  // namespace quenlor::runtime
