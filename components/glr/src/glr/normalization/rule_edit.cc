// Rule views and edits, the nullable analysis and boundary graphs over them,
// and the right-recursion step that inlines along right-end cycles before
// turning direct right recursion into left recursion.
#include <algorithm>
#include <deque>
#include <utility>

#include "quenlor/base/topological_peel.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::normalization {

std::uint32_t rule_max_nt(const Rule& rule) {
  std::uint32_t m = rule.lhs;
  for (const Symbol& s : rule.rhs) {
    if (s.is_nonterminal()) m = std::max(m, s.id);
  }
  return m;
}

std::uint32_t View::max_nt() const {
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    m = std::max(m, rule_max_nt_ ? (*rule_max_nt_)[index(i)] : rule_max_nt((*this)[i]));
  }
  return m;
}

Edit::Edit(std::vector<Rule> input) : rules(std::move(input)), base_len(rules.size()) {
  order.resize(rules.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  max_nt_of.reserve(rules.size());
  for (const Rule& r : rules) {
    symbols += r.rhs.size();
    max_nt_of.push_back(rule_max_nt(r));
  }
}

std::uint32_t Edit::push(Rule rule) {
  symbols += rule.rhs.size();
  max_nt_of.push_back(rule_max_nt(rule));
  rules.push_back(std::move(rule));
  return static_cast<std::uint32_t>(rules.size() - 1);
}

void Edit::retain_non_reflexive_units() {
  std::erase_if(order, [&](std::uint32_t i) {
    const Rule& r = rules[i];
    return r.rhs.size() == 1 && r.rhs[0] == Symbol::nonterminal(r.lhs);
  });
}

std::vector<Rule> Edit::publish() && {
  bool identity = true;
  for (std::size_t i = 0; i < order.size() && identity; ++i) identity = order[i] == i;
  if (identity) {
    rules.resize(order.size());
    return std::move(rules);
  }
  std::vector<Rule> out;
  out.reserve(order.size());
  for (std::uint32_t i : order) out.push_back(std::move(rules[i]));
  return out;
}

Nullable Nullable::compute(const View& view) {
  Nullable result;
  bool any_empty = false;
  for (std::size_t i = 0; i < view.size() && !any_empty; ++i) any_empty = view[i].rhs.empty();
  if (!any_empty) return result;
  const std::size_t n = static_cast<std::size_t>(view.max_nt()) + 1;
  result.nullable.assign(n, 0);
  constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  std::vector<std::size_t> counter(view.size(), kNever);
  std::vector<std::vector<std::size_t>> occurrences(n);
  for (std::size_t i = 0; i < view.size(); ++i) {
    const auto& rhs = view[i].rhs;
    bool terminal = false;
    for (const Symbol& s : rhs) {
      if (s.is_terminal()) {
        terminal = true;
        break;
      }
      occurrences[s.id].push_back(i);
    }
    if (!terminal) counter[i] = rhs.size();
  }
  std::deque<std::uint32_t> work;
  auto mark = [&](std::uint32_t nt) {
    if (result.nullable[nt]) return;
    result.nullable[nt] = 1;
    ++result.nullable_count;
    work.push_back(nt);
  };
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view[i].rhs.empty()) mark(view[i].lhs);
  }
  while (!work.empty()) {
    const std::uint32_t nt = work.front();
    work.pop_front();
    for (std::size_t r : occurrences[nt]) {
      if (counter[r] == kNever || counter[r] == 0) continue;
      if (--counter[r] == 0) mark(view[r].lhs);
    }
  }
  return result;
}

namespace {

// The nonterminals at the right (or left) boundary of `rhs`, looking past
// nullable ones, appended to `out`.
void add_boundary_successors(const std::vector<Symbol>& rhs, const Nullable& nullable, bool right,
                             std::vector<std::uint32_t>& out) {
  const std::size_t n = rhs.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Symbol& s = rhs[right ? n - 1 - k : k];
    if (s.is_terminal()) break;
    out.push_back(s.id);
    if (!nullable.contains(s.id)) break;
  }
}

}  // namespace

