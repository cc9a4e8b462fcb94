// A global quotient of the raw tokenizer states by what each observes at
// every byte offset of a token where it can occur.
//
// Offsets below the tail start T are taken one by one: the states active
// at offset p (every state at 0; then the states token bytes reach, and
// the reset states once an accepting state is reached) are partitioned by
// what they observe there (at p >= 1 their matched and possible terminals,
// and at every p the state each byte of that offset's byte list leads to).
// States that can occur at offset T or later are tail-active and never
// merged with each other. Packing then merges, inside each offset-0 class,
// states whose signatures (their classes at offsets 1..T-1 and the tail
// identity) agree wherever both are defined, each into the first maximal
// signature that extends it. Tokenizers with epsilon moves are read through
// `NfaTokenPositionView`, a deterministic face over interned closures.
// Everything is computed on the calling thread; nothing outlives a call.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START, read at each call (or taken
// from the settings the caller's entry read): unset is 3; otherwise an
// unsigned decimal (one optional leading "+", no blanks) of at least 3,
// anything else stops the compile with "... must be at least 3; got
// \"...\"" (or "... must be valid UTF-8").
std::size_t configured_tail_start_position();
std::size_t configured_tail_start_position(const L2pSettings& settings);

struct PositionByteSets {
  std::vector<std::vector<std::uint8_t>> positions;  // min(L + 1, T) offsets
  std::vector<std::uint8_t> tail;                    // bytes at offsets >= T
};
PositionByteSets position_byte_sets(const vocab::Vocab& vocab, std::size_t tail_start);
std::vector<std::uint8_t> selected_bytes(const std::array<bool, 256>& flags);

struct PartialPositionPartition {
  std::vector<std::uint32_t> class_by_state;  // u32::MAX for an inactive state
  std::size_t position = 0;
  std::size_t byte_count = 0;
  std::size_t active_state_count = 0;
  std::size_t class_count = 0;
};

// Deterministic face of a tokenizer with epsilon moves: configurations (the
// tokenizer's closures and step results) interned to dense ids in order of
// first interning, closures of the raw states first, and a memo of the
// non-empty steps. Borrows the tokenizer; owned by one computation.
class NfaTokenPositionView {
 public:
  explicit NfaTokenPositionView(const lexer::Tokenizer& tokenizer);

  std::uint32_t intern_config(lexer::StateList config);
  // The configuration `b` leads `c` to, u32::MAX for none; a non-empty
  // result is recorded for the cached step.
  std::uint32_t step_without_cache_lookup(std::uint32_t c, std::uint8_t b);
  std::uint32_t step(std::uint32_t c, std::uint8_t b);
  // The unions of the matched and of the possible-future terminal sets of
  // the configuration's states.
  std::pair<base::BitSet, base::BitSet> output_pair(std::uint32_t c) const;
  bool accepting(std::uint32_t c) const;

  const lexer::StateList& config(std::uint32_t c) const;
  std::size_t config_count() const { return configs_.size(); }
  std::uint32_t state_config(std::uint32_t s) const { return state_config_ids_[s]; }
  const std::vector<std::uint32_t>& state_config_ids() const { return state_config_ids_; }

 private:
  const lexer::Tokenizer& tokenizer_;
  std::vector<lexer::StateList> configs_;
  std::vector<std::uint32_t> singleton_config_ids_;
  std::vector<std::uint32_t> state_config_ids_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> config_ids_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> step_cache_;  // c << 8 | b
};

// The partition of the `active` states at one offset (bytes `bytes`), and
// for the NFA form the active set of the next offset.
PartialPositionPartition partial_position_partition(const lexer::Tokenizer& tokenizer,
                                                    std::span<const std::uint8_t> active,
                                                    std::span<const std::uint8_t> bytes, std::size_t position);
PartialPositionPartition nfa_partial_position_partition(NfaTokenPositionView& view,
                                                        const lexer::Tokenizer& tokenizer,
                                                        std::span<const std::uint8_t> active,
                                                        std::span<const std::uint8_t> bytes, std::size_t position,
                                                        std::vector<std::uint8_t>& next_active);

// The states the tail bytes reach from the seeds (the reset states joining
// after an accepting state); `flat` stands for the tokenizer's steps when
// given.
std::vector<std::uint8_t> tail_active_states_with_flat_trans(const lexer::Tokenizer& tokenizer,
                                                             std::optional<std::span<const std::uint32_t>> flat,
                                                             std::span<const std::uint8_t> seeds,
                                                             std::span<const std::uint8_t> tail_bytes);
std::vector<std::uint8_t> nfa_tail_active_states(NfaTokenPositionView& view, const lexer::Tokenizer& tokenizer,
                                                 std::span<const std::uint8_t> seeds,
                                                 std::span<const std::uint8_t> tail_bytes);

// The total map of the partitions (offsets 0..K-1) and the tail-active
// flags; QUENLOR_PROFILE_L2P_TIMING prints a "[global_token_position_pack]"
// line.
artifact::ManyToOneIdMap pack_partial_partitions_impl(std::span<const PartialPositionPartition> partitions,
                                                      std::span<const std::uint8_t> tail_active);

struct GlobalTokenPositionEquivalenceProfile {
  std::vector<std::size_t> position_bytes;
  std::vector<std::size_t> position_active_states;
  std::vector<std::size_t> position_classes;
  std::size_t tail_start = 0;
  std::size_t tail_bytes = 0;
  std::size_t tail_active_states = 0;
  std::size_t classes = 0;
  double build_ms = 0;
  double total_ms = 0;
};

struct GlobalTokenPositionEquivalence {
  artifact::ManyToOneIdMap state_map;
  GlobalTokenPositionEquivalenceProfile profile;
};

struct GlobalTokenPositionStateViews {
  artifact::GlobalScannerStateQuotient quotient;
  artifact::ManyToOneIdMap state_map;  // a copy of the quotient's map
  GlobalTokenPositionEquivalenceProfile profile;
};

// Nothing for a vocabulary without tokens or with an empty token. `flat`
// (states x 256) is used only at its exact size and without epsilon moves.
std::optional<GlobalTokenPositionEquivalence> compute_global_token_position_map_with_tail_start_and_flat_trans(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::size_t tail_start,
    std::optional<std::span<const std::uint32_t>> flat);
std::optional<GlobalTokenPositionStateViews> compute_global_token_position_state_views(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::optional<std::span<const std::uint32_t>> flat);
std::optional<GlobalTokenPositionStateViews> compute_global_token_position_state_views(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::optional<std::span<const std::uint32_t>> flat,
    const L2pSettings& settings);

namespace global_token_position_detail {
// Packing with list signatures forced, for comparing the two forms.
artifact::ManyToOneIdMap pack_partial_partitions(std::span<const PartialPositionPartition> partitions,
                                                 std::span<const std::uint8_t> tail_active, bool force_list);
}  // namespace global_token_position_detail

}  // namespace quenlor::terminal_dwa
