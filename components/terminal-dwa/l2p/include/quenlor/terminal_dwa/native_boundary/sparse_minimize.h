// Minimisation of an acyclic deterministic graph over term ids.
//
// The input is a vector of `SparseState` (state 0 the start; edges sorted by
// ascending, distinct, non-negative labels). The weight of a label word is
// the meet of the edge terms along its path and the final term where it
// ends. The minimiser (1) orders the graph and refuses cycles, (2) trims
// every edge to what its target still accepts and computes each state's
// live term, (3) layers the live reachable states by height, and (4) from
// height 0 upward merges states greedily into groups whose weights agree
// wherever both are defined, per TSID and per token (a token only one of
// them accepts at a TSID takes that one's behaviour; step 2 keeps every
// incoming edge off the other's such tokens), rebuilding one output state
// per group. The grouping is exact but greedy, so two runs over different
// numberings may group differently while giving the same language.
//
// Declines (none) on a cycle, a full live term, a pool overflow, or a
// budget: 2,000,000 expanded cells per call and 2,000,000 dense slots per
// height. Everything is visited in a fixed order; no hash order reaches
// the result.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/terminal_dwa/native_boundary/term_pool.h"

namespace quenlor::terminal_dwa::native_boundary {

struct SparseEdge {
  std::int32_t label;
  std::uint32_t target;
  std::uint32_t term;
  friend bool operator==(const SparseEdge&, const SparseEdge&) = default;
};

struct SparseState {
  std::uint32_t final = 0;
  absl::InlinedVector<SparseEdge, 2> edges;
};

struct MinimizeOptions {
  // Edges into this state keep their term in the trim (the shared accept
  // state of the event pipeline).
  std::optional<std::uint32_t> accept_state;
  // A height with one candidate emits it without the region phase.
  bool single_class = false;
  // Group targets by a label-indexed vector when labels are small (the
  // event pipeline); otherwise by an ordered map.
  bool dense_labels = false;
  // Reuse one term list per state in the trim; the result is the same.
  bool scratch = true;
  // "MIN ..." lines on stderr.
  bool profile = false;
};

struct Minimized {
  std::vector<SparseState> states;
  std::uint32_t start = 0;
};

std::optional<Minimized> minimize_sparse_graph(std::vector<SparseState> graph, Pool& pool,
                                               const MinimizeOptions& options);

}  // namespace quenlor::terminal_dwa::native_boundary
