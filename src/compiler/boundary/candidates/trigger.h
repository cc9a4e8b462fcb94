// Boundary triggers of a compiled constraint: the model tokens inside which
// control can pass from this component to another one (at its end, or into
// a slot a child grammar fills) while more bytes of the same token follow.
//
// The token form lists, ascending, every token that can complete a trigger
// terminal strictly inside itself. Trigger terminals are those after which a
// component boundary can come: every terminal without a composition summary,
// else the terminals that can end the root, those a sub-grammar slot may
// follow, and the ignore terminal. Installing a trigger drops the saved body
// cache. The exact form needs native template components: it builds the
// token form first, then the automaton over the parser's stack labels from
// the token form's list (compiler/boundary/candidates/exact_trigger.h); a parser it cannot
// characterize fails with a Compilation error, a second build keeps the
// automaton there.
//
// Failures are texts (callers wrap them as Compilation errors); a constraint
// with neither a template parser nor a retained LR table is an invariant
// failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenlor/base/bitset.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler {

// Installs the link fields of a loaded constraint's kept composition
// metadata (reset tokens, grammar summary, trigger, boundary summary); a
// compiled constraint keeps none. Errors are the metadata decoder's texts.
std::optional<std::string> materialize_composition_link_metadata_for_compilation(runtime::Constraint& constraint);

// Kind 0 leaves the trigger as it is, 1 builds the token form, any other
// value the exact form.
std::optional<std::string> build_boundary_trigger(runtime::Constraint& constraint, std::uint8_t kind);
std::optional<std::string> build_boundary_token_trigger(runtime::Constraint& constraint);
std::optional<std::string> build_exact_boundary_trigger(runtime::Constraint& constraint);

// The trigger terminals of a constraint (capacity: its terminal count).
base::BitSet boundary_trigger_terminals(const runtime::Constraint& constraint);
// The tokenizer state a new terminal starts from after a match.
std::uint32_t boundary_restart_state(const runtime::Constraint& constraint);

}  // namespace quenlor::compiler
