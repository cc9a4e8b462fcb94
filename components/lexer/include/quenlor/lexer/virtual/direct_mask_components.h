// Direct-mask components: finished single-group terminal automata appended to
// a tokenizer as new physical states, reached from state 0 by an epsilon
// edge, instead of being compiled into its product. An alias group serves
// several terminals with identical automata from one appended copy: its
// accepting and live states are marked for every terminal of the group.
//
// The installation keeps the tokenizer consistent: possible futures (only
// state 0's when nothing leads back into it, else recomputed whole), the
// terminals' byte sets and the terminal residual coordinates, whose new rows
// name the appended states. The caller holds the tokenizer exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

struct DirectMaskAliasGroup {
  std::shared_ptr<const DFA> component;  // exactly one group, group 0
  std::uint32_t entry = 0;               // a state of the component
  std::vector<std::uint32_t> terminals;  // ascending; the first is the primary
};

// Appends every group in list order. A group with no terminals, a terminal
// at or above the terminal count or an entry outside its component is
// skipped, the others still installed. False only when the coordinate table
// cannot take the groups (a terminal in two groups, an overflow): the DFA
// has then been extended already and the caller must discard the
// tokenizer. QUENLOR_PROFILE_TOKENIZER_TIMING (presence, read per call)
// prints a "[quenlor/profile][direct_mask_install]" line.
bool install_direct_mask_component_alias_groups(Tokenizer& tokenizer, std::vector<DirectMaskAliasGroup> groups);

// Each (component, entry, terminal) as a group of one terminal.
bool install_direct_mask_components_shared(
    Tokenizer& tokenizer, std::vector<std::tuple<std::shared_ptr<const DFA>, std::uint32_t, std::uint32_t>> components);

// The coordinate table after appending groups (terminals, component) whose
// states follow the table's rows in group order: the old rows lose the
// groups' terminals, each appended state s gets a row of (t, s) for the
// terminals t of its group, and each such terminal's own DFA becomes its
// component (group 0, no certificate). None when a terminal is outside the
// per-terminal lists or occurs in two groups, or on u32 overflow.
std::optional<TerminalResidualCoordinates> replace_terminal_alias_groups_with_appended_dfas(
    const TerminalResidualCoordinates& table,
    const std::vector<std::pair<std::vector<std::uint32_t>, std::shared_ptr<const DFA>>>& groups);

}  // namespace quenlor::lexer
