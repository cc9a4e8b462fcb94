// While a late grammar slot is open, the byte-less model tokens that stand
// for it (placeholder special tokens) must map to no internal token, so that
// no mask offers them. Compiles, links and loads call this on a record
// nobody shares yet and rebuild the record's run-time caches when it
// reports a change.
#pragma once

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// Drops the placeholder-only tokens of the open slots from the token map,
// rebuilds the inverse and drops every internal-token mask cache and the
// saved body (built with the old map). Internal tokens reached only through
// a placeholder keep their number with an empty token list. A token that
// also serves a terminal that is no open slot stays. True when the map
// changed; nothing is touched otherwise.
bool sanitize_late_grammar_placeholder_token_domain(Constraint& constraint);

}  // namespace quenlor::runtime
