// The projected L1 front and its finite kernel, with the finish the scan
// builders share.
//
// The finite kernel treats the partition's distinct token strings as one
// finite language: a radix trie over them is walked from every raw
// tokenizer state through a lazily built subset scanner, giving per state a
// profile (runs of token indices that end alive with one terminal
// signature). States with equal profiles share a class, token strings with
// equal columns over the classes share a token class, and the common finish
// turns the class-by-class signature table into the id maps and the
// two-state L1 DWA.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/once_value.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/l1_identity_order.h"

namespace quenlor::lexer {
class SingletonEpsilonClosures;  // quenlor/lexer/dfa.h
}  // namespace quenlor::lexer

namespace quenlor::terminal_dwa::l1 {

namespace common {

// Groups with equal entries in every row share a class; classes are
// numbered by their first group, which represents them. No rows: one class
// (when there are groups); no groups: none.
struct CompactColumns {
  std::vector<std::uint32_t> group_class;
  std::vector<std::uint32_t> representatives;
  std::uint32_t class_count = 0;
};
CompactColumns compact_columns(const std::vector<std::vector<std::uint32_t>>& rows, std::size_t group_count,
                               std::size_t cell_count);

// With `binding`, raw states outside `domain` lose their class and the rows
// still used are renumbered by first use over raw states 0, 1, ...; fails
// "an exact L1 initial-state domain requires a state map",
// "exact L1 initial-state domain must cover the raw tokenizer coordinate" or
// "L1 state class lies outside row domain".
void restrict_state_domain(const artifact::ManyToOneIdMap* domain, bool binding,
                           std::vector<std::uint32_t>& state_map, std::vector<std::vector<std::uint32_t>>& rows);

// Token ids grouped by their string: group g holds the members from
// offset g up to offset g + 1, all groups in one array. A large
// vocabulary's groups are nearly all single tokens, which a list per group
// paid an allocation (and a page of heap per hundred) for.
class TokenGroups {
 public:
  TokenGroups() = default;
  TokenGroups(std::initializer_list<std::vector<std::uint32_t>> groups) {
    for (const std::vector<std::uint32_t>& members : groups) {
      members_.insert(members_.end(), members.begin(), members.end());
      offsets_.push_back(static_cast<std::uint32_t>(members_.size()));
    }
  }
  std::size_t size() const { return offsets_.size() - 1; }
  bool empty() const { return offsets_.size() == 1; }
  // Every group's members together.
  std::size_t members() const { return members_.size(); }
  std::span<const std::uint32_t> operator[](std::size_t g) const {
    return std::span<const std::uint32_t>(members_).subspan(offsets_[g], offsets_[g + 1] - offsets_[g]);
  }
  void reserve(std::size_t groups, std::size_t members) {
    offsets_.reserve(groups + 1);
    members_.reserve(members);
  }
  // A group of one token after the others.
  void add_group(std::uint32_t token) {
    members_.push_back(token);
    offsets_.push_back(static_cast<std::uint32_t>(members_.size()));
  }
  // One more token in the last group.
  void add_to_last(std::uint32_t token) {
    members_.push_back(token);
    ++offsets_.back();
  }
  bool operator==(const TokenGroups&) const = default;

