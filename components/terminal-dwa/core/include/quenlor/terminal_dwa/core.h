// The terminal-DWA rooms' common ground: the views of a tokenizer (flat
// transition tables, the analysis trie, token-bounded and relevant-powerset
// views), the grammar helpers and follow sets, byte classes and character
// types, the partition settings, the partition schedule over the compile
// pools, single-terminal tests, terminal-DWA equivalence, boundary scopes
// and crossing paths, ignore erasure and synthetic terminal plans.
//
// Code outside terminal DWAs includes this header, not the ones behind it.
#pragma once

#include "quenlor/terminal_dwa/analysis_trie.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/finalize_ignore.h"
#include "quenlor/terminal_dwa/first_steps.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/scope/boundary_scope.h"
#include "quenlor/terminal_dwa/scope/crossing_paths.h"
#include "quenlor/terminal_dwa/set_walker.h"
#include "quenlor/terminal_dwa/settings.h"
#include "quenlor/terminal_dwa/single_terminal.h"
#include "quenlor/terminal_dwa/synthetic_plan.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/terminal_dwa/types.h"
