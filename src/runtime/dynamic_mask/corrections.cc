// Special-token, placeholder and empty-byte corrections (see the header).
#include "runtime/dynamic_mask/corrections.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "runtime/commit/commit.h"
#include "runtime/position/mask_bits.h"

namespace quenlor::runtime::dynamic_mask {
namespace {

using mask_bits::bit_set;
using mask_bits::clear_bit;
using mask_bits::set_bit;

// Which special-token terminals the state takes. A binding of many ids shares
// one terminal, so each terminal is asked of the parser once.
class TakenTerminals {
 public:
  TakenTerminals(const Constraint& constraint, const ParserStateMap& parser_states, bool own_resets)
      : constraint_(constraint), parser_states_(parser_states), own_resets_(own_resets) {
    for (const LateGrammarSlot& slot : constraint.composition.late_grammar_slots) placeholders_.push_back(slot.terminal_id);
    std::sort(placeholders_.begin(), placeholders_.end());
  }

  bool placeholder(std::uint32_t terminal) const {
    return std::binary_search(placeholders_.begin(), placeholders_.end(), terminal);
  }

  bool taken(std::uint32_t terminal) {
    if (placeholder(terminal)) return false;
    const auto [it, fresh] = answers_.try_emplace(terminal, false);
    if (fresh) {
      it->second = own_resets_ ? commit::special_terminal_advances_at_own_resets(constraint_, parser_states_, terminal)
                               : commit::special_terminal_advances(constraint_, parser_states_, terminal);
    }
    return it->second;
  }

 private:
  const Constraint& constraint_;
  const ParserStateMap& parser_states_;
  bool own_resets_;
  absl::InlinedVector<std::uint32_t, 4> placeholders_;
  absl::flat_hash_map<std::uint32_t, bool> answers_;
};

void apply_corrections_in(const Constraint& constraint, const ParserStateMap& parser_states,
                          std::span<std::uint32_t> mask, bool own_resets) {
  const std::span<const SpecialTokenTerminal> specials = constraint.special_token_terminals;
  if (specials.empty() && constraint.empty_byte_token_ids.empty()) return;
  TakenTerminals terminals(constraint, parser_states, own_resets);
  for (const SpecialTokenTerminal& pair : specials) {
    if (terminals.taken(pair.terminal_id)) set_bit(mask, pair.token_id);
  }
  for (const SpecialTokenTerminal& pair : specials) {
    if (terminals.placeholder(pair.terminal_id)) clear_bit(mask, pair.token_id);
  }
  for (std::size_t i = 0; i < constraint.empty_byte_token_ids.size(); ++i) {
    const std::uint32_t id = constraint.empty_byte_token_ids[i];
    if (!bit_set(mask, id)) continue;
    const std::span<const SpecialTokenTerminal> pairs = special_token_pairs_of(specials, id);
    const bool special = std::any_of(pairs.begin(), pairs.end(), [&](const SpecialTokenTerminal& pair) {
      return terminals.taken(pair.terminal_id);
    });
    if (!special) clear_bit(mask, id);
  }
}

}  // namespace

void apply_token_corrections(const Constraint& constraint, const ParserStateMap& parser_states,
                             std::span<std::uint32_t> mask) {
  apply_corrections_in(constraint, parser_states, mask, /*own_resets=*/false);
}

void apply_token_corrections_at_own_resets(const Constraint& constraint, const ParserStateMap& parser_states,
                                           std::span<std::uint32_t> mask) {
  apply_corrections_in(constraint, parser_states, mask, /*own_resets=*/true);
}

}  // namespace quenlor::runtime::dynamic_mask
