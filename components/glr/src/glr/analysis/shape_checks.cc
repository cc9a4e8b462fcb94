// Recursion shape checks of the static table build: the static engine's
// characterisation cannot bound reduce chains through right recursion nor
// stack growth through indirect left recursion, so both are refused with the
// cycle named. Only nonterminals reachable from the augmented start count.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::glr {
namespace {

using Graph = std::map<std::uint32_t, std::set<std::uint32_t>>;

// The depth-first cycle search of `find_cycle` over any graph: `roots` in
// ascending order, `successors(v)` an ascending range, `marks` read with
// get(v) (0 when unseen) and written with set(v, mark).
template <typename Roots, typename Successors, typename Marks>
std::optional<std::vector<std::uint32_t>> search_cycle(const Roots& roots, Successors successors, Marks& marks,
                                                       std::size_t min_len) {
  enum : char { kOnPath = 1, kFinished = 2 };
  using Range = decltype(successors(std::uint32_t{0}));
  using Iterator = decltype(std::begin(std::declval<Range&>()));
  struct Frame {
    std::uint32_t node;
    Iterator next, end;
  };
  std::vector<std::uint32_t> path;
  std::vector<Frame> stack;
  auto enter = [&](std::uint32_t node) {
    marks.set(node, kOnPath);
    path.push_back(node);
    Range succ = successors(node);
    stack.push_back({node, std::begin(succ), std::end(succ)});
  };
  for (const std::uint32_t root : roots) {
    if (marks.get(root) != 0) continue;
    enter(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.end) {
        marks.set(f.node, kFinished);
        path.pop_back();
        stack.pop_back();
        continue;
      }
      const std::uint32_t h = *f.next++;
      const char m = marks.get(h);
      if (m == 0) {
        enter(h);
      } else if (m == kOnPath) {
        std::size_t first = 0;
        while (path[first] != h) ++first;
        if (path.size() - first >= min_len) return std::vector<std::uint32_t>(path.begin() + first, path.end());
      }
    }
  }
  return std::nullopt;
}

// A graph by dense node id: `keys` are the search's roots, and v's
// successors are `targets[first[v]]` up to `first[v + 1]`, ascending and
// distinct. The maps and sets of the keyed form cost most of the check on a
// bound grammar of a hundred thousand rules.
struct DenseGraph {
  std::vector<std::uint32_t> keys;  // ascending
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> targets;
};

std::optional<std::vector<std::uint32_t>> find_dense_cycle(const DenseGraph& graph, std::size_t min_len) {
  struct Marks {
    std::vector<char> of;
    char get(std::uint32_t v) const { return of[v]; }
    void set(std::uint32_t v, char m) { of[v] = m; }
  } marks{std::vector<char>(graph.first.size() - 1, 0)};
  return search_cycle(
      graph.keys,
      [&graph](std::uint32_t v) {
        return std::span<const std::uint32_t>(graph.targets.data() + graph.first[v], graph.first[v + 1] - graph.first[v]);
      },
      marks, min_len);
}

// Edges from each rule's lhs to the nonterminals at its right end (walking
// leftwards past nullable ones) or at its left start (walking rightwards),
// restricted to reachable nonterminals.
DenseGraph boundary_graph(const AnalyzedGrammar& g, const std::vector<char>& reached, bool from_right) {
  std::size_t nodes = 0;
  for (const grammar::Rule& rule : g.rules) {
    nodes = std::max<std::size_t>(nodes, std::size_t{rule.lhs} + 1);
    for (const grammar::Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) nodes = std::max<std::size_t>(nodes, std::size_t{s.id} + 1);
    }
  }
  const auto reachable = [&reached](std::uint32_t nt) { return nt < reached.size() && reached[nt] != 0; };
  std::vector<char> nullable(nodes, 0);
  for (const std::uint32_t nt : g.nullable) {
    if (nt < nodes) nullable[nt] = 1;
  }
  DenseGraph out;
  std::vector<char> keyed(nodes, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (const grammar::Rule& rule : g.rules) {
    if (!reachable(rule.lhs)) continue;
    keyed[rule.lhs] = 1;
    const std::size_t n = rule.rhs.size();
    for (std::size_t k = 0; k < n; ++k) {
      const grammar::Symbol& s = rule.rhs[from_right ? n - 1 - k : k];
      if (!s.is_nonterminal()) break;
      if (reachable(s.id)) edges.emplace_back(rule.lhs, s.id);
      if (nullable[s.id] == 0) break;
    }
  }
  for (std::uint32_t v = 0; v < nodes; ++v) {
    if (keyed[v] != 0) out.keys.push_back(v);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  out.first.assign(nodes + 1, 0);
  out.targets.reserve(edges.size());
  for (const auto& [from, to] : edges) {
    ++out.first[from + 1];
    out.targets.push_back(to);
  }
  for (std::size_t v = 0; v < nodes; ++v) out.first[v + 1] += out.first[v];
  return out;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> find_cycle(const Graph& graph, std::size_t min_len) {
  struct Marks {
    std::map<std::uint32_t, char> of;
    char get(std::uint32_t v) const {
      const auto it = of.find(v);
      return it == of.end() ? 0 : it->second;
    }
    void set(std::uint32_t v, char m) { of[v] = m; }
  } marks;
  static const std::set<std::uint32_t> kNone;
  std::vector<std::uint32_t> roots;
  for (const auto& [root, unused] : graph) roots.push_back(root);
  return search_cycle(
      roots,
      [&graph](std::uint32_t v) -> const std::set<std::uint32_t>& {
        const auto it = graph.find(v);
        return it == graph.end() ? kNone : it->second;
      },
      marks, min_len);
}

std::optional<std::string> AnalyzedGrammar::check_recursion_boundedness() const {
  const std::vector<char> reached = reachable_flags();
  std::string joined;
  if (auto cycle = find_dense_cycle(boundary_graph(*this, reached, true), 1)) {
    joined = "right-recursive cycle detected: " + debug_number_list(*cycle) +
             ". Right recursion causes unbounded reduce chains in terminal characterisation. Convert to left "
             "recursion or inline the cycle.";
  }
  if (auto cycle = find_dense_cycle(boundary_graph(*this, reached, false), 2)) {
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
