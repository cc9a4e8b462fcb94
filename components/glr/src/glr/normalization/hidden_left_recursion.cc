// Hidden left-recursion elimination: left recursion through two or more
// nonterminals, possibly behind nullable prefixes, becomes direct left
// recursion. Recursion hidden behind a nullable prefix is first made visible
// by inlining the null productions; then every component of the left-corner
// graph is either expanded along its left-corner paths, or, when a path leads
// back onto itself and the expansion could not spell the repeats, reordered
// by substitution. Both keep every nonempty sentence, and one pass leaves no
// component: after it no member leads through its first symbol to another.
#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "glr/analysis/null_inlining.h"
#include "glr/analysis/rule_key.h"
#include "glr/analysis/scc.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::normalization {
namespace {

constexpr std::uint32_t kNoComponent = static_cast<std::uint32_t>(-1);

// Component number per node for components of two or more nodes (Tarjan
// with an explicit frame stack); kNoComponent elsewhere. Only membership is
// used, so the numbering need not be canonical.
std::vector<std::uint32_t> nontrivial_components(const BoundaryGraph& graph) {
  const analysis::SccComponents scc = analysis::strongly_connected_components(graph.successors);
  std::vector<std::uint32_t> component(graph.successors.size(), kNoComponent);
  for (std::size_t v = 0; v < component.size(); ++v) {
    if (scc.size[scc.of_node[v]] >= 2) component[v] = scc.of_node[v];
  }
  return component;
}

using detail::RuleKeySet;

using Rhs = std::vector<Symbol>;

// A list of right sides in first-seen order without repeats.
struct DistinctRhs {
  std::vector<Rhs> list;
  absl::flat_hash_set<Rhs> seen;
  void push(Rhs rhs) {
    if (seen.insert(rhs).second) list.push_back(std::move(rhs));
  }
};

}  // namespace

std::vector<Rule> order_component_left_corners(std::span<const Rule> rules, std::span<const std::uint32_t> members,
                                               std::uint32_t& next_fresh, const NormalizeLimits& limits) {
  const auto position = [&](const Symbol& s) -> std::size_t {
    if (!s.is_nonterminal()) return members.size();
    const auto it = std::lower_bound(members.begin(), members.end(), s.id);
    return it != members.end() && *it == s.id ? static_cast<std::size_t>(it - members.begin()) : members.size();
  };
  std::vector<std::vector<Rhs>> own(members.size());
  {
    std::vector<DistinctRhs> distinct(members.size());
    for (const Rule& r : rules) {
      const std::size_t i = position(Symbol::nonterminal(r.lhs));
      QUENLOR_INVARIANT(i < members.size(), "component rule of a member");
      distinct[i].push(r.rhs);
    }
    for (std::size_t i = 0; i < members.size(); ++i) own[i] = std::move(distinct[i].list);
  }
  std::size_t total = 0;
  // Substitution along a long cycle writes rules as long as the cycle, so
  // its symbols, not its rules, are what exhausts memory first.
  std::uint64_t symbols = 0;
  const auto written = [&](const Rhs& rhs) {
    symbols += rhs.size();
    check_normalize_symbols(symbols, limits);
  };
  std::vector<std::optional<std::uint32_t>> tail(members.size());
  std::vector<Rule> tails;
  // A member whose left-recursive repeats are substituted: its tail T
  // derives one or more repeats, T -> alpha | T alpha.
  const auto tail_of = [&](std::size_t j) -> std::optional<std::uint32_t> {
    if (tail[j]) return tail[j];
    std::vector<Rhs> repeats;
    for (const Rhs& rhs : own[j]) {
      if (position(rhs[0]) == j) repeats.emplace_back(rhs.begin() + 1, rhs.end());
    }
    if (repeats.empty()) return std::nullopt;
    tail[j] = next_fresh++;
    for (const Rhs& alpha : repeats) {
      written(alpha);
      tails.push_back({*tail[j], alpha});
    }
    for (const Rhs& alpha : repeats) {
      Rhs looped{Symbol::nonterminal(*tail[j])};
      looped.insert(looped.end(), alpha.begin(), alpha.end());
      written(looped);
      tails.push_back({*tail[j], std::move(looped)});
    }
    check_normalize_rules(total + tails.size(), limits);
    return tail[j];
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      DistinctRhs next;
      for (Rhs& rhs : own[i]) {
        if (position(rhs[0]) != j) {
          next.push(std::move(rhs));
          continue;
        }
        const std::optional<std::uint32_t> t = tail_of(j);
        for (int looped = 0; looped < (t ? 2 : 1); ++looped) {
          for (const Rhs& base : own[j]) {
            if (position(base[0]) == j) continue;
            Rhs out = base;
            if (looped) out.push_back(Symbol::nonterminal(*t));
            out.insert(out.end(), rhs.begin() + 1, rhs.end());
            written(out);
            next.push(std::move(out));
          }
        }
        check_normalize_rules(total + next.list.size(), limits);
      }
      own[i] = std::move(next.list);
    }
    std::erase_if(own[i], [&](const Rhs& rhs) { return rhs.size() == 1 && position(rhs[0]) == i; });
    total += own[i].size();
  }
  std::vector<Rule> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (Rhs& rhs : own[i]) out.push_back({members[i], std::move(rhs)});
  }
  out.insert(out.end(), tails.begin(), tails.end());
  return out;
}

