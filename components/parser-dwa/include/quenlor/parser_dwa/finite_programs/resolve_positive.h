// The virtual signed graph resolved into an explicit, PUSH-free automaton.
//
// Four steps: the cancellation's derived moves join the graph as epsilon
// edges; finality folds what PUSH, ANY and epsilon edges reach into final
// weights; ANY edges into states whose continuation their acceptance
// already covers are pruned; the states reachable from the start ports are
// materialized with dense numbers (ascending old numbers). With a read
// support, reachability also follows the stack contexts below the
// boundary, so a READ/POP edge no context can take is not followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/read_support.h"
#include "quenlor/parser_dwa/finite_programs/signed_graph.h"

namespace quenlor::parser_dwa::finite_programs {

struct VirtualResolveProfile {
  double cancellation_ms = 0;
  double finality_ms = 0;
  double materialize_ms = 0;
  double prune_ms = 0;
  double reachability_ms = 0;
  double read_context_ms = 0;
  std::uint64_t context_input_states = 0;
  std::uint64_t context_allocated_states = 0;
  std::uint64_t materialized_states = 0;
  std::uint64_t materialized_edges = 0;
  std::string debug_text() const;
};

struct ResolvedPositiveProgram {
  std::vector<FastBoundaryNwaState> states;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> order;
  VirtualResolveProfile profile;
};

// What one resolution reads besides the graph. `order` is the graph's order
// from `build`; `reuse_topology` takes it as the effective order after
// checking that every derived move goes forward in it, instead of
// recomputing one. Without read contexts every reachable state is kept.
struct ResolveRequest {
  absl::Span<const std::uint32_t> order;
  bool reuse_topology = false;
  bool read_filter = true;  // the cancellation's read filter
  absl::Span<const std::uint32_t> starts;
  const FiniteParserReadSupport* read_support = nullptr;
};

// Nothing on any failed check or spent budget.
struct Settings;
// `settings` are those the normalization read where it started.
std::optional<ResolvedPositiveProgram> resolve_positive_mode(const VirtualSignedGraph& graph,
                                                             FastBoundaryWeightInterner& interner,
                                                             const ResolveRequest& request, const Settings& settings);

// A float as the shortest decimal that reads back, integral values with ".0".
std::string debug_float(double value);

}  // namespace quenlor::parser_dwa::finite_programs