BoundaryGraph BoundaryGraph::build(const View& view, const Nullable& nullable, bool right) {
  BoundaryGraph g;
  g.successors.resize(static_cast<std::size_t>(view.max_nt()) + 1);
  for (std::size_t i = 0; i < view.size(); ++i) {
    const Rule& r = view[i];
    add_boundary_successors(r.rhs, nullable, right, g.successors[r.lhs]);
  }
  return g;
}

bool BoundaryGraph::has_indirect_cycle() const {
  // Self loops are direct recursion, which the boundary check allows.
  return base::topological_peel_count(successors.size(), [&](std::size_t u, auto visit) {
           for (const std::uint32_t v : successors[u]) {
             if (v != u) visit(v);
           }
         }) != successors.size();
}

std::optional<std::vector<std::uint32_t>> BoundaryGraph::first_indirect_cycle() {
  if (!normalized) {
    for (auto& list : successors) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    normalized = true;
  }
  enum : char { kUnvisited, kOnPath, kDone };
  const std::size_t n = successors.size();
  std::vector<char> state(n, kUnvisited);
  std::vector<std::size_t> path_position(n, 0);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (state[root] != kUnvisited) continue;
    state[root] = kOnPath;
    path_position[root] = 0;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == successors[node].size()) {
        state[node] = kDone;
        stack.pop_back();
        continue;
      }
      const std::uint32_t s = successors[node][next++];
      if (s == node || state[s] == kDone) continue;
      if (state[s] == kOnPath) {
        std::vector<std::uint32_t> cycle;
        for (std::size_t p = path_position[s]; p < stack.size(); ++p) cycle.push_back(stack[p].first);
        QUENLOR_INVARIANT(cycle.size() >= 2, "indirect cycle has two nodes");
        return cycle;
      }
      state[s] = kOnPath;
      path_position[s] = stack.size();
      stack.emplace_back(s, 0);
    }
  }
  return std::nullopt;
}

namespace {

// Each listed rule's lhs and last symbol, aligned with `edit.order`, so that
// the scans for head's and next's rules read two contiguous arrays: a rule's
// own symbols are read only when its last one is `next` or nullable.
struct ListedEnds {
  std::vector<std::uint32_t> lhs;
  std::vector<Symbol> last;  // a terminal for an empty right side: it ends nothing