namespace {

// The rules of every cut component, reordered by their left corners in
// the order of the components' smallest members; their old rules are
// marked replaced.
std::vector<Rule> reorder_cut_components(const Edit& edit, const std::vector<std::uint32_t>& component,
                                         const std::vector<char>& cut, std::vector<char>& replaced,
                                         const NormalizeLimits& limits) {
  std::vector<Rule> reordered;
  std::uint32_t next_fresh = edit.view().max_nt() + 1;
  // Components in the order of their smallest member.
  std::vector<std::uint32_t> first_member(component.size(), kNoComponent);
  std::vector<std::uint32_t> firsts;
  for (std::uint32_t v = 0; v < component.size(); ++v) {
    if (component[v] == kNoComponent || !cut[component[v]] || first_member[component[v]] != kNoComponent) continue;
    first_member[component[v]] = v;
    firsts.push_back(v);
  }
  for (std::uint32_t first : firsts) {
    const std::uint32_t c = component[first];
    std::vector<std::uint32_t> members;
    for (std::uint32_t v = first; v < component.size(); ++v) {
      if (component[v] == c) members.push_back(v);
    }
    std::vector<Rule> own;
    for (std::size_t pos = 0; pos < edit.order.size(); ++pos) {
      const Rule& r = edit.rules[edit.order[pos]];
      if (component[r.lhs] != c) continue;
      own.push_back(r);
      replaced[pos] = 1;
    }
    std::vector<Rule> rewritten = order_component_left_corners(own, members, next_fresh, limits);
    reordered.insert(reordered.end(), std::make_move_iterator(rewritten.begin()),
                     std::make_move_iterator(rewritten.end()));
  }
  return reordered;
}

}  // namespace

