// Shrinking the driver's input to what its tokens can reach, and the
// singleton probe that may answer before any analysis DFA is built.
//
// Both compactions keep the states reachable from their roots along bytes
// (byte classes) some token uses, renumbered in ascending old-id order, and
// give up when more than 85% would stay. The view road roots at the start
// state and the analysed states; the DFA road roots there too, because the
// suffix runs of a signature restart at the start state after a match.
// A token walked from an analysed state never leaves the kept states, and
// the start state's suffix runs never do either, so every signature is the
// one of the uncompacted input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"

namespace quenlor::terminal_dwa::vocab_equiv {

// A compacted input: the renumbered analysed states and the old id of each
// kept state (position = new id).
template <typename T>
struct Compacted {
  T value;
  std::vector<std::uint64_t> analysed_states;
  std::vector<std::uint64_t> kept;
};

std::optional<Compacted<TokenizerView>> compact_tokenizer_view_for_tokens(const TokenizerView& view,
                                                                          std::span<const std::string> tokens,
                                                                          std::span<const std::uint64_t> states);
std::optional<Compacted<Dfa>> compact_dfa_for_tokens(const Dfa& dfa, std::span<const std::string> tokens,
                                                     std::span<const std::uint64_t> states);

// The driver's gates.
bool view_compaction_applies(std::size_t tokens, std::size_t view_states);
bool dfa_compaction_applies(std::size_t tokens, std::size_t analysed_states);
bool singleton_probe_applies(std::size_t tokens, std::size_t analysed_states, std::size_t view_states);

// Per analysed state the number of distinct view targets on the used bytes
// (none counts as one value); by that number descending, ties by id.
std::vector<std::uint64_t> raw_states_by_transition_diversity(const TokenizerView& view,
                                                              std::span<const std::uint64_t> states,
                                                              const std::array<bool, 256>& used);

struct ProbeAnswer {
  std::vector<std::vector<std::uint32_t>> classes;  // {0}, {1}, ...
  double build_dfa_ms = 0;
};

// One singleton class per token when every token's signature over the 16
// most diverse analysed states differs, on a view holding only what those
// walks and the start state's suffix walks reach; nothing otherwise or when
// the gate is closed.
std::optional<ProbeAnswer> try_pre_dfa_singleton_identity_probe(const TokenizerView& view,
                                                                std::span<const std::string> tokens,
                                                                std::span<const std::uint64_t> states,
                                                                const DisallowedFollows& disallowed,
                                                                const std::optional<std::vector<bool>>& group_filter,
                                                                bool profile, bool ungrouped);

}  // namespace quenlor::terminal_dwa::vocab_equiv
