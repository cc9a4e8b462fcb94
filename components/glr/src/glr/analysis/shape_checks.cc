// Recursion shape checks of the static table build: the static engine's
// characterisation cannot bound reduce chains through right recursion nor
// stack growth through indirect left recursion, so both are refused with the
// cycle named. Only nonterminals reachable from the augmented start count.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::glr {
namespace {

using Graph = std::map<std::uint32_t, std::set<std::uint32_t>>;

// Edges from each rule's lhs to the nonterminals at its right end (walking
// leftwards past nullable ones) or at its left start (walking rightwards),
// restricted to reachable nonterminals.
Graph boundary_graph(const AnalyzedGrammar& g, const std::set<std::uint32_t>& reachable, bool from_right) {
  Graph graph;
  for (const grammar::Rule& rule : g.rules) {
    auto& successors = graph[rule.lhs];
    const std::size_t n = rule.rhs.size();
    for (std::size_t k = 0; k < n; ++k) {
      const grammar::Symbol& s = rule.rhs[from_right ? n - 1 - k : k];
      if (!s.is_nonterminal()) break;
      successors.insert(s.id);
      if (!g.is_nullable(s.id)) break;
    }
  }
  for (auto it = graph.begin(); it != graph.end();) {
    if (!reachable.count(it->first)) {
      it = graph.erase(it);
      continue;
    }
    std::erase_if(it->second, [&](std::uint32_t v) { return !reachable.count(v); });
    ++it;
  }
  return graph;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> find_cycle(const Graph& graph, std::size_t min_len) {
  enum : char { kOnPath = 1, kFinished = 2 };
  std::map<std::uint32_t, char> mark;
  std::vector<std::uint32_t> path;
  struct Frame {
    std::uint32_t node;
    std::set<std::uint32_t>::const_iterator next, end;
  };
  static const std::set<std::uint32_t> kNone;
  std::vector<Frame> stack;
  auto enter = [&](std::uint32_t node) {
    mark[node] = kOnPath;
    path.push_back(node);
    const auto it = graph.find(node);
    const std::set<std::uint32_t>& succ = it == graph.end() ? kNone : it->second;
    stack.push_back({node, succ.begin(), succ.end()});
  };
  for (const auto& [root, unused] : graph) {
    if (mark.count(root)) continue;
    enter(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.end) {
        mark[f.node] = kFinished;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      const std::uint32_t h = *f.next++;
      const auto m = mark.find(h);
      if (m == mark.end()) {
        enter(h);
      } else if (m->second == kOnPath) {
        std::size_t first = 0;
        while (path[first] != h) ++first;
        if (path.size() - first >= min_len) return std::vector<std::uint32_t>(path.begin() + first, path.end());
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> AnalyzedGrammar::check_recursion_boundedness() const {
  const std::set<std::uint32_t> reachable = reachable_nonterminals();
  std::string joined;
  if (auto cycle = find_cycle(boundary_graph(*this, reachable, true), 1)) {
    joined = "right-recursive cycle detected: " + debug_number_list(*cycle) +
             ". Right recursion causes unbounded reduce chains in terminal characterisation. Convert to left "
             "recursion or inline the cycle.";
  }
  if (auto cycle = find_cycle(boundary_graph(*this, reachable, false), 2)) {
    if (!joined.empty()) joined += "\n";
    joined += "indirect left-recursive cycle detected: " + debug_number_list(*cycle) +
              ". Indirect left recursion may create unbounded GSS growth. Inline or rewrite the cycle.";
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::string> AnalyzedGrammar::check_table_build_normal_form() const {
  std::string joined;
  for (const auto& message : {check_dynamic_table_build_normal_form(), check_recursion_boundedness()}) {
    if (!message) continue;
    if (!joined.empty()) joined += "\n";
    joined += *message;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace quenlor::glr
