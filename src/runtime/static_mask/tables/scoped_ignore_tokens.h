// The tokens a composed constraint may take straight from its parser's
// ability to skip a terminal (white space, comments), without walking them
// through the lexer: per skip terminal, the tokens whose bytes are only
// that terminal's text (zero or more complete matches, then a match or a
// live start of one), and the (fused, suffix) token pairs whose fused bytes
// are the terminal's text followed by exactly the suffix token's bytes.
//
// Special tokens take no role: a special token's bytes never lex as a skip
// terminal, so it is neither an only-token, nor a fused token, nor a suffix.
// The skip terminals are the template parser's when there is one, else the
// retained LR table's.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::static_mask {

struct StaticRebuildSettings;

struct ScopedIgnoreTokens {
  ScopedIgnoreOnlyTokens only_tokens;
  ScopedIgnorePrefixFusions prefix_fusions;
};

// Both tables for every skip terminal, regardless of switch and overlay:
// terminals ascending, only-tokens ascending, pairs by (byte length of the
// fused token, fused id, suffix id); a terminal with neither is left out,
// as is one whose expression is unknown, compiles with epsilon moves or
// matches the empty text or whose automaton passes the lexer's limits.
// Terminals are scanned in parallel; the result does not depend on the
// pool. More than `max_pairs` pairs over all terminals
// (QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS) is a resource-limit error. Stops
// with the LR-access message for a constraint with neither a template parser
// nor an LR table.
ScopedIgnoreTokens scoped_ignore_runtime_tokens(const Constraint& constraint, std::uint64_t max_pairs);

// The rebuild's step: the tables above when the constraint has a
// composition overlay and the rebuild's scoped-ignore switch is on,
// otherwise both emptied.
void compute_scoped_ignore_runtime_tokens(Constraint& constraint, const StaticRebuildSettings& settings);

}  // namespace quenlor::runtime::static_mask
