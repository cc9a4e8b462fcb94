// The terminal ids a loaded constraint stores beside its tokenizer: the run
// time indexes per-terminal arrays by them unchecked, so every loader checks
// them against the tokenizer before installing them. The check names the
// fault; each loader words it in its own message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::load {

struct TerminalRefs {
  std::uint32_t tokenizer_terminals = 0;
  std::uint32_t table_terminals = 0;
  std::size_t display_names = 0;
  std::optional<std::uint32_t> ignore_terminal;
  std::span<const SpecialTokenTerminal> special_token_terminals;
  std::span<const LateGrammarSlot> late_grammar_slots;
};

enum class TerminalFault {
  TableCount,            // the parse table's terminal count is not the tokenizer's
  DisplayNames,          // not one display name per terminal
  IgnoreTerminal,        // out of range
  SpecialTokenTerminal,  // out of range
  SpecialTokenOrder,     // pairs not strictly ascending (lookups binary-search them)
  LateGrammarSlot,       // out of range
};

// The first fault in the order of the enumeration.
std::optional<TerminalFault> check_terminal_refs(const TerminalRefs& refs);

}  // namespace quenlor::runtime::load
