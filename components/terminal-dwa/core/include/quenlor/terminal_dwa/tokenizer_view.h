// The flat, dense form in which every equivalence analysis reads a tokenizer.
//
// A `TokenizerView` numbers its states 0..n, gives each a row of 256
// targets in one shared row-major table (entry s * 256 + b, 0xFFFFFFFF for
// none), and records per state the ascending terminal ("group") ids it
// matches and still may reach. The filtered constructors keep only the
// terminals a terminal mask passes and project the table onto the relevant
// states (some list non-empty): after projection no transition enters or
// leaves a state that is not relevant. Quotients build a new view over the
// classes of a `ManyToOneIdMap`, each class acting through its
// representative. Views are immutable values; tables are shared by
// reference between the views that use them and freed with the last one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"

namespace quenlor::terminal_dwa {

namespace vocab_equiv {
struct SharedVocabDfaBase;
}

// One flag per terminal id; an id at or beyond its length never passes.
using TerminalMask = std::span<const std::uint8_t>;

inline bool terminal_passes(TerminalMask mask, std::uint64_t terminal) {
  return terminal < mask.size() && mask[terminal] != 0;
}

struct FlatDfaState {
  std::vector<std::size_t> finalizers;                 // ascending
  std::vector<std::size_t> possible_future_group_ids;  // ascending

  bool operator==(const FlatDfaState&) const = default;
  bool relevant() const { return !finalizers.empty() || !possible_future_group_ids.empty(); }
};

// Ascending, duplicates removed; the filtered form keeps ids the mask passes.
std::vector<std::size_t> collect_group_ids(std::span<const std::uint32_t> terminals);
std::vector<std::size_t> collect_filtered_group_ids(std::span<const std::uint32_t> terminals, TerminalMask mask);

// The state's lists straight from the tokenizer, unfiltered or filtered.
FlatDfaState flat_dfa_state(const lexer::Tokenizer& tokenizer, std::uint32_t state);
FlatDfaState filtered_flat_dfa_state(const lexer::Tokenizer& tokenizer, std::uint32_t state, TerminalMask mask);

// The state a configuration of `members` stands for: the union of their
// lists in `per_member`, ascending without duplicates (a lone member's
// lists as they are).
FlatDfaState union_of_states(std::span<const std::uint32_t> members, const std::vector<FlatDfaState>& per_member);

// A copy of `flat` (exactly states.size() x 256 entries) where the row of a
// state that is not relevant is empty and targets that are not relevant
// read as none; a target at or beyond the state count is an invariant
// failure.
SharedFlatTable project_filtered_transition_topology(std::span<const FlatDfaState> states,
                                                     std::span<const std::uint32_t> flat);

struct TokenizerView {
  std::vector<FlatDfaState> states;
  SharedFlatTable flat_trans;  // states x 256; shared, never written
  std::size_t start_state = 0;

  // Identical to FlatDfa::from_flat_trans_filtered.
  static TokenizerView new_filtered_from_flat_trans(SharedFlatTable flat, const lexer::Tokenizer& tokenizer,
                                                    TerminalMask mask);

  // The view over the classes of `map` (one representative each): class i
  // copies its representative's lists and steps to the classes of its
  // representative's targets, then the table is projected. A target or the
  // start outside every class is an invariant failure ("quotient target
  // must be mapped", "quotient start state must be mapped").
  TokenizerView quotient_by_state_map(const artifact::ManyToOneIdMap& map) const;

  // Whether `map` is a congruence on the relevant bytes: every member of a
  // class has its representative's lists and, on each relevant byte, a
  // target in the representative's target class. False on any
  // inconsistency of the map; true for a map without classes.
  bool is_relevant_byte_congruent(const artifact::ManyToOneIdMap& map,
                                  const std::array<bool, 256>& relevant_bytes) const;

  // The filtered quotient over the raw table `flat` of `tokenizer`, with the
  // lists computed once per observation class (`observation_ids` per raw
  // state, `observation_representatives` per observation class). A target
  // outside every class is dropped. The second value is the elapsed
  // milliseconds when QUENLOR_PROFILE_L2P_TIMING is set, else 0.
  static std::pair<TokenizerView, double> new_filtered_quotient_from_flat_trans_with_observation_cache(
      SharedFlatTable flat, const lexer::Tokenizer& tokenizer, TerminalMask mask,
      const artifact::ManyToOneIdMap& map, std::span<const std::uint32_t> observation_ids,
      std::span<const std::uint32_t> observation_representatives);

  // The same quotient with its transitions in a raw-quotient analysis base
  // over the relevant bytes (vocab_equivalence/analysis_dfa.h) instead of a
  // table: the view's `flat_trans` is empty. Classes without lists are
  // removed from the base. Nothing, instead of a stop, on any inconsistent
  // input or when the base cannot be built.
  static std::optional<std::tuple<TokenizerView, vocab_equiv::SharedVocabDfaBase, double>>
  new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
      SharedFlatTable flat, const lexer::Tokenizer& tokenizer, TerminalMask mask, const artifact::ManyToOneIdMap& map,
      std::span<const std::uint32_t> observation_ids, std::span<const std::uint32_t> observation_representatives,
      const std::array<bool, 256>& relevant_bytes);
};

// The four constructors of a view over every raw state (start 0); the
// filtered ones copy and project the table, from_flat_trans shares it.
struct FlatDfa {
  static TokenizerView from_tokenizer(const lexer::Tokenizer& tokenizer);
  static TokenizerView from_tokenizer_filtered(const lexer::Tokenizer& tokenizer, TerminalMask mask);
  // `flat` must hold num_states x 256 entries (the caller guarantees it).
  static TokenizerView from_flat_trans(const lexer::Tokenizer& tokenizer, SharedFlatTable flat);
  static TokenizerView from_flat_trans_filtered(const lexer::Tokenizer& tokenizer, SharedFlatTable flat,
                                                TerminalMask mask);
};

// The byte classes of a view's table over all its states, numbered by
// ascending column hash.
ByteClasses compute_byte_classes(const TokenizerView& view);

}  // namespace quenlor::terminal_dwa
