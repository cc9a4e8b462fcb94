// Token bytes and vocabulary queries of a compiled constraint.
//
// A constraint carries the byte string of every model token it knows (the
// vocabulary's shared entry table), special tokens bound to terminals and
// end tokens. These read-only queries size a caller's token mask, tell
// special tokens apart and test whether the constraint was built for a given
// vocabulary. Special tokens whose terminal is an unlinked sub-grammar
// placeholder count nowhere. Safe on a shared constraint from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quenlor/vocab/packed_token_bytes.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// Token bytes come from one of two stores: the vocabulary's entry table, or
// a packed table read in place from a loaded artifact. Commit, walk and mask
// read them only through the queries below.

// Calls f(token id, bytes) for every token with a byte string, ascending ids.
template <typename F>
void for_each_token_bytes(const Constraint& constraint, F&& f) {
  if (constraint.packed_token_bytes != nullptr) {
    constraint.packed_token_bytes->for_each(f);
    return;
  }
  const vocab::VocabEntries& entries = *constraint.token_bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) f(entries.id_at(i), entries.bytes_at(i));
}

// The bytes of one token, or nothing when it has none.
std::optional<std::string_view> lookup_token_bytes(const Constraint& constraint, std::uint32_t token_id);
// How many tokens have byte strings in the store.
inline std::size_t token_bytes_count(const Constraint& constraint) {
  return constraint.packed_token_bytes != nullptr ? constraint.packed_token_bytes->size()
                                                  : constraint.token_bytes->size();
}

// The whole store as an entry table, for the builders that take one (the
// packed store is copied out; only rebuilds ask).
std::shared_ptr<const vocab::VocabEntries> token_bytes_entries(const Constraint& constraint);

// The largest token id of the body: byte strings and special tokens.
std::optional<std::uint32_t> body_max_original_token_id(const Constraint& constraint);
// The body's largest id or the largest end token, whichever is larger.
std::optional<std::uint32_t> max_original_token_id(const Constraint& constraint);

// Mask words that hold token ids up to `largest`: largest / 32 + 1, or 0
// without a token. Every mask length is counted by this one rule.
inline std::size_t mask_words_for(std::optional<std::uint32_t> largest) {
  return largest.has_value() ? std::size_t{*largest} / 32 + 1 : 0;
}
// Whether `token_id` is one of the end tokens (kept ascending).
bool is_end_token(const Constraint& constraint, std::uint32_t token_id);
// Whether a usable special-token pair binds `token_id`.
bool has_special_token_id(const Constraint& constraint, std::uint32_t token_id);
// Length of the longest token byte string; 0 without tokens.
std::size_t max_token_byte_len(const Constraint& constraint);
// Whether the constraint's token bytes are those of `vocab`.
bool token_bytes_match_vocab(const Constraint& constraint, const vocab::Vocab& vocab);
// Whether the parser may hold several stacks at once.
bool table_has_ambiguity(const Constraint& constraint);

// The lexer the constraint's tokens are read with: its tokenizer, or for a
// Static constraint with virtual residual states the finite observation
// tokenizer its mask vocabulary walks instead, which must exist (else the
// invariant failure "Static virtual-residual constraint requires its finite
// observation tokenizer"). Borrowed from the constraint.
const lexer::Tokenizer& effective_tokenizer(const Constraint& constraint);

// Whether the constraint holds a certified completion index built for its
// effective tokenizer, the one condition under which the index serves the
// installation and is saved again.
bool completion_index_is_current(const Constraint& constraint);

// Words of a caller's token mask: (largest body or end token id) / 32 + 1;
// 0 when the constraint knows no token.
std::size_t mask_len(const Constraint& constraint);
// Words the mask roads work on: largest body token id / 32 + 1; 0 when the
// body knows no token.
std::size_t body_mask_len(const Constraint& constraint);

// The tokenizer state lexing restarts in after a completed terminal.
std::uint32_t initial_tokenizer_state(const Constraint& constraint);

}  // namespace quenlor::runtime
