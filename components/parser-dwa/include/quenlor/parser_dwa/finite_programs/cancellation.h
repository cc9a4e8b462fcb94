// PUSH/POP cancellation on the virtual signed graph of a finite template
// program.
//
// For every state s the derived epsilon moves: the states t reached by a
// PUSH of x followed, over epsilon moves and already balanced pairs, by an
// edge that consumes x (its own label, ANY, or a POP class containing x),
// each with the weight met on the way. A query (q, x) answers what q reaches
// by consuming x from the top; answers are memoised per (state, symbol) and
// shared by every PUSH that needs them. Work, pairs and memo size are
// bounded by fixed budgets; a breach answers "no result" and the caller
// declines the finite road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/signed_graph.h"

namespace quenlor::parser_dwa::finite_programs {

inline constexpr std::uint64_t kCancellationMaxWork = 20'000'000;
inline constexpr std::uint64_t kCancellationMaxPairs = 4'000'000;
inline constexpr std::uint64_t kCancellationMaxMemo = 400'000;

struct SummaryStats {
  std::uint64_t queries = 0;
  std::uint64_t result_pairs = 0;
  std::uint64_t work = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t max_stack = 0;
  std::uint64_t rejected_queries = 0;
  std::uint64_t rejected_edges = 0;
  std::string debug_text() const;
};

struct CancellationResult {
  std::vector<FastBoundaryDerivedRow> rows;  // one per state
  SummaryStats stats;
  // What the profile line reports.
  std::uint64_t memo_entries = 0;
  std::uint64_t empty_answers = 0;
  std::uint64_t single_answers = 0;
  std::uint64_t storage_bytes = 0;
  std::uint64_t stored_pairs = 0;  // pairs appended to the packed list
};

enum class CancellationStorage { kPacked, kVector };

// `order` is a topological order of the graph (only its length is
// checked). The storage follows QUENLOR_BOUNDARY_PACKED_CANCELLATION_RESULTS.
std::optional<CancellationResult> compute_on_graph(const VirtualSignedGraph& graph,
                                                   FastBoundaryWeightInterner& interner,
                                                   absl::Span<const std::uint32_t> order, bool read_filter);
struct Settings;
std::optional<CancellationResult> compute_on_graph(const VirtualSignedGraph& graph,
                                                   FastBoundaryWeightInterner& interner,
                                                   absl::Span<const std::uint32_t> order, bool read_filter,
                                                   const Settings& settings);
std::optional<CancellationResult> compute_with_rows(const VirtualSignedGraph& graph,
                                                    FastBoundaryWeightInterner& interner,
                                                    absl::Span<const std::uint32_t> order, bool read_filter,
                                                    CancellationStorage storage);
// The same over a plain state list (no POP classes), whose rows may break
// the label order the virtual graph guarantees.
std::optional<CancellationResult> compute_with_rows(const StateListGraph& graph, FastBoundaryWeightInterner& interner,
                                                    absl::Span<const std::uint32_t> order, bool read_filter,
                                                    CancellationStorage storage);

}  // namespace quenlor::parser_dwa::finite_programs
