// Which candidate tokens can cross out of a boundary scope's component.
//
// A token crosses when, lexed from the scope's initial tokenizer states and
// restarting from the reset states after every completed terminal, it can
// end in or past a terminal the component does not own: after its last byte
// an own-side state can still complete or continue a foreign terminal, or a
// foreign terminal completed at that byte, or the side reached after a
// foreign completion inside the token still holds a live state. Tokens are
// walked as a byte trie (sorted byte strings, one frontier per byte), so
// shared prefixes are stepped once and equal strings share one answer.
//
// The reference lets any terminal follow any other. The follow variant also
// carries per state the terminals the parser may accept next, so completions
// and continuations the grammar forbids do not count; its answer is
// contained in the reference's. Every guard or limit gives nothing: the
// caller then keeps its whole candidate vocabulary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_token_support {

// Token byte total of one call; frontier state work of one call.
inline constexpr std::uint64_t kMaxTokenBytes = 262144;
inline constexpr std::uint64_t kMaxStateSteps = 12000000;

struct TokenSupport {
  std::vector<std::uint32_t> tokens;  // ascending
  std::uint64_t byte_prefixes = 0;    // frontiers pushed, one per stepped byte
  std::uint64_t state_steps = 0;
  std::uint64_t max_frontier = 0;
};

// Interned follow masks over T terminals: id 0 is the empty mask, id 1 the
// full one. At most kMaxMasks masks (and, when `max_total_words` is given,
// at most that many words over all of them); the join memo stops growing at
// kMaxJoinMemo entries and later unions are recomputed.
class FollowMasks {
 public:
  static constexpr std::size_t kMaxMasks = 8192;
  static constexpr std::size_t kMaxJoinMemo = 262144;

  FollowMasks(std::size_t terminals, std::optional<std::uint64_t> max_total_words = std::nullopt);

  std::optional<std::uint32_t> intern(std::vector<std::uint64_t> words);
  std::optional<std::uint32_t> join(std::uint32_t a, std::uint32_t b);
  // An id past the stored masks is an invariant failure.
  bool contains(std::uint32_t id, std::uint32_t terminal) const;
  bool meets(std::uint32_t id, std::span<const std::uint64_t> words) const;
  const std::vector<std::uint64_t>& words(std::uint32_t id) const;
  std::size_t size() const { return masks_.size(); }
  std::size_t word_count() const { return words_; }

 private:
  std::size_t words_;
  std::optional<std::uint64_t> max_total_words_;
  std::vector<std::vector<std::uint64_t>> masks_;
  std::map<std::vector<std::uint64_t>, std::uint32_t> index_;
  std::unordered_map<std::uint64_t, std::uint32_t> memo_;  // (smaller id << 32 | larger id)
};

// The follow mask of every terminal m < T: all terminals, less disallowed[m]
// and plus the transparent terminals unless m is transparent itself, less
// extra_adjacency[m] in every case. The transparent terminals are the ignore
// terminal and the follow-transparent ones below T. Nothing when an intern
// fails.
std::optional<std::vector<std::uint32_t>> terminal_follow_masks(FollowMasks& masks, std::uint32_t terminals,
                                                               const std::map<std::uint32_t, base::BitSet>& disallowed,
                                                               std::optional<std::uint32_t> ignore_terminal,
                                                               const base::BitSet* follow_transparent,
                                                               const std::map<std::uint32_t, base::BitSet>* extra_adjacency);

// The transparent flags of terminals below `terminals`.
std::vector<bool> transparent_terminals(std::uint32_t terminals, std::optional<std::uint32_t> ignore_terminal,
                                        const base::BitSet* follow_transparent);
// The follow mask words of one terminal m by the recipe above; `full` holds
// every terminal and `transparent` has one flag per terminal.
std::vector<std::uint64_t> follow_row_words(std::uint32_t m, const std::vector<bool>& transparent,
                                            const std::vector<std::uint64_t>& full,
                                            const std::map<std::uint32_t, base::BitSet>& disallowed,
                                            const std::map<std::uint32_t, base::BitSet>* extra_adjacency);

// The epsilon flags and the flat table of one tokenizer, prepared once for
// all shards. Borrows both; the table must have num_states x 256 cells
// (u32::MAX = no transition).
struct PreparedSupportTransitions {
  std::vector<bool> epsilon;
  const lexer::Tokenizer* tokenizer = nullptr;
  const std::vector<std::uint32_t>* transitions = nullptr;

  PreparedSupportTransitions(const lexer::Tokenizer& tokenizer, const std::vector<std::uint32_t>& table);
};

// The reference support: any terminal may follow any other. Nothing for an
// empty vocabulary, an initial flag list of another length than the state
// count, virtual states, or past a limit.
std::optional<TokenSupport> crossing_token_support(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                   const std::vector<bool>& initial,
                                                   std::span<const std::uint32_t> owners, std::uint32_t component);

// The follow-aware support. Prepared transitions of another tokenizer object
// are an invariant failure. Nothing without terminals or as the reference
// does, except that an empty vocabulary gives an empty support.
std::optional<TokenSupport> crossing_token_support_with_prepared_transitions(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::vector<bool>& initial,
    std::span<const std::uint32_t> owners, std::uint32_t component,
    const std::map<std::uint32_t, base::BitSet>& disallowed, std::optional<std::uint32_t> ignore_terminal,
    const base::BitSet* follow_transparent, const std::map<std::uint32_t, base::BitSet>* extra_adjacency,
    const PreparedSupportTransitions* prepared);

// ---- Shared by the supports of this analysis.

// Vocabulary entry indices by byte string (a proper prefix first), ties by
// ascending id; nothing when the bytes sum past kMaxTokenBytes.
std::optional<std::vector<std::size_t>> tokens_in_trie_order(const vocab::Vocab& vocab);
// The vocabulary's distinct byte strings, sorted; nothing when a token is
// empty or longer than `max_token_len`, or the bytes sum past kMaxTokenBytes.
std::optional<std::vector<std::string_view>> sorted_token_strings(const vocab::Vocab& vocab,
                                                                  std::size_t max_token_len);
// The common prefix length of two byte strings.
std::size_t common_prefix(std::string_view a, std::string_view b);
// Tokenizer::deterministic_reset_states sorted and without repeats.
lexer::StateList sorted_reset_states(const lexer::Tokenizer& tokenizer);
// Whether every state below the state count is a plain state and the
// tokenizer has no virtual residual runtime.
bool plain_states_only(const lexer::Tokenizer& tokenizer);

}  // namespace quenlor::compiler::boundary_token_support
