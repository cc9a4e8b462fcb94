// Token bytes and vocabulary queries; see token_queries.h.
#include "runtime/constraint/token_queries.h"

#include <algorithm>

#include "runtime/prepared_completion/prepared_completion.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {
namespace {

bool is_late_slot_terminal(const Constraint& constraint, std::uint32_t terminal) {
  return std::any_of(constraint.composition.late_grammar_slots.begin(), constraint.composition.late_grammar_slots.end(),
                     [&](const LateGrammarSlot& slot) { return slot.terminal_id == terminal; });
}

}  // namespace

std::optional<std::string_view> lookup_token_bytes(const Constraint& constraint, std::uint32_t token_id) {
  if (constraint.packed_token_bytes != nullptr) return constraint.packed_token_bytes->get(token_id);
  const vocab::VocabEntries& entries = *constraint.token_bytes;
  if (std::optional<std::size_t> index = entries.find(token_id)) return entries.bytes_at(*index);
  return std::nullopt;
}

std::shared_ptr<const vocab::VocabEntries> token_bytes_entries(const Constraint& constraint) {
  if (constraint.packed_token_bytes != nullptr) return constraint.packed_token_bytes->materialize();
  return constraint.token_bytes;
}

std::optional<std::uint32_t> body_max_original_token_id(const Constraint& constraint) {
  std::optional<std::uint32_t> best;
  if (const vocab::PackedTokenBytes* packed = constraint.packed_token_bytes.get()) {
    if (packed->size() != 0) best = packed->token_id_at(packed->size() - 1);
  } else if (!constraint.token_bytes->empty()) {
    best = constraint.token_bytes->ids().back();
  }
  for (const SpecialTokenTerminal& special : constraint.special_token_terminals) {
    if (is_late_slot_terminal(constraint, special.terminal_id)) continue;
    best = best.has_value() ? std::max(*best, special.token_id) : special.token_id;
  }
  return best;
}

std::optional<std::uint32_t> max_original_token_id(const Constraint& constraint) {
  std::optional<std::uint32_t> best = body_max_original_token_id(constraint);
  if (!constraint.end_tokens.empty()) {
    const std::uint32_t last = constraint.end_tokens[constraint.end_tokens.size() - 1];
    best = best.has_value() ? std::max(*best, last) : last;
  }
  return best;
}

bool is_end_token(const Constraint& constraint, std::uint32_t token_id) {
  const Table<std::uint32_t>& ends = constraint.end_tokens;
  if (ends.empty()) return false;
  const std::uint32_t* first = &ends[0];
  return std::binary_search(first, first + ends.size(), token_id);
}

bool has_special_token_id(const Constraint& constraint, std::uint32_t token_id) {
  const std::span<const SpecialTokenTerminal> pairs = special_token_pairs_of(constraint.special_token_terminals, token_id);
  return std::any_of(pairs.begin(), pairs.end(), [&](const SpecialTokenTerminal& s) {
    return !is_late_slot_terminal(constraint, s.terminal_id);
  });
}

std::size_t max_token_byte_len(const Constraint& constraint) {
  std::size_t longest = 0;
  for_each_token_bytes(constraint, [&](std::uint32_t, std::string_view bytes) { longest = std::max(longest, bytes.size()); });
  return longest;
}

bool token_bytes_match_vocab(const Constraint& constraint, const vocab::Vocab& vocab) {
  const vocab::VocabEntries& entries = vocab.entries();
  if (const vocab::PackedTokenBytes* packed = constraint.packed_token_bytes.get()) {
    if (packed->size() != entries.size()) return false;
    bool same = true;
    std::size_t i = 0;
    packed->for_each([&](std::uint32_t id, std::string_view bytes) {
      same = same && id == entries.id_at(i) && bytes == entries.bytes_at(i);
      ++i;
    });
    return same;
  }
  if (vocab.shared_entries() == constraint.token_bytes) return true;
  return entries == *constraint.token_bytes;
}

bool table_has_ambiguity(const Constraint& constraint) {
  return constraint.retained_table().has_ambiguity();
}

const lexer::Tokenizer& effective_tokenizer(const Constraint& constraint) {
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Static &&
      !constraint.tokenizer->virtual_residuals().empty()) {
    const lexer::Tokenizer* finite = constraint.dynamic_tables.dynamic_mask_vocab.mask_tokenizer().get();
    if (finite == nullptr) {
      fail_internal_invariant("Static virtual-residual constraint requires its finite observation tokenizer");
    }
    return *finite;
  }
  return *constraint.tokenizer;
}

bool completion_index_is_current(const Constraint& constraint) {
  const auto& index = constraint.boundary_completion_index;
  return index != nullptr && index->tokenizer().get() == &effective_tokenizer(constraint);
}

std::size_t mask_len(const Constraint& constraint) { return mask_words_for(max_original_token_id(constraint)); }

std::size_t body_mask_len(const Constraint& constraint) {
  return mask_words_for(body_max_original_token_id(constraint));
}

std::uint32_t initial_tokenizer_state(const Constraint& constraint) {
  if (!constraint.static_tables.runtime_source_state_offset.has_value() || constraint.static_tables.runtime_product_exact_source_states.empty()) {
    return 0;
  }
  const std::uint32_t first = constraint.static_tables.runtime_product_exact_source_states.front();
  return first == 0xFFFFFFFF ? 0 : *constraint.static_tables.runtime_source_state_offset + first;
}

}  // namespace quenlor::runtime
