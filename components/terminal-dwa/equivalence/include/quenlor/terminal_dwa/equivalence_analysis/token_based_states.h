// Token-based state equivalence: which analysed tokenizer states no token of
// a vocabulary tells apart.
//
// Reading a token from a state gives a trellis node: the end state or death,
// the position after the last match of every group met, and for each match
// inside the token the node of the rest read from the scanner's reset state
// under the follow restriction of that group. Nodes are compared through
// 128-bit hashes built bottom-up (a token's suffix nodes from the last
// suffix to the first, per follow context). Phases of tokens (a discovery
// sample of long tokens, then contiguous batches of the byte-sorted
// vocabulary) give each still-splittable state the weighted sum of its node
// hashes, and the partition is refined by these sums; every state walks a
// phase's tokens as a trie, resuming at the prefix shared with the previous
// token. Equal 128-bit sums count as equal behaviour. Parallel parts keep
// input order, so the result depends on neither thread count nor
// scheduling; nothing outlives a call but the shared base's lazily built
// class table.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"

namespace quenlor::terminal_dwa::equivalence_analysis {

using u128 = unsigned __int128;
inline constexpr std::uint32_t kNoTransition = 0xFFFFFFFFu;

// The groups that may not follow each group; a missing or empty row is no
// restriction. Rows are borrowed.
struct FollowRows {
  enum class Kind : std::uint8_t { Dense, DenseRefs, Sparse };
  Kind kind = Kind::Dense;
  std::optional<std::span<const base::BitSet>> dense;
  std::span<const base::BitSet* const> refs;
  const std::map<std::uint32_t, base::BitSet>* sparse = nullptr;

  const base::BitSet* row(std::uint64_t group) const;
  // Dense: the slice length; refs: their length; sparse: one past the
  // largest key or member (0 when empty).
  std::uint64_t num_groups_hint() const;
};

// Groups with equal non-empty rows share a context; context 0 is none.
struct FollowContextTable {
  std::vector<std::size_t> group_context;
  std::vector<const base::BitSet*> contexts;  // entry 0 null

