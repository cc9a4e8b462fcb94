// The terminals a set of tokenizer states stands for, as the boundary
// analyses read them: those matched there, those still possible from there,
// and whether any of either is foreign to a component. States are read as
// given; callers pass epsilon-closed sets where closure matters.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"

namespace quenlor::compiler::boundary_state_terminals {

// The terminals matched in some state of `states`, ascending and distinct.
std::vector<std::uint32_t> matched_terminals(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states);
// The terminals still possible from some state of `states`, ascending and
// distinct.
std::vector<std::uint32_t> future_terminals(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states);
// Whether some state of `states` matches or can still reach a terminal that
// `ownership` does not give to `component` (terminals past the ownership
// table count as foreign).
bool reaches_foreign(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states,
                     const terminal_dwa::scope::BoundaryOwnership& ownership, std::uint32_t component);

}  // namespace quenlor::compiler::boundary_state_terminals
