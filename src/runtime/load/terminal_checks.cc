#include "runtime/load/terminal_checks.h"

#include <utility>

namespace quenlor::runtime::load {

std::optional<TerminalFault> check_terminal_refs(const TerminalRefs& r) {
  const std::uint32_t n = r.tokenizer_terminals;
  if (r.table_terminals != n) return TerminalFault::TableCount;
  if (r.display_names != n) return TerminalFault::DisplayNames;
  if (r.ignore_terminal && *r.ignore_terminal >= n) return TerminalFault::IgnoreTerminal;
  const std::span<const SpecialTokenTerminal> special = r.special_token_terminals;
  for (std::size_t i = 0; i < special.size(); ++i) {
    if (special[i].terminal_id >= n) return TerminalFault::SpecialTokenTerminal;
    if (i > 0 && std::pair(special[i - 1].token_id, special[i - 1].terminal_id) >=
                     std::pair(special[i].token_id, special[i].terminal_id)) {
      return TerminalFault::SpecialTokenOrder;
    }
  }
  for (const LateGrammarSlot& slot : r.late_grammar_slots) {
    if (slot.terminal_id >= n) return TerminalFault::LateGrammarSlot;
  }
  return std::nullopt;
}

}  // namespace quenlor::runtime::load