 private:
  std::vector<std::uint32_t> offsets_{0};
  std::vector<std::uint32_t> members_;
};
// (token id, group index) pairs in the order the member lists keep.
using TokenGroupPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The token map of groups and their classes. Without pairs the member lists
// are ascending; with them they keep the pairs' order. With pairs that list
// exactly the groups' members, `count_by_groups` sizes the class lists from
// the groups' sizes instead of from the pairs (the same sizes, one cheaper
// pass; off under QUENLOR_DISABLE_L1_GROUP_COUNTED_VOCAB_MAP); fails "L1
// token pairs list more tokens than their groups" when they disagree.
artifact::ManyToOneIdMap direct_vocab_id_map(std::uint32_t max_token_id, const TokenGroups& groups,
                                             std::span<const std::uint32_t> group_classes,
                                             std::uint32_t class_count, const TokenGroupPairs* pairs,
                                             bool count_by_groups);
// The same without the original-to-internal table.
artifact::ManyToOneIdMap grouped_vocab_id_map(const TokenGroups& groups, std::span<const std::uint32_t> group_classes,
                                              std::uint32_t class_count, const TokenGroupPairs* pairs,
                                              bool count_by_groups);
// QUENLOR_L1_DIRECT_VOCAB_MAP when set; else on for "p1" and "p2", when the
// tokens come as id-ordered pairs, and for a vocabulary of under a
// sixteenth of the id range. Both roads give the same map; the other one
// fills a table over every token id and scans it twice, which a small
// partition paid many times over its own size.
bool direct_vocab_map_enabled(const BuildContext& context, bool ordered_pairs, const L1Settings& settings);

// Per terminal, per row, the token classes its transition allows.
using PerTerminalRows = std::vector<std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>>;
// The L1 DWA of those lists: one transition per terminal with rows, from the
// start state into the one final state; `per_terminal` is consumed.
weighted_automata::DWA one_step_terminal_dwa(PerTerminalRows& per_terminal);
// The same over lists that lie elsewhere.
using PerTerminalSpans = std::vector<std::vector<std::pair<std::uint32_t, std::span<const std::uint32_t>>>>;
weighted_automata::DWA one_step_terminal_dwa(const PerTerminalSpans& per_terminal);

struct Finished {
  LocalIdMapTerminalDwa result;
  std::uint32_t state_classes = 0;
  std::uint32_t token_classes = 0;
  double compact_ms = 0;
  double build_ms = 0;
};

// A table of rows (one per state class, one cell id per token group) to the
// id maps and the L1 DWA; nothing when no row is left or no cell names a
// terminal (the id maps alone in vocabulary-only mode). `cells[c]` lists
// terminal ids; `state_map` gives each raw state its row, or u32::MAX.
std::optional<Finished> finish(const BuildContext& context, const TokenGroups& groups,
                               const std::vector<std::vector<std::uint32_t>>& cells,
                               std::vector<std::uint32_t> state_map, std::vector<std::vector<std::uint32_t>> rows,
                               std::chrono::steady_clock::time_point start, double scan_ms,
                               const L1Settings& settings);
// The same over rows already compacted: entry k is the cell of token class
// k, `group_classes` the class of every group.
std::optional<Finished> finish_compacted(const BuildContext& context, const TokenGroups& groups,
                                         const std::vector<std::vector<std::uint32_t>>& cells,
                                         std::vector<std::uint32_t> state_map,
                                         std::vector<std::vector<std::uint32_t>> rows,
                                         std::span<const std::uint32_t> group_classes,
                                         std::chrono::steady_clock::time_point start, double scan_ms,
                                         double compact_ms, const L1Settings& settings,
                                         const TokenGroupPairs* pairs = nullptr);

}  // namespace common

namespace projected {

// Input bytes whose targets agree in every raw state share a class,
// numbered by its smallest byte, which represents it. `bytes` ascending.
struct ByteClasses {
  std::vector<std::uint8_t> representatives;
  std::array<std::uint8_t, 256> rep_of{};  // 0 for bytes not given
};
ByteClasses quotient_input_bytes(const BuildContext& context, std::span<const std::uint8_t> bytes);
// The same classes by refining the partition state by state: the road
// `quotient_input_bytes` takes when two different columns share a hash.
ByteClasses refine_input_bytes(const BuildContext& context, std::span<const std::uint8_t> bytes);

// The distinct strings read backwards as a trie: one node per distinct
// suffix, numbered by depth (every node after its parent), node 0 the root.
struct ReverseVocabTrie {
  std::vector<std::uint32_t> parent;       // u32::MAX for the root
  std::vector<std::uint8_t> edge_byte;     // the byte from the parent (0 for the root)
  std::vector<std::uint32_t> string_node;  // per string, where its reversal ends
};

// The reverse trie of strings that live as long as this value, built on
// the second request and kept: walking each string once costs a first
// compile less than building the trie, which only later compiles earn back,
// so a vocabulary made for one compile never pays for it. Null on the
// first request. Safe to call from several threads; every call must pass
// the same strings.
class SecondRequestReverseTrie {
 public:
  std::shared_ptr<const ReverseVocabTrie> get(std::span<const std::string_view> strings,
                                              const L1Settings& settings) const;