  explicit ListedEnds(const Edit& edit) {
    lhs.reserve(edit.order.size());
    last.reserve(edit.order.size());
    for (std::uint32_t i : edit.order) push(edit.rules[i]);
  }
  void push(const Rule& r) {
    lhs.push_back(r.lhs);
    last.push_back(r.rhs.empty() ? Symbol::terminal(0) : r.rhs.back());
  }
};

// `inline_right_end` over the listed ends. With `head_successors`, also
// rebuilds head's right-boundary successors (sorted, unique) from its rules
// after the inlining, while they are at hand.
void inline_right_end_indexed(Edit& edit, ListedEnds& ends, std::uint32_t head, std::uint32_t next,
                              const Nullable& nullable, const NormalizeLimits& limits,
                              std::vector<std::uint32_t>* head_successors = nullptr) {
  std::vector<std::uint32_t>& lhs_at = ends.lhs;
  std::vector<std::uint32_t> targets;
  for (std::size_t p = 0; p < lhs_at.size(); ++p) {
    if (lhs_at[p] == next) targets.push_back(edit.order[p]);
  }
  if (targets.empty()) return;
  if (head_successors) head_successors->clear();
  std::vector<std::uint32_t> order, lhs;
  std::vector<Symbol> last;
  order.reserve(edit.order.size());
  lhs.reserve(edit.order.size());
  last.reserve(edit.order.size());
  std::size_t copied = 0;  // edit.order[copied, p) still to be copied unchanged
  auto flush = [&](std::size_t p) {
    order.insert(order.end(), edit.order.begin() + copied, edit.order.begin() + p);
    lhs.insert(lhs.end(), lhs_at.begin() + copied, lhs_at.begin() + p);
    last.insert(last.end(), ends.last.begin() + copied, ends.last.begin() + p);
    copied = p;
  };
  const Symbol wanted = Symbol::nonterminal(next);
  for (std::size_t p = 0; p < lhs_at.size(); ++p) {
    if (lhs_at[p] != head) continue;
    const Symbol end = ends.last[p];
    if (end != wanted && !(end.is_nonterminal() && nullable.contains(end.id))) {
      // Ends in a terminal or a non-nullable nonterminal other than next: no
      // hit, and at most that nonterminal on its right boundary.
      if (head_successors && end.is_nonterminal()) head_successors->push_back(end.id);
      continue;
    }
    const std::uint32_t i = edit.order[p];
    const std::vector<Symbol>& rhs = edit.rules[i].rhs;
    std::optional<std::size_t> hit;
    for (std::size_t k = rhs.size(); k-- > 0;) {
      if (rhs[k] == Symbol::nonterminal(next)) {
        hit = k;
        break;
      }
      if (!rhs[k].is_nonterminal() || !nullable.contains(rhs[k].id)) break;
    }
    if (!hit) {
      if (head_successors) add_boundary_successors(rhs, nullable, true, *head_successors);
      continue;
    }
    flush(p);
    copied = p + 1;
    // The arena grows below. A rule this iteration added and now replaces is
    // read by nothing else (the convergence check reads only the input's),
    // so its symbols are taken rather than copied and freed after the loop;
    // the symbol count keeps them, so the limits stop where they did.
    std::vector<Symbol> searched;
    if (i >= edit.base_len) {
      searched = std::move(edit.rules[i].rhs);
    } else {
      searched = rhs;
    }
    for (std::uint32_t t : targets) {
      Rule rule{head, std::vector<Symbol>(searched.begin(), searched.begin() + *hit)};
      const std::vector<Symbol>& expansion = edit.rules[t].rhs;
      rule.rhs.insert(rule.rhs.end(), expansion.begin(), expansion.end());
      rule.rhs.insert(rule.rhs.end(), searched.begin() + *hit + 1, searched.end());
      // One call multiplies head's matching rules by next's rules: checked
      // per rule, before the arena grows.
      check_normalize_rules(edit.rules.size() + 1, limits);
      check_normalize_symbols(edit.symbols + rule.rhs.size(), limits);
      if (head_successors) add_boundary_successors(rule.rhs, nullable, true, *head_successors);
      last.push_back(rule.rhs.empty() ? Symbol::terminal(0) : rule.rhs.back());
      order.push_back(edit.push(std::move(rule)));
      lhs.push_back(head);
    }
  }
  flush(lhs_at.size());
  edit.order = std::move(order);
  lhs_at = std::move(lhs);
  ends.last = std::move(last);
  if (head_successors) {
    // One entry per head rule, mostly repeats: drop them before sorting.
    std::vector<char> seen;
    std::size_t out = 0;
    for (const std::uint32_t v : *head_successors) {
      if (v >= seen.size()) seen.resize(static_cast<std::size_t>(v) + 1, 0);
      if (!seen[v]) (*head_successors)[out++] = v;
      seen[v] = 1;
    }
    head_successors->resize(out);
    std::sort(head_successors->begin(), head_successors->end());
  }
}

}  // namespace

void inline_right_end(Edit& edit, std::uint32_t head, std::uint32_t next, const Nullable& nullable,
                      const NormalizeLimits& limits) {
  ListedEnds ends(edit);
  inline_right_end_indexed(edit, ends, head, next, nullable, limits);
}

