// The prepared counterpart of the cut support (compiler/boundary/crossing/cut_support.h):
// which candidate tokens can cut through a component boundary, that is
// complete a terminal of the source component inside the token and carry on
// with the rest of it into a terminal the parser may take next. The token's
// prefix is read from the source component's first-union paths, and the rest
// of the token follows the synchronized product of every component's reset
// automaton; only follow masks travel along the cuts of a token, as in the
// cut support. Same answer as `crossing_support_with_transitions` whenever
// both answer; every limit and every gap in the prepared data gives nothing,
// and the caller then takes the ordinary road.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/boundary/completion/precomputed_completion.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_precomputed_completion {

namespace cut_query {

struct Profile {
  double first_query_ms = 0;
  double setup_ms = 0;
  double solve_ms = 0;
  double total_ms = 0;
  std::uint64_t trie_nodes = 0;
  std::uint64_t frontier_cells = 0;
  std::uint64_t products = 0;
  std::uint64_t product_edges = 0;
  std::uint64_t observations = 0;
  std::uint64_t transfers = 0;
  std::uint64_t events = 0;
  std::uint64_t cut_pairs = 0;
  std::uint64_t follow_rows = 0;

  // "Profile { first_query_ms: 0.1, ... }" in field order.
  std::string debug_string() const;
};

struct CutTokens {
  std::vector<std::uint32_t> tokens;  // ascending
  Profile profile;
};

// One component of the composed tokenizer, borrowed from its prepared cut.
struct Part {
  const CompletionContext* context = nullptr;
  const FirstUnionIndex* first_unions = nullptr;
  const ResetIndex* reset = nullptr;
  std::uint32_t terminal_offset = 0;
};

// The follow relation of the shard, borrowed.
struct Follows {
  const std::map<std::uint32_t, base::BitSet>& disallowed;
  std::optional<std::uint32_t> ignore_terminal;
  const base::BitSet* follow_transparent = nullptr;
  const std::map<std::uint32_t, base::BitSet>* extra_adjacency = nullptr;
};

// `source_mask` holds the source part's own states (its universe size);
// `terminals` is the composed terminal count.
std::optional<CutTokens> query(std::span<const Part> parts, std::uint32_t terminals, const vocab::Vocab& vocab,
                               const std::vector<bool>& source_mask,
                               const terminal_dwa::scope::BoundaryOwnership& ownership, std::uint32_t source,
                               const Follows& follows);

}  // namespace cut_query

// The cut query over component spans that tile the composed tokenizer (the
// first at state 1 and terminal 0, one per component, each with a reset
// index); `mask` holds the source states over the composed tokenizer, all
// inside the source span. `profile` (the settings' `profile_compose`)
// prints one profile line.
std::optional<cut_query::CutTokens> cut_support(std::span<const std::optional<PreparedSourceSpan>> spans,
                                                const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                                const std::vector<bool>& mask,
                                                const terminal_dwa::scope::BoundaryOwnership& ownership,
                                                std::uint32_t source, const cut_query::Follows& follows,
                                                bool profile = false);

}  // namespace quenlor::compiler::boundary_precomputed_completion