 private:
  mutable std::atomic<std::uint32_t> requests_{0};
  fork_safe::OnceValue<std::shared_ptr<const ReverseVocabTrie>> trie_;
};

// The distinct token strings in identity order and, per string, its token
// ids ascending; with a prepared (parent) order the order is filtered from
// it instead of sorting the vocabulary. With `pairs`, also every (token id,
// string index) pair ascending by token id, read off the order's positions.
struct UniqueVocab {
  common::TokenGroups token_groups;
  std::vector<std::string_view> strings;
  common::TokenGroupPairs token_to_string;  // with `pairs` only
  std::shared_ptr<const L1IdentityVocabOrder> order;  // keeps the strings alive
};
UniqueVocab unique_vocab(const vocab::Vocab& vocab, const L1Settings& settings,
                         const L1IdentityVocabOrder* prepared = nullptr,
                         bool pairs = false);
// The same, shared: without a prepared order the strings are a function of
// the vocabulary alone, so they are kept in its derived-data cache (released
// with the vocabulary) and a partition's later compiles read them again. The
// first form computed is kept; the other (`pairs` differs) and every form
// over a prepared order are computed per call. One entry per partition
// vocabulary, so the whole is bounded by the vocabulary: on the 131k-token
// Tekken vocabulary a process holds about 30 MiB more with the entries (and
// their reverse tries) of every partition in use.
std::shared_ptr<const UniqueVocab> shared_unique_vocab(const vocab::Vocab& vocab, const L1Settings& settings,
                                                       const L1IdentityVocabOrder* prepared, bool pairs);
// The reverse trie of the cached strings (in the cached form's order), built
// on the second request. Null on the first request, or without cached
// strings.
std::shared_ptr<const ReverseVocabTrie> cached_unique_reverse_trie(const vocab::Vocab& vocab,
                                                                   const L1Settings& settings);

enum class ProjectedKernel : std::uint8_t { Finite, Residual };
std::string_view projected_kernel_name(ProjectedKernel kernel);
// The partition lists, the small-p2 rule, then QUENLOR_L1_PROJECTED_KERNEL
// (auto, finite/trie/vocab, residual/dfa); another name stops the compile.
ProjectedKernel projected_kernel(const BuildContext& context, const L1Settings& settings);
// The size table over active terminals, tokens and relevant bytes.
ProjectedKernel projected_kernel_auto(const BuildContext& context);

using ByteSet = std::array<std::uint64_t, 4>;
inline bool byte_set_has(const ByteSet& set, std::uint8_t b) { return (set[b >> 6] >> (b & 63)) & 1; }
inline void byte_set_add(ByteSet& set, std::uint8_t b) { set[b >> 6] |= std::uint64_t{1} << (b & 63); }

// A radix trie over ascending distinct strings; node 0 is the root, whose
// label is always empty.
struct FiniteTrieNode {
  static constexpr std::uint32_t kNoTerminal = 0xFFFFFFFFu;
  std::uint32_t terminal = kNoTerminal;  // the string ending here (= range_start)
  std::vector<std::uint32_t> children;   // ascending by first label byte
  std::uint32_t representative = 0;      // a string of the range; labels are read from it
  ByteSet subtree_bytes{};               // every byte on a label strictly below
  std::uint32_t label_start = 0;
  std::uint32_t label_end = 0;  // the node's depth
  std::uint32_t range_start = 0;
  std::uint32_t range_end = 0;
};
struct FiniteTrie {
  std::vector<FiniteTrieNode> nodes;
  static FiniteTrie build(std::span<const std::string_view> strings);
};

// A profile: runs of token indices in ascending order, no empty run, no two
// touching runs of one signature; signature 0 (nothing alive) is no run.
struct ProfileRun {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t signature;
  bool operator==(const ProfileRun&) const = default;
};


// The per-vocabulary input of the projected kernels, kept in the
// vocabulary's derived-data cache. The finite trie is built on its first
// use (at once under QUENLOR_DISABLE_L1_LAZY_FINITE_TRIE): the residual
// kernel never reads it, and over a large vocabulary it is the biggest and
// slowest part.
struct FiniteVocabProjection {
  common::TokenGroups token_groups;
  std::vector<std::string_view> strings;
  const FiniteTrie& trie() const;
  bool has_trie() const { return trie_.is_filled(); }
  std::vector<std::uint8_t> relevant_bytes;
  common::TokenGroupPairs token_to_string;  // sorted by token id
  // The reverse trie of at least QUENLOR_L1_REVERSE_TRIE_MIN_TOKENS
  // (10,000) strings, built on the second request and kept.
  std::shared_ptr<const ReverseVocabTrie> reverse_trie(const L1Settings& settings) const;
  std::shared_ptr<const L1IdentityVocabOrder> order;  // keeps the strings alive

