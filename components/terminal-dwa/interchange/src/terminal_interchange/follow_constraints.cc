#include "quenlor/terminal_dwa/terminal_interchange/follow_constraints.h"

#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/partition_settings.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace follow_constraints_detail {

constexpr std::uint32_t kNoContext = std::numeric_limits<std::uint32_t>::max();

// Row classes compared by content; the absent row is one row of its own.
struct RowClasses {
  std::vector<const base::BitSet*> rows;  // distinct, in order of first appearance
  std::vector<std::uint32_t> class_of_terminal;
};

RowClasses row_classes(const std::vector<const base::BitSet*>& rows) {
  RowClasses out;
  for (const base::BitSet* row : rows) {
    std::uint32_t found = kNoContext;
    for (std::uint32_t k = 0; k < out.rows.size(); ++k) {
      const base::BitSet* other = out.rows[k];
      if ((row == nullptr && other == nullptr) || (row != nullptr && other != nullptr && *row == *other)) {
        found = k;
        break;
      }
    }
    if (found == kNoContext) {
      found = static_cast<std::uint32_t>(out.rows.size());
      out.rows.push_back(row);
    }
    out.class_of_terminal.push_back(found);
  }
  return out;
}

}  // namespace follow_constraints_detail
namespace fcd = follow_constraints_detail;

DisallowedFollows coalesced_disallowed_follows(const TiPartition& partition, const DisallowedFollows& disallowed,
                                               std::uint32_t terminals) {
  DisallowedFollows out;
  for (const auto& [key, members] : partition) {
    if (members.empty()) continue;
    auto it = members.begin();
    const auto first = disallowed.find(*it);
    base::BitSet acc = first == disallowed.end() ? base::BitSet(terminals) : first->second;
    for (++it; it != members.end() && !acc.is_empty(); ++it) {
      const auto row = disallowed.find(*it);
      if (row == disallowed.end()) {
        acc.clear_all();
        break;
      }
      acc.intersect_with(row->second);
    }
    base::BitSet mask(terminals);
    for (const auto& [other, other_members] : partition) {
      bool all = true;
      for (std::uint32_t m : other_members) all = all && acc.contains(m);
      if (all) mask.set(other);
    }
    out[key] = std::move(mask);
  }
  return out;
}

std::pair<weighted_automata::DWA, bool> restore_raw_follow_constraints_impl(
    const weighted_automata::DWA& dwa, const DisallowedFollows& disallowed, std::uint32_t terminals,
    std::optional<std::uint32_t> pass_through, const base::BitSet* pass_through_set, bool boundary) {
  using weighted_automata::DWA;
  std::vector<const base::BitSet*> rows(terminals, nullptr);
  bool constrains = false;
  for (std::uint32_t i = 0; i < terminals; ++i) {
    const auto it = disallowed.find(i);
    if (it == disallowed.end() || it->second.is_empty()) continue;
    rows[i] = &it->second;
    for (std::uint64_t t : it->second.iter_ones()) {
      if (t >= terminals) break;
      constrains = true;
      break;
    }
  }
  if (!constrains) return {dwa, false};

  const fcd::RowClasses classes = fcd::row_classes(rows);
  const std::uint64_t S = dwa.states.size();
  const std::uint64_t R = classes.rows.size();
  const bool overflow = R != 0 && S > std::numeric_limits<std::uint64_t>::max() / R;
  const bool used_row_quotient =
      !overflow && (boundary ? S * R <= 2000000 : (S <= 24 && R <= 64 && S * R <= 1200));
  auto context_of = [&](std::uint32_t terminal) {
    return used_row_quotient ? classes.class_of_terminal[terminal] : terminal;
  };
  auto row_of = [&](std::uint32_t context) { return used_row_quotient ? classes.rows[context] : rows[context]; };

  DWA out;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  ids[{dwa.start_state, fcd::kNoContext}] = 0;
  queue.emplace_back(dwa.start_state, fcd::kNoContext);
  auto id_of = [&](std::uint32_t state, std::uint32_t context) {
    const auto [it, fresh] = ids.try_emplace({state, context}, 0);
    if (fresh) {
      it->second = out.add_state();
      queue.emplace_back(state, context);
    }
    return it->second;
  };
  std::uint32_t next_source = 0;
  while (!queue.empty()) {
    const auto [state, context] = queue.front();
    queue.pop_front();
    const std::uint32_t source = next_source++;
    if (state >= dwa.states.size()) continue;
    const weighted_automata::DWAState& from = dwa.states[state];
    if (from.final_weight) out.set_final_weight(source, *from.final_weight);
    for (const auto& [label, arc] : from.transitions.view()) {
      std::uint32_t next = context;
      const auto unsigned_label = static_cast<std::uint32_t>(label);
      if (label < 0 || (pass_through && unsigned_label == *pass_through) ||
          (pass_through_set != nullptr && pass_through_set->contains(unsigned_label))) {
        next = context;
      } else if (unsigned_label >= terminals) {
        next = fcd::kNoContext;
      } else {
        if (context != fcd::kNoContext) {
          const base::BitSet* row = row_of(context);
          if (row != nullptr && row->contains(unsigned_label)) continue;
        }
        next = context_of(unsigned_label);
      }
      const std::uint32_t target = id_of(arc.target, next);
      QUENLOR_INVARIANT(!out.states[source].transitions.view().contains(label),
                        "expanded DWA and raw follow product must remain deterministic");
      out.add_transition(source, label, target, arc.weight);
    }
  }
  out.start_state = 0;
  out.invalidate_graph_caches();
  if (profile_l2p_timing()) {
    diag::line("[quenlor/profile][ti_post_dwa_raw_follow] source_states=%llu follow_row_classes=%llu "
               "used_row_quotient=%s result_states=%zu",
               static_cast<unsigned long long>(S), static_cast<unsigned long long>(R),
               used_row_quotient ? "true" : "false", out.states.size());
  }
  return {std::move(out), used_row_quotient};
}

std::pair<weighted_automata::DWA, bool> restore_raw_follow_constraints_after_expansion(
    const weighted_automata::DWA& dwa, const DisallowedFollows& disallowed, std::uint32_t terminals,
    std::optional<std::uint32_t> pass_through) {
  return restore_raw_follow_constraints_impl(dwa, disallowed, terminals, pass_through, nullptr, false);
}

std::pair<weighted_automata::DWA, bool> restore_boundary_follow_constraints(const weighted_automata::DWA& dwa,
                                                                            const DisallowedFollows& disallowed,
                                                                            std::uint32_t terminals,
                                                                            std::optional<std::uint32_t> pass_through) {
  return restore_raw_follow_constraints_impl(dwa, disallowed, terminals, pass_through, nullptr, true);
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
