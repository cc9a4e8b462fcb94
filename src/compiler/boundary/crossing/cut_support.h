// The follow-aware crossing token support computed over cuts: the same
// answer as boundary_token_support's follow variant, organised so that the
// lexer's state sets do not depend on follow masks.
//
// A cut is a position inside a token after which a terminal completed and
// the lexer restarted from its reset states. Each cut carries two follow
// masks: own (the follow masks of own terminals completed there joined) and
// foreign (those of foreign terminals, and of every terminal completed after
// a crossing). The state sets between cuts are interned once as segments
// (sorted, epsilon-closed, with their matched and possible terminals) and
// stepped through a memo shared by all tokens of the call; only the masks
// travel along the cuts of one token. Every guard and limit gives nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/boundary/crossing/token_support.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_cut_support {

// Tokens of more bytes (or of L x L above kMaxSquaredTokenBytes) end the
// call: the walk is L x L suffix steps per token.
inline constexpr std::size_t kMaxTokenBytes = 4096;
inline constexpr std::uint64_t kMaxSquaredTokenBytes = 1000000;

struct Profile {
  std::uint64_t states = 0;  // interned segments, the empty one included
  std::uint64_t edges = 0;   // memoised segment steps
  std::uint64_t raw_step_work = 0;
  std::uint64_t cut_pairs = 0;
  std::uint64_t match_events = 0;
  std::uint64_t transfer_cache_entries = 0;
  std::uint64_t mask_classes = 0;
  double setup_ms = 0;
  double solve_ms = 0;

  // "Profile { states: 3, edges: 2, ... }" in field order.
  std::string debug_string() const;
};

struct CutSupport {
  std::vector<std::uint32_t> tokens;  // ascending
  Profile profile;
};

// Prepared transitions of another tokenizer object, or with a table of the
// wrong size, give nothing (not an invariant failure).
std::optional<CutSupport> crossing_support_with_transitions(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::vector<bool>& initial,
    std::span<const std::uint32_t> owners, std::uint32_t component,
    const std::map<std::uint32_t, base::BitSet>& disallowed, std::optional<std::uint32_t> ignore_terminal,
    const base::BitSet* follow_transparent, const std::map<std::uint32_t, base::BitSet>* extra_adjacency,
    const boundary_token_support::PreparedSupportTransitions* prepared);

}  // namespace quenlor::compiler::boundary_cut_support
