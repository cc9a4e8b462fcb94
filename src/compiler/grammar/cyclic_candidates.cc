// Cyclic inline-candidate pruning.
//
// The candidates of one pre-bound inlining iteration may refer to each
// other; substituting them into each other terminates only when those
// references form no cycle. This step removes every candidate that lies on a
// cycle of the candidate graph (an edge c -> d for each occurrence of a
// candidate d != c in c's body), so the rest can be expanded in dependency
// order. Strongly connected components (Kosaraju, linear) are the default;
// a per-candidate reachability search is the quadratic reference.
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "compiler/grammar/transforms.h"
#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::transforms {
namespace {

struct CandidateGraph {
  std::vector<std::uint32_t> ids;  // position -> candidate id, ascending
  std::vector<std::vector<std::uint32_t>> forward;
  std::vector<std::vector<std::uint32_t>> reverse;
};

CandidateGraph build_graph(const InlineCandidates& candidates) {
  CandidateGraph graph;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> position_of;
  for (const auto& [id, candidate] : candidates) {
    position_of.emplace(id, static_cast<std::uint32_t>(graph.ids.size()));
    graph.ids.push_back(id);
  }
  graph.forward.resize(graph.ids.size());
  graph.reverse.resize(graph.ids.size());
  for (std::uint32_t from = 0; from < graph.ids.size(); ++from) {
    const auto it = candidates.find(graph.ids[from]);
    QUENLOR_INVARIANT(it != candidates.end(), "candidate id must be present");
    for (const Symbol& symbol : it->second.rhs) {
      if (!symbol.is_nonterminal() || symbol.id == graph.ids[from]) continue;
      const auto to = position_of.find(symbol.id);
      if (to == position_of.end()) continue;
      graph.forward[from].push_back(to->second);
      graph.reverse[to->second].push_back(from);
    }
  }
  return graph;
}

}  // namespace

void remove_cyclic_inline_candidates_by_scc(InlineCandidates& candidates) {
  const CandidateGraph graph = build_graph(candidates);
  const std::size_t n = graph.ids.size();

  // First pass: finishing order over forward edges, explicit (node, edge) stack.
  std::vector<bool> visited(n, false);
  std::vector<std::uint32_t> finished;
  finished.reserve(n);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (visited[root]) continue;
    visited[root] = true;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < graph.forward[node].size()) {
        const std::uint32_t to = graph.forward[node][next++];
        if (!visited[to]) {
          visited[to] = true;
          stack.emplace_back(to, 0);
        }
      } else {
        finished.push_back(node);
        stack.pop_back();
      }
    }
  }

  // Second pass: components over reverse edges in reverse finishing order.
  std::vector<bool> assigned(n, false);
  std::vector<std::uint32_t> cyclic;
  std::vector<std::uint32_t> component;
  std::vector<std::uint32_t> work;
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    if (assigned[*it]) continue;
    component.clear();
    assigned[*it] = true;
    work.push_back(*it);
    while (!work.empty()) {
      const std::uint32_t node = work.back();
      work.pop_back();
      component.push_back(node);
      for (std::uint32_t from : graph.reverse[node]) {
        if (!assigned[from]) {
          assigned[from] = true;
          work.push_back(from);
        }
      }
    }
    // Self edges are never recorded (a candidate's body cannot name it), so
    // only components of two or more members are cycles.
    if (component.size() >= 2) cyclic.insert(cyclic.end(), component.begin(), component.end());
  }
  for (std::uint32_t position : cyclic) candidates.erase(graph.ids[position]);
}

void remove_cyclic_inline_candidates_by_reachability(InlineCandidates& candidates) {
  const CandidateGraph graph = build_graph(candidates);
  const std::size_t n = graph.ids.size();
  std::vector<std::size_t> seen_in_search(n, SIZE_MAX);
  std::vector<std::uint32_t> cyclic;
  std::vector<std::uint32_t> stack;
  for (std::uint32_t origin = 0; origin < n; ++origin) {
    stack.assign(1, origin);
    seen_in_search[origin] = origin;
    bool on_cycle = false;
    while (!stack.empty() && !on_cycle) {
      const std::uint32_t node = stack.back();
      stack.pop_back();
      for (std::uint32_t to : graph.forward[node]) {
        if (to == origin) {
          on_cycle = true;
          break;
        }
        if (seen_in_search[to] != origin) {
          seen_in_search[to] = origin;
          stack.push_back(to);
        }
      }
    }
    if (on_cycle) cyclic.push_back(origin);
  }
  for (std::uint32_t position : cyclic) candidates.erase(graph.ids[position]);
}

void remove_cyclic_inline_candidates(InlineCandidates& candidates, const TransformSettings& settings) {
  if (settings.inline_candidate_scc_disabled) {
    remove_cyclic_inline_candidates_by_reachability(candidates);
    return;
  }
  if (!settings.inline_candidate_scc_validated) {
    remove_cyclic_inline_candidates_by_scc(candidates);
    return;
  }
  InlineCandidates reference = candidates;
  remove_cyclic_inline_candidates_by_scc(candidates);
  remove_cyclic_inline_candidates_by_reachability(reference);
  QUENLOR_INVARIANT(reference == candidates, "SCC pruning changed exact inline candidates");
}

}  // namespace quenlor::compiler::transforms
