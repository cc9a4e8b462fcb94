// Tokenizer-state and vocabulary-token equivalence: state maps and the passes
// that refine them (bounded search, max length, NFA and restricted
// observation) with their pipeline; the analysis DFA, token signatures and the
// batched driver of vocabulary equivalence with its common-atom preclasses;
// token-based state equivalence; and the vocabulary-exact certification of a
// smaller tokenizer's states.
//
// Code outside terminal DWAs includes this header, not the ones behind it.
#pragma once

#include "quenlor/terminal_dwa/equivalence_analysis/shared.h"
#include "quenlor/terminal_dwa/equivalence_analysis/token_based_states.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/pipeline.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "quenlor/terminal_dwa/vocab_exact_certification.h"
