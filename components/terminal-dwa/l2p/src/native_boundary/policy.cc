// The breadth-first isomorphism check and the successor-road choice; see
// policy.h.
#include "quenlor/terminal_dwa/native_boundary/policy.h"

#include <deque>

#include "absl/container/flat_hash_map.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::native_boundary {

bool direct_successors(const NativeSwitches& switches, std::size_t states) {
  const bool waves = fork_safe::max_concurrency() >= 2 && !switches.direct_waves_disabled &&
                     (states >= 128 || switches.direct_waves_forced);
  return !waves;
}

Isomorphism graph_isomorphism(const weighted_automata::DWA& left, const weighted_automata::DWA& right) {
  Isomorphism out;
  auto fail = [&](std::string message) {
    out.error = std::move(message);
    return out;
  };
  if (left.states.size() != right.states.size()) {
    return fail("state counts " + std::to_string(left.states.size()) + " != " + std::to_string(right.states.size()));
  }
  absl::flat_hash_map<std::uint32_t, std::uint32_t> forward, backward;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{left.start_state, right.start_state}};
  while (!queue.empty()) {
    const auto [l, r] = queue.front();
    queue.pop_front();
    if (const auto it = forward.find(l); it != forward.end()) {
      if (it->second == r) continue;
      return fail("nonbijective source map");
    }
    if (backward.contains(r)) return fail("nonbijective target map");
    backward.emplace(r, l);
    forward.emplace(l, r);
    QUENLOR_INVARIANT(l < left.states.size() && r < right.states.size(), "isomorphism target outside its DWA");
    const weighted_automata::DWAState& ls = left.states[l];
    const weighted_automata::DWAState& rs = right.states[r];
    const auto where = std::to_string(l) + "/" + std::to_string(r);
    if (ls.final_weight.has_value() != rs.final_weight.has_value() ||
        (ls.final_weight && !(*ls.final_weight == *rs.final_weight))) {
      return fail("final weights differ at " + where);
    }
    if (ls.transitions.len() != rs.transitions.len()) return fail("label sets differ at " + where);
    const weighted_automata::DwaRowMap& right_row = rs.transitions.view();
    for (const auto& [label, arc] : ls.transitions.view()) {
      const auto it = right_row.find(label);
      if (it == right_row.end()) return fail("missing label " + std::to_string(label));
      if (!(arc.weight == it->second.weight)) {
        return fail("edge weight differs at " + where + ", label " + std::to_string(label));
      }
      queue.emplace_back(arc.target, it->second.target);
    }
  }
  if (forward.size() < left.states.size()) return fail("unmatched unreachable states");
  out.states = forward.size();
  return out;
}

}  // namespace quenlor::terminal_dwa::native_boundary
