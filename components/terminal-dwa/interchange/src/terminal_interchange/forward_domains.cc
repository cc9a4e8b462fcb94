// Forward-domain restriction. An acyclic DWA is settled in one pass in
// topological order, each state's domain the union of what its incoming
// edges carry; a cyclic one runs a worklist to the least fixed point first.
#include "quenlor/terminal_dwa/terminal_interchange/forward_domains.h"

#include <algorithm>
#include <deque>
#include <limits>

namespace quenlor::terminal_dwa::terminal_interchange {
namespace {

using weight::Weight;
using weighted_automata::DWA;

Weight union_forward_domain_parts(std::vector<Weight>& parts) {
  if (parts.empty()) return Weight::empty();
  if (std::any_of(parts.begin(), parts.end(), [](const Weight& w) { return w.is_full(); })) return Weight::all();
  std::erase_if(parts, [](const Weight& w) { return w.is_empty(); });
  if (parts.empty()) return Weight::empty();
  std::sort(parts.begin(), parts.end(), [](const Weight& a, const Weight& b) { return a.ptr_key() < b.ptr_key(); });
  parts.erase(std::unique(parts.begin(), parts.end(),
                          [](const Weight& a, const Weight& b) { return a.ptr_key() == b.ptr_key(); }),
              parts.end());
  if (parts.size() == 1) return parts.front();
  return Weight::union_all(parts);
}

// Restricts one state's final weight and edges to `domain`; every kept edge
// weight is handed to `incoming` with its target.
template <typename Incoming>
void restrict_state(DWA& dwa, std::uint32_t u, const Weight& domain, ForwardDomainMemo& memo, Incoming&& incoming) {
  auto& state = dwa.states[u];
  if (domain.is_empty()) {
    state.final_weight.reset();
    state.transitions.write().clear();
    return;
  }
  if (state.final_weight) {
    Weight restricted = forward_domain_intersection(memo, *state.final_weight, domain);
    if (restricted.is_empty()) {
      state.final_weight.reset();
    } else {
      state.final_weight = std::move(restricted);
    }
  }
  auto& row = state.transitions.write();
  for (auto it = row.begin(); it != row.end();) {
    Weight restricted = forward_domain_intersection(memo, it->second.weight, domain);
    if (restricted.is_empty()) {
      it = row.erase(it);
      continue;
    }
    incoming(it->second.target, restricted);
    it->second.weight = std::move(restricted);
    ++it;
  }
}

}  // namespace

Weight forward_domain_intersection(ForwardDomainMemo& memo, const Weight& a, const Weight& b) {
  // The trivial meets never reach the memo.
  if (a.is_empty() || b.is_empty() || a.is_full() || b.is_full() || a.ptr_key() == b.ptr_key()) {
    return a.intersection(b);
  }
  // Copied out at once: std::minmax of temporaries returns references to them.
  const std::pair<std::uintptr_t, std::uintptr_t> key = std::minmax(a.ptr_key(), b.ptr_key());
  const auto it = memo.find(key);
  if (it != memo.end()) return std::get<2>(it->second);
  // Empty meets are kept too: a disjoint edge is met again on every visit.
  Weight meet = a.intersection(b);
  memo.emplace(key, std::make_tuple(a, b, meet));
  return meet;
}

std::optional<std::vector<std::uint32_t>> forward_domain_topological_order(const DWA& dwa) {
  const auto n = static_cast<std::uint32_t>(dwa.states.size());
  std::vector<std::uint32_t> count(n, 0);
  for (const auto& state : dwa.states) {
    for (const auto& [label, arc] : state.transitions.view()) {
      if (arc.target < n && count[arc.target] != std::numeric_limits<std::uint32_t>::max()) ++count[arc.target];
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (count[s] == 0) order.push_back(s);
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    for (const auto& [label, arc] : dwa.states[order[head]].transitions.view()) {
      if (arc.target < n && --count[arc.target] == 0) order.push_back(arc.target);
    }
  }
  if (order.size() < n) return std::nullopt;
  return order;
}

void restrict_weights_to_forward_domains_in_place(DWA& dwa) {
  const auto n = static_cast<std::uint32_t>(dwa.states.size());
  if (n == 0 || dwa.start_state >= n) return;
  dwa.invalidate_graph_caches();
  ForwardDomainMemo memo;
  if (const auto order = forward_domain_topological_order(dwa)) {
    std::vector<std::vector<Weight>> parts(n);
    parts[dwa.start_state].push_back(Weight::all());
    for (const std::uint32_t u : *order) {
      const Weight domain = union_forward_domain_parts(parts[u]);
      parts[u] = {};
      restrict_state(dwa, u, domain, memo, [&](std::uint32_t target, const Weight& w) {
        if (target < n) parts[target].push_back(w);
      });
    }
  } else {
    std::vector<Weight> domain(n, Weight::empty());
    domain[dwa.start_state] = Weight::all();
    std::deque<std::uint32_t> worklist = {dwa.start_state};
    while (!worklist.empty()) {
      const std::uint32_t u = worklist.front();
      worklist.pop_front();
      for (const auto& [label, arc] : dwa.states[u].transitions.view()) {
        if (arc.target >= n) continue;
        const Weight contribution = forward_domain_intersection(memo, domain[u], arc.weight);
        if (contribution.is_empty()) continue;
        Weight grown = domain[arc.target].union_with(contribution);
        if (grown == domain[arc.target]) continue;
        domain[arc.target] = std::move(grown);
        worklist.push_back(arc.target);
      }
    }
    for (std::uint32_t u = 0; u < n; ++u) restrict_state(dwa, u, domain[u], memo, [](std::uint32_t, const Weight&) {});
  }
  dwa.invalidate_graph_caches();
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
