// Dispatch components of a built tokenizer, cut out as standalone DFAs.
//
// A partitioned tokenizer is an epsilon root (state 0) that fans out into one
// component automaton per partition. When dispatch from the root is
// deterministic and the components share no state, each root with the
// states it reaches can be cut out again, renumbered locally and kept with
// the lists that lead back to the tokenizer. Rebuilding a tokenizer
// component by component starts from these; the definition reports also cut
// out the single-terminal components, grown by the states no component owns.
//
// Everything here only reads the tokenizer and returns fresh values; several
// calls may run at once on one shared tokenizer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

struct ExtractedDispatchComponent {
  // Local group j is tokenizer terminal terminals[j]: the terminals the
  // component's root can still reach, ascending.
  std::vector<std::uint64_t> terminals;
  // Local state k is tokenizer state source_states[k]; entry 0 is the root.
  std::vector<std::uint32_t> source_states;
  // One state per entry of source_states, one group per entry of terminals.
  DFA dfa;
};

// One component per dispatch root, in root order; none without
// deterministic, disjoint dispatch or when some component cannot be cut out.
std::optional<std::vector<ExtractedDispatchComponent>> extract_dispatch_components(const Tokenizer& tokenizer);

// The component of `root` over the given states (consumed: they become
// source_states, ascending with the root swapped to the front). None when the
// list is empty or lacks the root, the root reaches no terminal, or some
// edge, finalizer or future leaves the listed states or the root's
// terminals. A virtual-runtime state cannot be cut out either (none). A root
// or listed state beyond the tokenizer's states raises
// InternalInvariantViolation.
std::optional<ExtractedDispatchComponent> extract_dispatch_component_from_states(const Tokenizer& tokenizer,
                                                                                 std::uint32_t root,
                                                                                 std::vector<std::uint32_t> states);

// The single-terminal components, in root order, each grown by the unowned
// states (reached by no root) that can only belong to it: states whose
// labels name its terminal alone, their forward closure over unlabelled or
// same-labelled states, and states all of whose successors it owns. A
// component that cannot be cut out is skipped. None only without
// deterministic, disjoint dispatch. With QUENLOR_DEFINITION_PHYSICAL_REPORT
// set, prints one definition_dispatch_augmented line.
std::optional<std::vector<ExtractedDispatchComponent>> extract_augmented_singleton_dispatch_components(
    const Tokenizer& tokenizer);

}  // namespace quenlor::lexer
