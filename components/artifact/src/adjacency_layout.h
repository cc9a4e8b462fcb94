// Orders that maximise the pair weight of neighbours: the searches behind
// the globally exact and almost-optimal compaction layouts.
//
// A dimension's groups are the vertices of a complete graph whose edge
// weight W[x][y] counts the items groups x and y share; numbering the groups
// along a path of high total weight lets those items form few ranges. The
// best path (maximum-weight Hamiltonian path) is found exactly per
// connected component of positive weight, by a dynamic program over vertex
// subsets for small components and by branch and bound above, or, on
// request, approximately by an iterated local search that is deterministic
// for its seed. Everything here works on an n × n matrix held row-major and
// reads W[x][y] as stored; results are layouts (vertex orders).
//
// Every search prints its profile lines on stderr: they run only when a
// caller asks for these layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quenlor/weight/weight.h"

namespace quenlor::artifact::layout {

using Matrix = std::vector<std::uint64_t>;
using Layout = std::vector<std::uint32_t>;

// The largest component the subset program takes whatever the setting says:
// its table has s·2^s cells of ten bytes (22 groups: under 1 GB). Larger
// components go to the branch and bound, which is exact as well.
inline constexpr std::uint64_t kMaxSubsetProgramGroups = 22;

struct SearchSettings {
  // Components of more groups than this use the branch and bound.
  std::uint64_t dp_limit = 20;
  // The iterated local search instead of the exact solvers.
  bool almost_optimal = false;
  std::uint64_t passes = 16;
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  // Search nodes of one branch and bound before it keeps its best path.
  std::uint64_t max_bnb_nodes = 50'000'000;
};

std::uint64_t layout_score(const Matrix& w, std::size_t n, const Layout& p);
std::vector<std::uint64_t> row_totals(const Matrix& w, std::size_t n);

// Building blocks shared by both searches.
Layout greedy_adjacency_layout(const Matrix& w, const std::vector<std::uint64_t>& totals, std::size_t n);
void improve_layout_2opt(const Matrix& w, Layout& p, std::size_t n);
void improve_layout_reinsert(const Matrix& w, Layout& p, std::size_t n);
// A bound on what the unvisited vertices can still add to a path ending at
// `end` (with `has_end`) or to an empty path.
std::uint64_t remaining_path_score_upper_bound(const Matrix& w, std::size_t n, bool has_end, std::uint32_t end,
                                               const std::vector<char>& visited);

// The iterated local search over all n vertices.
Layout almost_optimal_adjacency_layout(const Matrix& w, std::size_t n, const SearchSettings& settings);
// Exact maximum-score path by the subset program (2 ≤ n ≤ 63).
Layout subset_program_layout(const Matrix& w, std::size_t n);
// Exact maximum-score path by branch and bound, or the best path found
// within `settings.max_bnb_nodes` search nodes (a line says so).
Layout branch_and_bound_layout(const Matrix& w, std::size_t n, const SearchSettings& settings);

// The order of all g groups: components of positive weight in order of their
// smallest group, each laid out by the solver the settings choose. `label`
// names the dimension in the profile lines.
Layout exact_layout_from_pair_weights(const Matrix& w, std::size_t g, const char* label,
                                      const SearchSettings& settings);

}  // namespace quenlor::artifact::layout

namespace quenlor::artifact {

// The group maps of compaction.h renumbered by these layouts (exact per
// component, or by the local search under QUENLOR_ALMOST_OPTIMAL_COMPACTION;
// the settings of switches.h read at each call). A dimension above
// QUENLOR_GLOBALLY_EXACT_MAX_GROUPS groups keeps the sketch layout; the map
// comes back unchanged for fewer than two groups or nothing to weigh.
std::vector<std::uint32_t> order_token_groups_globally_exact(const std::vector<weight::Weight>& weights,
                                                             std::vector<std::uint32_t> groups,
                                                             std::uint32_t num_groups);
std::vector<std::uint32_t> order_tsid_groups_globally_exact(const std::vector<weight::Weight>& weights,
                                                            std::vector<std::uint32_t> groups,
                                                            std::uint32_t num_groups, std::uint32_t num_tokens);

}  // namespace quenlor::artifact
