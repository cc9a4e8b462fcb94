// The tokens the vocabulary walk cannot judge, settled once per computed mask.
//
// The walk decides a token by the terminals its bytes lex as. Three kinds of
// token need the parser directly: special tokens, which a state can also take
// by id through a special-token terminal; placeholder tokens of sub-grammars
// not linked yet, which are never allowed; and tokens without bytes, allowed
// only as special tokens. A special-token terminal counts as taken exactly
// when a commit of it would advance some stack at the reset tokenizer state,
// after the pending guards that forbid it there are pruned.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/position/parser_state_map.h"

namespace quenlor::runtime::dynamic_mask {

// On a finished body mask of the state with `parser_states`, in this order:
// sets every special token whose terminal (not a placeholder) is taken;
// clears every token bound to a placeholder terminal; clears every token
// without bytes that no taken special-token terminal carries. Ids whose word
// lies past the mask are left alone.
void apply_token_corrections(const Constraint& constraint, const ParserStateMap& parser_states,
                             std::span<std::uint32_t> mask);
// The same over a map in the constraint's own coordinate (a scoped
// composition's leaf reset states), as the token commit reads it; the only
// form for compositions whose leaves have virtual states, which the exact
// path's union cannot name.
void apply_token_corrections_at_own_resets(const Constraint& constraint, const ParserStateMap& parser_states,
                                           std::span<std::uint32_t> mask);

}  // namespace quenlor::runtime::dynamic_mask
