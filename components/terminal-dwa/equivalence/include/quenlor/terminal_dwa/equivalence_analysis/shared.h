// The combined equivalence analysis works on token positions (the tokens in
// ascending id order) and on the states of a tokenizer view. Before the
// expensive analyses tokens whose byte-class sequences are equal fold into
// one representative; afterwards classes over representatives expand back
// to every token and become the id maps the terminal-DWA build stores.
// Everything here is a pure function of its arguments; an index outside the
// documented range is a broken invariant of the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa::equivalence_analysis {

// Lists of positions; for disjoint ascending lists the set order is the
// order of their smallest members.
using ClassSet = std::set<std::vector<std::uint32_t>>;

struct TokenDedup {
  std::vector<std::string> representatives;            // one byte string per dedup class
  std::vector<std::uint32_t> representative_positions;  // per class, its representative's position
  std::vector<std::uint32_t> token_to_representative;   // per position, its class
};

// The vocabulary's token positions in ascending byte-string order; computed
// once per vocabulary and kept in its derived-data cache (shared, immutable).
struct VocabLexicalEntryOrder {
  std::vector<std::uint32_t> positions;
};
std::shared_ptr<const VocabLexicalEntryOrder> lexical_entry_order(const vocab::Vocab& vocab);
// Stores in `child` (the parent's entries at the ascending
// `parent_positions`) the parent's order restricted to its tokens: the same
// order its own stable sort gives, read in one pass over the parent's
// (computed and cached in the parent if it has none). Positions that do not
// ascend or lie outside the parent are an invariant stop.
void inherit_lexical_entry_order(const vocab::Vocab& parent, const vocab::Vocab& child,
                                 std::span<const std::size_t> parent_positions);

// Tokens of equal length and equal class at every byte share a class,
// represented by its first position. Without `order` classes are numbered
// by first position; with it (every representative position listed once)
// in the order it lists them. `ordered` (unless
// QUENLOR_DISABLE_ORDERED_TOKEN_DEDUP) takes an order that lists every
// position: identity classes over a byte-sorted order are its runs, with
// the representatives copied once in their final order; the same classes
// and numbering as the road by position.
TokenDedup deduplicate_tokens_by_byte_class(std::span<const std::string_view> tokens, const ByteClasses& classes,
                                            std::span<const std::uint32_t> order = {});
TokenDedup deduplicate_tokens_by_byte_class(std::span<const std::string_view> tokens, const ByteClasses& classes,
                                            std::span<const std::uint32_t> order, bool ordered);

// Classes over representative indexes to classes over token positions.
ClassSet expand_vocab_classes(ClassSet classes, std::span<const std::uint32_t> token_to_representative,
                              std::size_t num_representatives);
// The first member's byte string of every class, in set order.
std::vector<std::string> representative_tokens_for_vocab_classes(const ClassSet& classes,
                                                                 std::span<const std::string_view> tokens);
// One more than the largest group id any state lists; 0 without any.
std::size_t tokenizer_group_count(const TokenizerView& view);

// Classes over token ids (`token_ids` per position), ordered by smallest id,
// which represents its class; members keep their class order.
artifact::ManyToOneIdMap build_vocab_map(const ClassSet& classes, std::span<const std::uint32_t> token_ids,
                                         std::uint32_t max_token_id);
// The same classes with ascending member lists and no forward table.
artifact::ManyToOneIdMap build_vocab_group_map(const ClassSet& classes, std::span<const std::uint32_t> token_ids);
// One singleton class per distinct id, ascending.
artifact::ManyToOneIdMap build_identity_vocab_map(std::span<const std::uint32_t> token_ids, std::uint32_t max_token_id);

}  // namespace quenlor::terminal_dwa::equivalence_analysis
