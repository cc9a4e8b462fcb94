// The original tokens that can still complete one terminal when lexed from
// one tokenizer state, read from the constraint's precomputed possible-match
// weights instead of a scan of the vocabulary trie.
//
// Two queries: a cheap, conservative proof that the set is empty, and a
// visitor over its members. Callers take only a true proof as an answer and
// otherwise ask the visitor; a visitor that declines (incomplete
// possible-match data) sends them to their own trie scan.
#pragma once

#include <cstdint>
#include <optional>

#include <absl/functional/function_ref.h>

#include "quenlor/invariant/diagnostics.h"

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// True: no original token can match `terminal` from `state`. False: some
// internal token that owns original tokens can. None: the data at hand
// cannot tell. First a bounded breadth-first search over the tokenizer (at
// most the longest token's length in bytes, never through a state with
// epsilon moves or of a virtual runtime), then the possible-match weight
// over the state's internal TSIDs. `lines` (the request's
// QUENLOR_PROFILE_DYNAMIC_MASK lines) takes the search's verdict and the
// weight's readiness.
std::optional<bool> possible_match_original_tokens_definitely_empty(const Constraint& constraint, std::uint32_t state,
                                                                    std::uint32_t terminal, diag::Sink lines = {});

// Calls `visit` with every original token of the possible-match set of
// (`state`, `terminal`): the internal tokens the weight gives the state's
// TSIDs, expanded through the internal token groups in increasing internal
// order (the internal ids themselves in the identity token space). False,
// having visited nothing, when the possible-match data is not complete or a
// virtual runtime's state cannot be projected onto the static tables' keys.
bool visit_possible_match_original_tokens(const Constraint& constraint, std::uint32_t state, std::uint32_t terminal,
                                          absl::FunctionRef<void(std::uint32_t)> visit);

}  // namespace quenlor::runtime
