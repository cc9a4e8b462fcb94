// Corrections applied to a finished body mask.
//
// The mask roads judge tokens by the grammar terminals their bytes lex as.
// Three kinds of token need more: special tokens that lex as a special-token
// terminal (set when the stacks take that terminal), tokens with empty bytes
// (kept only when they are special tokens the stacks take), and placeholder
// tokens of late-bound sub-grammars (never allowed until linked). Every pass
// touches only ids whose word lies inside the mask it is given.
#include <algorithm>

#include "runtime/commit/commit.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {

namespace {

bool bit_set(std::span<const std::uint32_t> mask, std::uint32_t id) {
  return id / 32 < mask.size() && (mask[id / 32] >> (id % 32) & 1u) != 0;
}

void set_bit(std::span<std::uint32_t> mask, std::uint32_t id) {
  if (id / 32 < mask.size()) mask[id / 32] |= std::uint32_t{1} << (id % 32);
}

void clear_bit(std::span<std::uint32_t> mask, std::uint32_t id) {
  if (id / 32 < mask.size()) mask[id / 32] &= ~(std::uint32_t{1} << (id % 32));
}

bool is_placeholder_terminal(const Constraint& constraint, std::uint32_t terminal) {
  return std::any_of(constraint.late_grammar_slots.begin(), constraint.late_grammar_slots.end(),
                     [&](const LateGrammarSlot& slot) { return slot.terminal_id == terminal; });
}

// Whether the stacks at the reset state take some special-token terminal of
// `token` and leave at least one stack.
bool special_token_advances(const ConstraintState& state, std::uint32_t token) {
  const std::optional<ParserGss> advanced =
      commit::advance_special_token_paths(state.constraint(), state.parser_states(), token);
  return advanced.has_value() && !advanced->is_empty();
}

}  // namespace

bool is_recursive_segmented_constraint(const Constraint& constraint) {
  // The overlay record does not yet carry segmented components, so no
  // constraint of this build is recursive segmented.
  (void)constraint;
  return false;
}

bool is_control_path_constraint(const Constraint& constraint) {
  if (is_recursive_segmented_constraint(constraint)) return true;
  // Template parsers carry no composition programs in this build.
  if (constraint.template_parser != nullptr) return false;
  return !commit::lr_table(constraint).control_terminals.empty();
}

void ConstraintState::update_control_special_token_mask(std::span<std::uint32_t> mask) const {
  const Constraint& constraint = *constraint_;
  if (constraint.special_token_terminals.empty()) return;
  if (constraint.template_parser == nullptr && !is_control_path_constraint(constraint)) return;
  std::optional<std::uint32_t> previous;
  for (const SpecialTokenTerminal& pair : constraint.special_token_terminals) {
    if (is_placeholder_terminal(constraint, pair.terminal_id)) continue;
    // One advance per run of pairs of the same token.
    if (previous == pair.token_id) continue;
    previous = pair.token_id;
    if (special_token_advances(*this, pair.token_id)) set_bit(mask, pair.token_id);
  }
}

void ConstraintState::enforce_empty_byte_token_domain(std::span<std::uint32_t> mask) const {
  const Constraint& constraint = *constraint_;
  if (constraint.empty_byte_token_ids.empty()) return;
  if (constraint.template_parser == nullptr && constraint.runtime_backend != ConstraintRuntimeBackend::Dynamic &&
      !is_recursive_segmented_constraint(constraint)) {
    return;
  }
  for (std::size_t i = 0; i < constraint.empty_byte_token_ids.size(); ++i) {
    const std::uint32_t id = constraint.empty_byte_token_ids[i];
    if (!bit_set(mask, id)) continue;
    const std::span<const SpecialTokenTerminal> pairs = special_token_pairs_of(constraint.special_token_terminals, id);
    const bool special = std::any_of(pairs.begin(), pairs.end(), [&](const SpecialTokenTerminal& pair) {
      return !is_placeholder_terminal(constraint, pair.terminal_id);
    });
    if (!special || !special_token_advances(*this, id)) clear_bit(mask, id);
  }
}

void ConstraintState::clear_late_grammar_placeholder_mask(std::span<std::uint32_t> mask) const {
  const Constraint& constraint = *constraint_;
  for (const SpecialTokenTerminal& pair : constraint.special_token_terminals) {
    if (is_placeholder_terminal(constraint, pair.terminal_id)) clear_bit(mask, pair.token_id);
  }
  enforce_empty_byte_token_domain(mask);
}

}  // namespace quenlor::runtime