void resolve_direct_right_recursion(Edit& edit, const FreshIdSource& fresh) {
  auto recursive = [&](std::uint32_t i) {
    const Rule& r = edit.rules[i];
    return !r.rhs.empty() && r.rhs.back() == Symbol::nonterminal(r.lhs);
  };
  std::vector<std::uint32_t> heads;
  for (std::uint32_t i : edit.order) {
    if (recursive(i)) heads.push_back(edit.rules[i].lhs);
  }
  if (heads.empty()) return;
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  std::vector<std::uint32_t> primes;
  for (std::size_t k = 0; k < heads.size(); ++k) primes.push_back(fresh());
  std::vector<std::vector<std::uint32_t>> base(heads.size()), rec(heads.size());
  std::vector<std::uint32_t> order;
  for (std::uint32_t i : edit.order) {
    const auto it = std::lower_bound(heads.begin(), heads.end(), edit.rules[i].lhs);
    if (it == heads.end() || *it != edit.rules[i].lhs) {
      order.push_back(i);
      continue;
    }
    (recursive(i) ? rec : base)[it - heads.begin()].push_back(i);
  }
  for (std::size_t k = 0; k < heads.size(); ++k) {
    const std::uint32_t a = heads[k];
    const Symbol a_prime = Symbol::nonterminal(primes[k]);
    for (std::uint32_t i : base[k]) order.push_back(i);
    for (std::uint32_t i : base[k]) {
      Rule rule{a, {a_prime}};
      const auto& beta = edit.rules[i].rhs;
      rule.rhs.insert(rule.rhs.end(), beta.begin(), beta.end());
      order.push_back(edit.push(std::move(rule)));
    }
    for (std::uint32_t i : rec[k]) {
      const auto& rhs = edit.rules[i].rhs;
      Rule rule{primes[k], std::vector<Symbol>(rhs.begin(), rhs.end() - 1)};
      order.push_back(edit.push(std::move(rule)));
    }
    for (std::uint32_t i : rec[k]) {
      const auto& rhs = edit.rules[i].rhs;
      Rule rule{primes[k], {a_prime}};
      rule.rhs.insert(rule.rhs.end(), rhs.begin(), rhs.end() - 1);
      order.push_back(edit.push(std::move(rule)));
    }
  }
  edit.order = std::move(order);
}

bool right_recursion_stage(Edit& edit, const FreshIdSource& fresh, const NormalizeLimits& limits) {
  constexpr int kInliningBudget = 200;
  bool exhausted = false;
  // An inlining keeps every nonterminal's language, so the nullable set and
  // the largest id stay as they are, and only the head's boundary edges
  // change: the graph is updated in place instead of rebuilt from all rules
  // (which made each inlining cost the whole grammar's symbols).
  const Nullable nullable = Nullable::compute(edit.view());
  BoundaryGraph graph = BoundaryGraph::build(edit.view(), nullable, true);
  if (graph.has_indirect_cycle()) {
    ListedEnds ends(edit);
    for (int done = 0;;) {
      const auto cycle = graph.first_indirect_cycle();
      if (!cycle) break;
      const std::uint32_t head = (*cycle)[0];
      // Without next's rules nothing changes, and the head keeps its edges.
      inline_right_end_indexed(edit, ends, head, (*cycle)[1], nullable, limits, &graph.successors[head]);
      check_normalize_rules(edit.rules.size(), limits);
      if (++done == kInliningBudget) {
        exhausted = true;
        break;
      }
    }
  }
  resolve_direct_right_recursion(edit, fresh);
  return exhausted;
}

bool eliminate_right_recursion(std::vector<Rule>& rules, const FreshIdSource& fresh) {
  Edit edit(std::move(rules));
  const bool exhausted = right_recursion_stage(edit, fresh, normalize_limits());
  rules = std::move(edit).publish();
  return !exhausted;
}

bool has_indirect_left_recursion(std::span<const Rule> rules) {
  const View view(rules);
  return BoundaryGraph::build(view, Nullable::compute(view), false).has_indirect_cycle();
}

}  // namespace quenlor::glr::normalization