bool eliminate_hidden_left_recursion(Edit& edit, const NormalizeLimits& limits, const Settings& settings) {
  bool changed = false;
  {
    const Nullable nullable = Nullable::compute(edit.view());
    if (nullable.nullable_count != 0) {
      if (!BoundaryGraph::build(edit.view(), nullable, false).has_indirect_cycle()) return false;
      // Substitution needs a member's first symbol to be its left corner:
      // behind a nullable prefix the expansion would either drop the
      // derivations that skip the prefix or, on an unproductive component,
      // keep re-adding ever longer rules. Every exit of the fixed point
      // inlines the null productions anyway, so doing it here loses nothing.
      std::vector<Rule> viewed;
      viewed.reserve(edit.order.size());
      for (std::uint32_t i : edit.order) viewed.push_back(edit.rules[i]);
      std::vector<Rule> inlined =
          inline_null_productions(viewed, edit.view().max_nt() + 1, settings, edit.rules.size(), limits);
      edit.order.clear();
      for (Rule& r : inlined) edit.order.push_back(edit.push(std::move(r)));
      edit.retain_non_reflexive_units();
      check_normalize_rules(edit.rules.size(), limits);
      changed = true;
    }
  }
  const Nullable none;
  const BoundaryGraph graph = BoundaryGraph::build(edit.view(), none, false);
  if (!graph.has_indirect_cycle()) return changed;
  const std::vector<std::uint32_t> component = nontrivial_components(graph);
  auto in_component = [&](const Symbol& s, std::uint32_t c) {
    return s.is_nonterminal() && s.id < component.size() && component[s.id] == c;
  };
  // Sorted distinct right sides of every component member.
  std::vector<std::vector<std::vector<Symbol>>> productions(component.size());
  for (std::uint32_t i : edit.order) {
    const Rule& r = edit.rules[i];
    if (component[r.lhs] != kNoComponent) productions[r.lhs].push_back(r.rhs);
  }
  for (auto& list : productions) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  std::vector<Rule> additions;
  std::vector<char> replaced(edit.order.size(), 0);
  // Components where a walk led back onto its path: the expansion cannot
  // spell their repeats, so they are reordered instead.
  std::vector<char> cut(component.size(), 0);
  std::vector<char> on_path(component.size(), 0);
  struct Frame {
    std::uint32_t node;
    std::span<const Symbol> suffix;
    std::size_t next;
  };
  std::vector<Frame> frames;
  std::uint64_t paths = 0;
  // Each addition is as long as its left-corner path: along a long cycle the
  // additions' symbols grow with the square of the rules they add.
  std::uint64_t symbols = edit.symbols;
  for (std::size_t pos = 0; pos < edit.order.size(); ++pos) {
    const Rule& rule = edit.rules[edit.order[pos]];
    const std::uint32_t a = rule.lhs;
    const std::uint32_t c = component[a];
    if (c == kNoComponent || rule.rhs.empty() || !in_component(rule.rhs[0], c) || rule.rhs[0].id == a) continue;
    const std::span<const Symbol> tail(rule.rhs.data() + 1, rule.rhs.size() - 1);
    const std::size_t before = additions.size();
    const std::uint32_t b = rule.rhs[0].id;
    frames.push_back({b, {}, 0});
    on_path[b] = 1;
    check_normalize_expansion(++paths, limits);
    while (!frames.empty()) {
      Frame& top = frames.back();
      const auto& prods = productions[top.node];
      if (top.next == prods.size()) {
        on_path[top.node] = 0;
        frames.pop_back();
        continue;
      }
      const std::vector<Symbol>& p = prods[top.next++];
      if (!p.empty() && in_component(p[0], c) && p[0].id != a) {
        if (!on_path[p[0].id]) {
          on_path[p[0].id] = 1;
          frames.push_back({p[0].id, std::span<const Symbol>(p.data() + 1, p.size() - 1), 0});
          check_normalize_expansion(++paths, limits);
        } else {
          cut[c] = 1;
        }
        continue;
      }
      Rule added{a, p};
      for (std::size_t f = frames.size(); f-- > 0;) {
        added.rhs.insert(added.rhs.end(), frames[f].suffix.begin(), frames[f].suffix.end());
      }
      added.rhs.insert(added.rhs.end(), tail.begin(), tail.end());
      symbols += added.rhs.size();
      check_normalize_symbols(symbols, limits);
      additions.push_back(std::move(added));
      check_normalize_expansion(++paths, limits);
      check_normalize_rules(additions.size(), limits);
    }
    if (additions.size() > before) replaced[pos] = 1;
  }

  std::vector<Rule> reordered;
  if (std::find(cut.begin(), cut.end(), 1) != cut.end()) {
    reordered = reorder_cut_components(edit, component, cut, replaced, limits);
    std::erase_if(additions, [&](const Rule& r) { return cut[component[r.lhs]]; });
  }

  RuleKeySet existing;
  for (std::uint32_t i : edit.order) existing.insert({edit.rules[i].lhs, edit.rules[i].rhs});
  std::vector<char> survives(additions.size(), 0);
  for (std::size_t k = 0; k < additions.size(); ++k) {
    survives[k] = existing.insert({additions[k].lhs, additions[k].rhs}).second;
  }
  QUENLOR_INVARIANT(survives.size() == additions.size(), "one addition decision per rule");
  QUENLOR_INVARIANT(replaced.size() == edit.order.size(), "one replacement decision per old rule");
  std::vector<std::uint32_t> order;
  for (std::size_t pos = 0; pos < edit.order.size(); ++pos) {
    if (!replaced[pos]) order.push_back(edit.order[pos]);
  }
  for (std::size_t k = 0; k < additions.size(); ++k) {
    if (survives[k]) order.push_back(edit.push(std::move(additions[k])));
  }
  for (Rule& r : reordered) order.push_back(edit.push(std::move(r)));
  edit.order = std::move(order);
  check_normalize_rules(edit.rules.size(), limits);
  // Every rule that led from a member to another member was replaced by
  // rules starting with its own lhs or with a nonterminal outside the
  // component, which cannot lead back into it; reordering leaves members
  // leading only to later ones. So no component survives the pass.
  QUENLOR_INVARIANT(!BoundaryGraph::build(edit.view(), none, false).has_indirect_cycle(),
                    "one pass removes every indirect left recursion");
  return true;
}

}  // namespace quenlor::glr::normalization