 private:
  fork_safe::OnceValue<FiniteTrie> trie_;
  SecondRequestReverseTrie reverse_trie_;
};
std::shared_ptr<const FiniteVocabProjection> build_finite_vocab_projection(const vocab::Vocab& vocab,
                                                                          const L1Settings& settings);
// The cached projection, built and stored on a miss; `hit` tells which.
std::shared_ptr<const FiniteVocabProjection> finite_vocab_projection(const vocab::Vocab& vocab, bool* hit = nullptr);
// The same with the room's settings as the caller read them.
std::shared_ptr<const FiniteVocabProjection> finite_vocab_projection(const vocab::Vocab& vocab,
                                                                    const L1Settings& settings, bool* hit = nullptr);

// The lazily built subset scanner over the partition's tokenizer: a state
// is a sorted set of tokenizer states with the interned signature of its
// members' active terminals (0: none). State u32::MAX is dead.
class Scanner {
 public:
  static constexpr std::uint32_t kDead = 0xFFFFFFFFu;
  explicit Scanner(const BuildContext& context);

  // The state after the first byte of a token from raw state s (raw state
  // 0 may start at dispatch roots).
  std::uint32_t first_step(std::uint32_t raw, std::uint8_t byte);
  std::uint32_t step(std::uint32_t state, std::uint8_t byte);
  std::uint32_t step_bytes(std::uint32_t state, std::string_view bytes);
  std::uint32_t intern(std::vector<std::uint32_t> members);
  // The state of one tokenizer state below num_states.
  std::uint32_t intern_singleton(std::uint32_t state);
  // The state of raw state s's epsilon closure.
  std::uint32_t start(std::uint32_t raw);
  // The signature of the empty token's run from raw state s.
  std::uint32_t empty_signature(std::uint32_t raw);
  // Whether every byte of `bytes` keeps `state` where it is.
  bool loops_on(std::uint32_t state, const ByteSet& bytes);

  std::uint32_t signature(std::uint32_t state) const { return state_signature_[state]; }
  const std::vector<std::uint32_t>& members(std::uint32_t state) const { return members_[state]; }
  const std::vector<std::uint32_t>& terminals(std::uint32_t signature) const { return signature_terminals_[signature]; }
  std::size_t num_states() const { return members_.size(); }
  std::size_t num_signatures() const { return signature_terminals_.size(); }
  // Steps are single flat-table reads: no epsilon moves, no virtual runtime.
  bool flat_steps() const { return flat_steps_; }

 private:
  static constexpr std::uint32_t kNotComputed = 0xFFFFFFFEu;
  std::uint32_t intern_signature(std::vector<std::uint32_t> terminals);
  std::uint32_t add_state(std::vector<std::uint32_t> members);
  // step_all's set over the flat table and the singleton closures: the
  // closure of `members`, one byte, the closure of the targets.
  std::uint32_t closure_step(std::span<const std::uint32_t> members, std::uint8_t byte);

