// The analysis DFA of vocabulary-token equivalence: a read-only copy of one
// tokenizer view with the 256 bytes folded into byte classes, per state only
// the terminal groups a group filter passes, and one class-major u32 table
// (entry class * states + state, 0xFFFFFFFF for none), the order in which a
// batch of states is stepped on one byte.
//
// The byte classes and class-indexed tables do not depend on the filter, so
// a `SharedVocabDfaBase` holds them once per view for every DFA built over
// it; its two tables are filled on first use, each at most once. A `Dfa` is
// complete when built and shared read-only by reference counting; the
// driver's `SharedVocabAnalysisDfaCache` hands one DFA per key to every
// call on the same view.
//
// State codes and the dead code come from the fixed-key signature hasher,
// the same in every process, so codes (and the signatures made of them)
// are reproducible.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/base/mix.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/base/bitset.h"
#include "quenlor/base/u8set.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"

namespace quenlor::terminal_dwa::vocab_equiv {

inline constexpr std::uint32_t kNoTarget = 0xFFFFFFFFu;
// The dead entry of a walked batch position.
inline constexpr std::uint64_t kDeadState = ~std::uint64_t{0};

// A streaming 64-bit hasher with fixed keys: each word is folded into the
// state and the state fully mixed, so equal word sequences give equal
// results in every process and run.
class SignatureHasher {
 public:
  void write(std::uint64_t word) {
    state_ = base::splitmix_finalize(state_ ^ (word + 0x9E3779B97F4A7C15ull + (state_ << 6) + (state_ >> 2)));
    ++count_;
  }
  std::uint64_t finish() const { return base::splitmix_finalize(state_ ^ (count_ * 0xD6E8FEB86659FD93ull)); }

 private:
  std::uint64_t state_ = 0x243F6A8885A308D3ull;
  std::uint64_t count_ = 0;
};

// The flagged bytes, ascending.
std::vector<std::uint8_t> flagged_bytes(const std::array<bool, 256>& flags);

// H(x1, ..., xk).
std::uint64_t signature_hash(std::initializer_list<std::uint64_t> words);

using GroupList = absl::InlinedVector<std::uint64_t, 4>;
using SharedU32Table = std::shared_ptr<const std::vector<std::uint32_t>>;
using SharedSelfLoops = std::shared_ptr<const std::vector<base::U8Set>>;
using SharedClassRepresentatives = std::shared_ptr<const std::vector<std::uint8_t>>;

// One more than the largest group id in any state's two lists; 0 when all
// lists are empty.
std::uint64_t dfa_num_groups(std::span<const FlatDfaState> states);

// A state quotient of a raw table: the quotient state of each raw state and
// the representative raw state of each quotient state.
struct RawStateQuotient {
  std::vector<std::uint32_t> raw_to_quotient;
  std::uint64_t raw_state_count = 0;
  std::uint64_t quotient_state_count = 0;
  std::vector<std::uint32_t> representatives;
};

// The filter-independent part of a view's analysis DFAs. Built by its owner
// (the combined equivalence analysis) per view and dropped with it; the two
// table cells go from empty to filled once. Over a relevant byte set
// (relevant and identity builds) class 0 holds every other byte.
struct SharedVocabDfaBase {
  SharedClassRepresentatives representatives;  // smallest byte of each class
  SharedSelfLoops self_loops;                  // per state
  SharedU32Table flat_transitions;             // the view's own table; empty for the raw-quotient base
  std::array<std::uint8_t, 256> byte_to_class{};
  std::uint64_t num_classes = 0;
  fork_safe::OnceValue<SharedU32Table> by_class;        // class * states + state
  fork_safe::OnceValue<SharedU32Table> by_state_class;  // state * classes + class
  std::uint64_t dead_code = 0;

  static SharedVocabDfaBase build_from_dfa(const TokenizerView& view);
  static SharedVocabDfaBase build_from_dfa_relevant(const TokenizerView& view, const std::array<bool, 256>& relevant);
  // Nothing when 255 or more bytes are relevant.
  static std::optional<SharedVocabDfaBase> build_from_dfa_for_relevant_bytes(const TokenizerView& view,
                                                                            const std::array<bool, 256>& relevant);
  // Nothing when more than 254 bytes are relevant, the table is not raw
  // states x 256, `removed` does not cover the quotient states or a
  // representative is not a raw state. Removed states keep no transitions
  // and none lead into them.
  static std::optional<SharedVocabDfaBase> build_from_raw_quotient_for_relevant_bytes(
      const SharedU32Table& raw_transitions, const RawStateQuotient& quotient, const std::array<bool, 256>& relevant,
      const std::vector<bool>* removed);

