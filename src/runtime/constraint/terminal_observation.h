// Terminal observation classes of a dynamic constraint: for at most two
// terminals, chosen where lexer states loop widely and the parser often
// admits that terminal alone, the tokenizer states are classed by what the
// terminal can observe from them. The mask cache keys such states by class.
#pragma once

#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

// Whether the classes are built: QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES,
// trimmed, is off for "0", "no", "off", "false" and on for anything else;
// unset, only a vocabulary not already quotiented by the grammar gets them.
bool dynamic_terminal_observation_classes_enabled(bool grammar_quotiented, const DynamicRebuildSettings& settings);

// The classes worth keeping (some class holds two states), ascending by
// terminal; empty with QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE or
// a tokenizer with a virtual runtime.
artifact::DynamicMaskVocab::TerminalObservationClasses build_dynamic_terminal_observation_classes(
    const Constraint& constraint, const DynamicRebuildSettings& settings);

// The rebuild's observation step on the working vocabulary: off gives an
// empty list, restored classes stay, a vocabulary walking through a mask
// tokenizer keeps none, else they are built. Returns the step's milliseconds
// (0 unless `profile`).
double finalize_terminal_observation_classes(const Constraint& constraint, artifact::DynamicMaskVocab& working,
                                             bool profile, const DynamicRebuildSettings& settings);

}  // namespace quenlor::runtime
