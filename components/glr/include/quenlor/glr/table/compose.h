// What composition asks of a child's parse table: how many stack entries a
// finished child occupies, whether its start derives the empty string, and
// which tokens end it.
//
// The last two travel as markers at the end of the display name of the
// augmented start nonterminal (the left side of rule 0), so they go wherever
// the names go (plain records, the compact container) without a field:
//   ...base name, "\0quenlor:embedded-end-token-ids=" ids joined by ",",
//   then "\0quenlor:embedded-nullable-start" last.
// Either marker may be absent; only the nullable-start marker is written
// here (`GLRTable::set_embedded_start_nullable`). The suffix tests compare
// bytes, so a name whose last 32 bytes split a character is just unmarked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quenlor/glr/table/action_row.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::glr::compose {

inline constexpr std::string_view kNullableStartMarker{"\0quenlor:embedded-nullable-start", 32};
inline constexpr std::string_view kEndTokenIdsMarker{"\0quenlor:embedded-end-token-ids=", 32};

// The one state whose end-of-input action is exactly `Accept` (a split that
// accepts does not count). Error: "standalone child table must have exactly
// one EOF accept state, found {}".
Expected<std::uint32_t, std::string> accept_state(std::span<const ActionRow> rows);

// 1 when the child's root goto from state 0 replaces the start entry, else
// 2. `rules` is the table's rule list or the one a loaded constraint keeps
// apart. Errors, checked in this order: "standalone child table contains no
// augmented-start rule", "standalone child augmented-start rule must contain
// exactly one nonterminal, found [...]", accept_state's, "child start row has
// no goto for its root nonterminal", "child root goto targets state {},
// expected accept state {}".
Expected<std::uint32_t, std::string> subgrammar_child_return_pop(const GLRTable& table,
                                                                 std::span<const grammar::Rule> rules);

}  // namespace quenlor::glr::compose