  const BuildContext context_;
  const lexer::Tokenizer& tokenizer_;
  const bool flat_steps_;
  // Epsilon moves but no virtual runtime: sets step by flat-table reads and
  // the tokenizer's singleton closures, not by the tokenizer's own set step
  // (its transition lookups and lists were most of a first step).
  const bool closure_steps_;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures_;
  std::array<std::uint16_t, 256> byte_column_{};
  std::uint32_t columns_ = 0;
  std::vector<std::uint32_t> transition_cache_;
  std::vector<std::vector<std::uint32_t>> members_;
  std::vector<std::uint32_t> state_signature_;
  std::vector<std::uint32_t> singleton_;  // raw state -> its singleton state
  std::vector<ByteSet> self_loops_;       // per state; filled when loops_known_
  std::vector<std::uint8_t> loops_known_;
  std::vector<std::vector<std::uint32_t>> signature_terminals_;
  // The epsilon closure of the raw state first_step read last: callers
  // step one raw state over several first bytes in a row.
  std::uint32_t closure_of_ = kNotComputed;
  lexer::StateList closure_;
  struct Maps;
  std::shared_ptr<Maps> maps_;
};

// An immutable copy of a scanner closed under every byte class, for profile
// walks that run in parallel: one column per class of the relevant bytes.
struct FrozenFiniteScanner {
  std::vector<std::uint32_t> transitions;  // state * columns + column
  std::vector<std::uint32_t> signatures;
  std::vector<ByteSet> self_loops;
  std::uint32_t columns = 0;
  std::array<std::uint16_t, 256> byte_column{};  // 0xFFFF: not a relevant byte
  // Drives `scanner` to closure; more than `max_states` states stop the
  // compile (QUENLOR_L1_FINITE_FROZEN_MAX_STATES).
  static FrozenFiniteScanner build(Scanner& scanner, const BuildContext& context, std::uint64_t max_states);
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const {
    return transitions[std::size_t{state} * columns + byte_column[byte]];
  }
};

struct ProfileCounters {
  std::uint64_t pair_visits = 0;
  std::uint64_t uniform_subtrees = 0;
  std::uint64_t uniform_tokens = 0;
};
// Appends the runs of the strings below `node`, read from scanner state
// `state` (the node's label already stepped). False once the visits pass
// `max_visits` or the runs pass `max_runs`; the runs are then partial.
bool collect_finite_profile(Scanner& scanner, const FiniteTrie& trie, std::span<const std::string_view> strings,
                            std::uint32_t node, std::uint32_t state, std::vector<ProfileRun>& runs,
                            ProfileCounters& counters, std::uint64_t max_runs, std::uint64_t max_visits);

// The same walk over a frozen scanner, without budgets.
void collect_finite_profile_frozen(const FrozenFiniteScanner& frozen, const FiniteTrie& trie,
                                   std::span<const std::string_view> strings, std::uint32_t node,
                                   std::uint32_t state, std::vector<ProfileRun>& runs, ProfileCounters& counters);

// Token classes of the profile matrix (one row per state class, one column
// per token index), numbered by first token index, and optionally the
// signature of every (state class, token class).
struct FiniteCompactRuns {
  std::vector<std::uint32_t> token_class;
  std::vector<std::uint32_t> class_representatives;
  std::uint32_t class_count = 0;
  std::vector<std::vector<std::uint32_t>> class_rows;
  std::uint64_t events = 0;
  std::uint64_t total_runs = 0;
};
// Rows list, per state class, [the empty string's signature when
// `root_terminal`], then profile ids whose profiles cover ascending token
// indices. Dense for small matrices, else the fingerprint sweep (the
// segment-tree sweep when QUENLOR_L1_FINITE_EXACT_FINGERPRINT_SWEEP is off).
FiniteCompactRuns finite_compact_runs(bool root_terminal, std::uint32_t empty_index,
                                      const std::vector<std::vector<std::uint32_t>>& rows,
                                      const std::vector<std::shared_ptr<const std::vector<ProfileRun>>>& profiles,
                                      std::uint32_t token_count, bool build_rows, const L1Settings& settings);

// The finite kernel. Without `unbounded`, partitions "p1" and "p2" work
// under the profile-run and pair-visit budgets and pass to the residual
// kernel beyond them; otherwise QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS
// bounds the walk as a resource limit.
// `after_residual_limit`: the residual kernel already passed
// QUENLOR_L1_SINGLE_MAX_STATES, so out of budget the finite kernel runs
// unbounded instead of handing the partition back.
std::optional<LocalIdMapTerminalDwa> build_finite_projected_impl(BuildContext context, bool unbounded,
                                                                 const L1Settings& settings,
                                                                 bool after_residual_limit = false);
// The front: the kernel `projected_kernel` chooses.
std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, const L1Settings& settings);
// The same with the kernel already chosen by projected_kernel.
std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, ProjectedKernel kernel,
                                           const L1Settings& settings);

}  // namespace projected

}  // namespace quenlor::terminal_dwa::l1
