// The part of the joined tokenizer a boundary query can visit, and the
// smaller problem over it.
//
// A query reads every token of its vocabulary from the scope's initial
// states. Its footprint is every state the lexer can occupy meanwhile: from
// the initial states through the whole token (the first side), or from a
// reset state, at the start of the token or after any byte, through the rest
// (the reset side). The reference preparation computes it with the
// tokenizer's own stepping and builds an observation view over it with the
// scope relocated; the fast footprint gives the same flags over the flat
// transition table; the borrowed preparation relocates the scope without
// building a view. Every operation gives nothing outside its limits, for
// scopes that keep every path (not crossing-only), or when the footprint
// holds every state: the query then runs without a view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/tokenizer/tokenizer_views.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_query_view {

inline constexpr std::uint32_t kMinStates = 256;
inline constexpr std::uint32_t kMaxStates = 200000;
inline constexpr std::size_t kMaxTokenBytes = 1024;
inline constexpr std::uint64_t kMaxSteps = 30000000;
inline constexpr std::uint64_t kMaxLive = 8000000;
inline constexpr std::uint64_t kMaxBorrowedClosure = 8000000;
inline constexpr std::size_t kMaxBorrowedStates = 16384;

// What finding a footprint counted: the states it keeps as first and as
// reset states, its steps and its time; a view built from the footprint
// carries them on for its profile line.
struct FootprintCounts {
  double footprint_ms = 0;
  std::uint64_t first_states = 0;
  std::uint64_t reset_states = 0;
  std::uint64_t steps = 0;
};

struct QueryFootprint {
  std::vector<bool> keep;  // one per tokenizer state
  FootprintCounts counts;
};

struct QueryView {
  terminal_dwa::scope::BoundaryAnalysisScope scope;  // in view states
  lexer::InducedObservationView view;
  FootprintCounts counts;
  double materialize_ms = 0;
};

struct BorrowedQuery {
  terminal_dwa::scope::BoundaryAnalysisScope scope;  // in view numbers
  std::vector<std::uint32_t> raw_to_view;            // u32::MAX when not kept
  std::vector<std::uint32_t> view_to_raw;            // increasing, first entry 0
};

// The footprint by the tokenizer's own stepping.
std::optional<QueryFootprint> reference_footprint(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                  const terminal_dwa::scope::BoundaryAnalysisScope& scope);

// The view over a footprint and the scope relocated into it.
std::optional<QueryView> view_of(const lexer::Tokenizer& tokenizer, const terminal_dwa::scope::BoundaryAnalysisScope& scope,
                                 const QueryFootprint& footprint);

// The reference preparation: reference_footprint, then view_of.
std::optional<QueryView> prepare(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                 const terminal_dwa::scope::BoundaryAnalysisScope& scope);

// The scope relocated to the closed footprint (state 0 always kept and
// numbered 0), without a view tokenizer; nothing at kMaxBorrowedStates view
// states or more.
std::optional<BorrowedQuery> prepare_borrowed(const lexer::Tokenizer& tokenizer,
                                              const terminal_dwa::scope::BoundaryAnalysisScope& scope,
                                              QueryFootprint footprint);

namespace fast {

// The size of the union of two ascending distinct lists.
std::uint64_t union_len(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// The footprint over the flat transition table (states x 256 cells); the
// same flags and counters as the reference.
std::optional<QueryFootprint> footprint(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                        const terminal_dwa::scope::BoundaryAnalysisScope& scope,
                                        std::span<const std::uint32_t> table);

}  // namespace fast

}  // namespace quenlor::compiler::boundary_query_view
