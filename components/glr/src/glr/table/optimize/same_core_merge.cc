// Same-core merging of canonical LR(1) states: starting from the partition by
// LR(0) core, classes are refined until all members of a class have the same
// actions and gotos once every target is replaced by its class; each final
// class becomes one state. A merge is refused whenever any action, goto or
// advance row differs modulo the partition, so the merged table accepts
// exactly what the canonical one does.
//
// Classes are labelled by their lowest member, so a class that does not split
// keeps its label and state 0 stays state 0.
#include <algorithm>
#include <chrono>
#include <map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_map.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "glr/table/optimize/optimize.h"

namespace quenlor::glr::optimize {
namespace {

using Clock = std::chrono::steady_clock;


struct CoreKeyHash {
  std::size_t operator()(const std::vector<build::Item>& key) const {
    std::uint64_t h = mix(0, key.size());
    for (const build::Item& i : key) h = mix(mix(mix(h, i.rule), i.dot), i.stack_depth);
    return static_cast<std::size_t>(h);
  }
};

// The action with every target replaced by its class: stack-shift pushes
// keep their order and repeats; guard and replace-shift states become sorted
// sets of classes.
Action remap_action_to_partition(const Action& a, const StateMap& classes) {
  if (const auto* s = a.as<action::StackShifts>()) {
    std::vector<StackShift> shifts = s->shifts;
    for (StackShift& shift : shifts) {
      for (std::uint32_t& p : shift.pushes) p = classes.at(p);
    }
    return Action::stack_shifts(std::move(shifts));
  }
  return remap_action_targets(a, classes);
}

struct RowSignature {
  std::uint32_t current_class = 0;
  std::vector<std::pair<std::uint32_t, Action>> actions;
  std::vector<std::pair<std::uint32_t, GotoTarget>> gotos;
  const base::BitSet* advance = nullptr;
  std::uint64_t hash = 0;

  bool operator==(const RowSignature& o) const {
    return current_class == o.current_class && actions == o.actions && gotos == o.gotos &&
           (advance == nullptr ? o.advance == nullptr : (o.advance != nullptr && *advance == *o.advance));
  }
};

RowSignature signature_of(const GLRTable& table, std::uint32_t s, const StateMap& classes, bool with_advance) {
  RowSignature sig;
  sig.current_class = classes[s];
  std::uint64_t h = mix(0, sig.current_class);
  for (auto [t, a] : table.action[s]) sig.actions.emplace_back(t, remap_action_to_partition(*a, classes));
  h = mix(h, sig.actions.size());
  for (const auto& [t, a] : sig.actions) h = a.hash(mix(h, t));
  for (const auto& [n, g] : table.goto_[s]) sig.gotos.emplace_back(n, GotoTarget{classes.at(g.target), g.replace});
  h = mix(h, sig.gotos.size());
  for (const auto& [n, g] : sig.gotos) h = mix(mix(mix(h, n), g.target), g.replace);
  if (with_advance) {
    sig.advance = &table.advance[s];
    h = mix(h, sig.advance->words().size());
    for (std::uint64_t w : sig.advance->words()) h = mix(h, w);
    h = mix(h, sig.advance->len());
  }
  sig.hash = h;
  return sig;
}

}  // namespace

GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<build::Item>>& core_keys,
                                    const Settings& settings) {
  const bool profile = settings.core_merge_detail_profile;
  const std::uint32_t n = table.num_states;
  Clock::time_point t = Clock::now();
  StateMap classes(n);
  {
    absl::flat_hash_map<std::vector<build::Item>, std::uint32_t, CoreKeyHash> first;
    for (std::uint32_t s = 0; s < n; ++s) classes[s] = first.try_emplace(core_keys[s], s).first->second;
  }
  const double core_classes_ms = profile ? ms_since(t) : 0;
  const bool with_advance = table.advance.size() == n;
  for (std::size_t iteration = 1;; ++iteration) {
    std::map<std::uint32_t, std::size_t> sizes;
    for (std::uint32_t c : classes) ++sizes[c];
    std::vector<std::uint32_t> active;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (sizes[classes[s]] >= 2) active.push_back(s);
    }
    if (active.empty()) break;
    const Clock::time_point start = Clock::now();
    std::vector<RowSignature> sigs(active.size());
    auto compute = [&](std::size_t i) { sigs[i] = signature_of(table, active[i], classes, with_advance); };
    if (active.size() >= 256) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, active.size()),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) compute(i);
                        });
    } else {
      for (std::size_t i = 0; i < active.size(); ++i) compute(i);
    }
    StateMap next = classes;
    absl::flat_hash_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::size_t>>> buckets;
    std::size_t action_entries = 0, goto_entries = 0;
    for (std::size_t i = 0; i < active.size(); ++i) {
      const std::uint32_t s = active[i];
      action_entries += sigs[i].actions.size();
      goto_entries += sigs[i].gotos.size();
      auto& list = buckets[sigs[i].hash];
      std::optional<std::uint32_t> label;
      for (const auto& [label_state, sig_index] : list) {
        if (sigs[sig_index] == sigs[i]) {
          label = label_state;
          break;
        }
      }
      if (label) {
        next[s] = *label;
      } else {
        list.emplace_back(s, i);
        next[s] = s;
      }
    }
    const bool changed = next != classes;
    if (profile) {
      std::map<std::uint32_t, std::size_t> next_sizes;
      for (std::uint32_t c : next) ++next_sizes[c];
      diag::line("[quenlor/profile][same_core_refine] iteration=%zu states=%u active_states=%zu "
                 "core_classes_ms=%.3f unique_partitions=%zu action_entries=%zu goto_entries=%zu changed=%s "
                 "elapsed_ms=%.3f",
                 iteration, n, active.size(), core_classes_ms, next_sizes.size(), action_entries, goto_entries,
                 changed ? "true" : "false", ms_since(start));
    }
    if (!changed) break;
    classes = std::move(next);
  }
  const auto [reps, new_index] = renumber_representatives(classes);
  if (reps.size() == n) return table;
  GLRTable out;
  out.num_states = static_cast<std::uint32_t>(reps.size());
  for (std::uint32_t r : reps) {
    ActionRow::Sparse row;
    for (auto [t, a] : table.action[r]) row.insert(t, remap_action_targets(*a, new_index));
    out.action.emplace_back(std::move(row));
    GotoRow gotos;
    for (const auto& [nt, g] : table.goto_[r]) gotos.insert(nt, GotoTarget{new_index.at(g.target), g.replace});
    out.goto_.push_back(std::move(gotos));
    if (with_advance) out.advance.push_back(table.advance[r]);
  }
  for (const auto& [state, terminal] : table.forwarded_shifts) out.forwarded_shifts.insert({new_index.at(state), terminal});
  for (const auto& d : table.direct_regular_wide_frontiers) {
    out.direct_regular_wide_frontiers.push_back(build::renumbered_wide_frontier(d, new_index));
  }
  out.num_terminals = table.num_terminals;
  out.num_rules = table.num_rules;
  out.rules = std::move(table.rules);
  out.nonterminal_display_names = std::move(table.nonterminal_display_names);
  out.construction = table.construction;
  out.admission_policy = table.admission_policy;
  out.control_terminals = std::move(table.control_terminals);
  out.skip_terminals = std::move(table.skip_terminals);
  return out;
}

}  // namespace quenlor::glr::optimize