  static FollowContextTable build(std::uint64_t groups, const FollowRows& rows);
  std::size_t num_contexts() const { return contexts.size(); }
};

// F_c[x]: the hash of state x's possible future groups outside the row of
// context c, for every context.
std::vector<std::vector<u128>> build_future_group_hashes_by_context(const FollowContextTable& table,
                                                                    std::span<const FlatDfaState> states);

// The node hash of every suffix start of one token from one reset state,
// context-major (entry c * token_len + v).
struct TokenSuffixHashes {
  std::vector<u128> hashes;
  std::size_t token_len = 0;
  std::size_t num_contexts = 0;
};

inline constexpr u128 kDeadNodeStart = (u128{0xD1551FAAAA15976Full} << 64) | 0x26017F515927ACE2ull;
inline constexpr std::uint64_t kChildAtTokenEnd = 0xA11CEA5EA11CEA5Eull;

u128 fmix128(u128 x);
u128 absorb128(u128 h, u128 w, std::uint64_t k);

// The node hash under context 0: end state `end` (none: dead), positions
// (-1: none) with their set bits, limit `limit` (the token length), the
// future table F, and the child table (needed for a position inside the
// token, else "child suffix hashes required for live edge").
u128 hash_trellis_node_from_positions(std::optional<std::uint32_t> end, std::span<const std::int32_t> positions,
                                      std::span<const std::uint64_t> bits, std::size_t limit, std::span<const u128> F,
                                      const FollowContextTable& table, const TokenSuffixHashes* children);

// The class-compressed transitions a call walks: state * classes + class.
struct ClassTransitions {
  std::span<const std::uint32_t> table;
  std::array<std::uint8_t, 256> byte_to_class{};
  std::size_t num_classes = 256;
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const {
    return table[std::size_t{state} * num_classes + byte_to_class[byte]];
  }
};

// What the suffix hashes of a run's tokens read, the same for every token.
struct SuffixHashTables {
  const ClassTransitions& transitions;
  std::span<const FlatDfaState> states;
  std::span<const std::uint8_t> has_future;
  const FollowContextTable& table;
  const std::vector<std::vector<u128>>& futures;
};

// `positions` and `bits` are scratch over the groups: clear on entry and
// on return.
TokenSuffixHashes build_token_suffix_hashes_fused(std::string_view token, std::uint32_t reset,
                                                  const SuffixHashTables& tables, std::vector<std::int32_t>& positions,
                                                  std::vector<std::uint64_t>& bits);

// The same, filling only the contexts flagged in `read` (one flag per
// context); the others stay 0. A context no matchable group leads to is
// never read as a child, so its row need not be hashed.
TokenSuffixHashes build_token_suffix_hashes_for_contexts(std::string_view token, std::uint32_t reset,
                                                         const SuffixHashTables& tables,
                                                         std::vector<std::int32_t>& positions,
                                                         std::vector<std::uint64_t>& bits,
                                                         std::span<const std::uint8_t> read);

struct TokenBasedStateInput {
  const TokenizerView* view = nullptr;
  std::span<const std::string> tokens;
  std::span<const std::uint64_t> analysed_states;  // non-empty, below the state count
  FollowRows follow_rows;
  std::optional<std::uint64_t> batch_limit;
  std::optional<std::uint64_t> batch_size;
  std::optional<bool> early_stop;
  bool confirm_with_representatives = false;
  const vocab_equiv::SharedVocabDfaBase* shared_base = nullptr;
  bool raw_transitions = false;
  bool initial_finalizers = false;
  std::optional<std::span<const std::uint64_t>> reset_states;  // one per analysed state
};

// Entry i: the first analysed state (lowest position) of analysed state i's
// class. A reset state outside the view stops with "invalid scanner reset
// state".
std::vector<std::uint64_t> find_state_equivalence_classes_token_based(const TokenBasedStateInput& input);

// The wrappers; each answers an empty list with an empty result.
std::vector<std::uint64_t> find_state_equivalence_classes_with_disallowed_and_shared_base(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::span<const base::BitSet>> disallowed, const vocab_equiv::SharedVocabDfaBase* shared_base);
std::vector<std::uint64_t> find_state_equivalence_classes_with_disallowed_and_shared_base_with_initial_finalizers(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::span<const base::BitSet>> disallowed, const vocab_equiv::SharedVocabDfaBase* shared_base);
std::vector<std::uint64_t> find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::uint64_t> batch_limit, std::optional<std::uint64_t> batch_size, std::optional<bool> early_stop,
    std::optional<std::span<const base::BitSet>> disallowed, const vocab_equiv::SharedVocabDfaBase* shared_base);
std::vector<std::uint64_t>
find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base_with_initial_finalizers(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::span<const base::BitSet>> disallowed, const vocab_equiv::SharedVocabDfaBase* shared_base);
std::vector<std::uint64_t> find_state_equivalence_classes_with_sparse_disallowed_and_raw_transitions_with_initial_finalizers(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    const std::map<std::uint32_t, base::BitSet>& disallowed);
// One reset state per analysed state ("one scanner reset state is required
// per analyzed state" otherwise); batches of QUENLOR_SYNTH_VOCAB_CERT_BATCH_SIZE.
std::vector<std::uint64_t> find_state_equivalence_classes_with_state_resets(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::span<const base::BitSet>> disallowed, std::span<const std::uint64_t> reset_states,
    bool initial_finalizers);

// Entry i of `states` joins the class keyed by entry i of `mapping`.
std::set<std::set<std::uint64_t>> mapping_to_equivalence_classes(std::span<const std::uint64_t> states,
                                                                 std::span<const std::uint64_t> mapping);

// The settings' discovery sample size: unset gives 125 from 512 analysed
// states and 4,096 tokens up, else 0.
std::uint64_t discovery_sample_size(std::uint64_t tokens, std::uint64_t states,
                                    const StateEquivalenceSettings& settings);

}  // namespace quenlor::terminal_dwa::equivalence_analysis
