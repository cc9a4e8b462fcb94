// Dynamic masks of recursive compositions: the road every state of a
// composition in the scoped coordinate takes first.
//
// A request is answered from the vocabulary's result cache under the
// state's recursive key, else walked: over the routing table when every
// leaf lexer is plain (recursive_transitions.h), else over the recursive
// provider's configuration coordinates (recursive_provider/provider.h).
// The state's parser map gives the walk roots: one per (entry, accumulator
// part, alternative record), its lexer root in the table's coordinates,
// its record as its pending guard. The finished mask gets the special,
// placeholder and empty-byte corrections and is stored. Additive fills
// (candidate vocabularies) take the same table choice without the cache.
//
// Results: true = the mask is written; false = the road does not apply
// (the caller takes another); an error text = a message for the caller.
// Everything lives for the call on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/parser/step.h"
#include "quenlor/invariant/expected.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/position/parser_state_map.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

// One state's request: its constraint, parser map (scoped coordinate) and
// generation, all borrowed for the call, and the switches read for it.
struct RecursiveMaskRequest {
  const Constraint& constraint;
  const ParserStateMap& parser_states;
  std::uint64_t generation = 0;
  RecursiveFillSwitches switches = RecursiveFillSwitches::read();

  // Over a state: anything that shows its constraint, stacks and generation.
  template <typename State>
  static RecursiveMaskRequest of(const State& state) {
    return {state.constraint(), state.parser_states(), state.generation(),
            RecursiveFillSwitches::read(state.generation())};
  }

  // The routing table of this request's layout, built with its reading of
  // the parser-accumulator cache switch and the intern threshold.
  std::optional<RecursiveFullWalkTransitions> routing_table() const {
    return RecursiveFullWalkTransitions::new_for_parser_routing(constraint, switches);
  }
};

using RecursiveRoots = absl::InlinedVector<DynamicBranch<glr::ParserGss>, 4>;

// Whether the constraint's dynamic masks come from this road: a recursive
// composition whose states are in the scoped coordinate.
bool takes_recursive_mask_road(const Constraint& constraint);

// The words a mask of the constraint needs (the body's).
std::size_t recursive_mask_words(const Constraint& constraint);

// The road's front door: false for a constraint that does not take it (the
// mask untouched). Otherwise a mask shorter than the body stops with "mask
// buffer is smaller than constraint mask", the words past it are zeroed,
// and the cached, table-choosing fill runs over the run-time vocabulary.
Expected<bool, std::string> try_fill_recursive_mask_shared(const RecursiveMaskRequest& request,
                                                           std::span<std::uint32_t> mask);
// `mask`: exactly the body's words.
Expected<bool, std::string> try_fill_recursive_mask_with_vocab(const RecursiveMaskRequest& request,
                                                               std::span<std::uint32_t> mask,
                                                               const artifact::DynamicMaskVocab& vocab);
// The same table choice without the result cache: `scratch` (zeroed by
// the caller, the body's words) gets the mask; `existing` holds the tokens
// the caller has already, which the walk need not decide again.
Expected<bool, std::string> fill_recursive_mask_additive_vocab(const RecursiveMaskRequest& request,
                                                               std::span<std::uint32_t> scratch,
                                                               const artifact::DynamicMaskVocab& vocab,
                                                               std::span<const std::uint32_t> existing);
// The table choice itself, over a routing table the caller has built for
// this request already (none: the layout has none, the provider's fill
// then reports it): the routing walk when every leaf is plain, else the
// provider's, additive when `existing` is given. No result cache.
Expected<bool, std::string> fill_recursive_mask_by_table(const RecursiveMaskRequest& request,
                                                         std::span<std::uint32_t> mask,
                                                         const artifact::DynamicMaskVocab& vocab,
                                                         std::optional<RecursiveFullWalkTransitions> table,
                                                         std::optional<std::span<const std::uint32_t>> existing);

// Runs `fill` under the result cache: a hit copies the stored mask (no
// walk); a miss runs `fill` and stores a mask it wrote. Errors and
// declines are returned without storing.
Expected<bool, std::string> with_recursive_vocab_mask_cache(
    const RecursiveMaskRequest& request, std::span<std::uint32_t> mask, const artifact::DynamicMaskVocab& vocab,
    absl::FunctionRef<Expected<bool, std::string>(std::span<std::uint32_t>)> fill);

// The end passes of every finished recursive mask: special tokens the
// state takes, late-slot placeholders cleared, the empty-byte domain.
void finish_recursive_mask(const RecursiveMaskRequest& request, std::span<std::uint32_t> mask);

}  // namespace quenlor::runtime::dynamic_mask