  const std::vector<std::uint32_t>& transitions_by_class() const { return *transitions_by_class_arc(); }
  SharedU32Table transitions_by_class_arc() const;
  SharedU32Table transitions_by_state_class() const;
  SharedU32Table build_layout(bool class_major) const;
};

using SharedVocabDfaBaseCell = fork_safe::OnceValue<std::shared_ptr<SharedVocabDfaBase>>;

SharedClassRepresentatives class_representatives(const std::array<std::uint8_t, 256>& byte_to_class,
                                                 std::uint64_t num_classes);
std::pair<std::array<std::uint8_t, 256>, std::vector<base::U8Set>> compute_byte_classes_and_self_loops(
    const TokenizerView& view);

struct Dfa {
  std::vector<GroupList> groups;         // matched groups passing the filter
  std::vector<std::uint8_t> matches;     // groups[state] is not empty: one byte a state for the trie walk's loop
  std::vector<std::uint8_t> no_future;   // no future group passes the filter
  std::vector<GroupList> future_groups;  // future groups passing the filter
  std::vector<std::uint64_t> state_codes;
  std::vector<base::BitSet> disallowed_follows;  // one per group
  SharedU32Table transitions_by_class;
  SharedSelfLoops self_loops;
  std::uint64_t start_state = 0;
  std::uint64_t num_states = 0;
  std::array<std::uint8_t, 256> byte_to_class{};
  std::uint64_t num_groups = 0;
  std::uint64_t dead_code = 0;

  std::uint64_t num_classes() const;
  // The target of a valid state on a byte, kNoTarget for none.
  std::uint32_t step(std::uint64_t state, std::uint8_t byte) const {
    return (*transitions_by_class)[byte_to_class[byte] * num_states + state];
  }
  // The completion code of a state (kDeadState and states out of range
  // give the dead code) under the disallowed groups `disallowed`.
  std::uint64_t completion_with_disallowed(std::uint64_t state, const base::BitSet* disallowed) const;
};

using SharedDfa = std::shared_ptr<const Dfa>;

// A view with 2^32 states or more stops with "DFA too large". An empty base
// cell is filled from the view; a base over another table is ignored.
Dfa build_dfa_with_group_filter(const TokenizerView& view, const DisallowedFollows& disallowed,
                                const std::optional<std::array<std::uint8_t, 256>>& class_hint,
                                const std::optional<std::vector<bool>>& group_filter,
                                const SharedVocabDfaBaseCell* shared_base);

// Per listed state the number of distinct targets over the DFA's byte
// classes; states by that number descending, ties by id, repeats kept.
std::vector<std::uint64_t> states_by_transition_diversity(const Dfa& dfa, std::span<const std::uint64_t> states);
// The states of (diversity, state) pairs in that order.
std::vector<std::uint64_t> states_by_diversity_key(std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed);

struct AnalysisDfaCacheKey {
  std::vector<std::uint64_t> analysed_group_bits;
  std::vector<base::BitSet> normalized_disallowed;
  std::uint64_t group_count = 0;
  std::uint64_t filter_length = 0;

  static AnalysisDfaCacheKey for_analysis_view(const TokenizerView& view,
                                               const std::optional<std::vector<bool>>& group_filter,
                                               const DisallowedFollows& disallowed);
  bool operator==(const AnalysisDfaCacheKey&) const = default;
  bool operator<(const AnalysisDfaCacheKey& other) const;
};

// Analysis DFAs per key of one view, shared by the driver calls on it and
// owned by their caller (released with it). The lock only guards finding
// or inserting a slot; each DFA is built once outside it, and a failed
// build leaves its slot empty for the next caller.
class SharedVocabAnalysisDfaCache {
 public:
  std::shared_ptr<fork_safe::OnceValue<SharedDfa>> slot(const AnalysisDfaCacheKey& key);
  std::size_t size() const;

 private:
  mutable fork_safe::Mutex mutex_;
  std::map<AnalysisDfaCacheKey, std::shared_ptr<fork_safe::OnceValue<SharedDfa>>> slots_;
};

}  // namespace quenlor::terminal_dwa::vocab_equiv
