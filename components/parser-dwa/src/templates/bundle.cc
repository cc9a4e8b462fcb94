// Bundles of weighted templates: grouping by weight, group DFAs and their
// cache, the single-terminal shortcut and the bundle build itself.
#include <oneapi/tbb/parallel_for.h>

#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "clock.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/finite_automata/determinize.h"
#include "quenlor/finite_automata/minimize_acyclic.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/compile_bundle.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::parser_dwa::templates::compile_bundle {

namespace {

std::uint32_t fit_u32(std::size_t value, const char* what) {
  if (value > 0xFFFFFFFFu) throw InternalInvariantViolation(absl::StrFormat("%s exceeds u32::MAX", what));
  return static_cast<std::uint32_t>(value);
}

NWA accepts_nothing() { return NWA(std::vector<weighted_automata::NWAState>(1), {0}); }

std::vector<const DFA*> template_dfas(const Templates& templates, const std::vector<std::uint32_t>& terminals) {
  std::vector<const DFA*> out;
  for (std::uint32_t t : terminals) {
    if (auto it = templates.dfas.find(t); it != templates.dfas.end()) out.push_back(&it->second);
  }
  return out;
}

}  // namespace

std::vector<WeightGroup> group_terminals_by_weight(const Templates& templates, const OutgoingMap& outgoing) {
  // Terminals come in ascending order, so groups in order of first sight are
  // ordered by their smallest terminal whatever the hash order.
  std::vector<WeightGroup> groups;
  absl::flat_hash_map<Weight, std::size_t> by_weight;
  for (const auto& [t, w] : outgoing) {
    if (w.is_empty() || !templates.dfas.contains(t)) continue;
    auto [it, fresh] = by_weight.try_emplace(w, groups.size());
    if (fresh) groups.push_back({w, {}});
    groups[it->second].terminals.push_back(t);
  }
  return groups;
}

NWA instantiate_weighted_nwa_from_skeleton(const NWA& skeleton, const Weight& w) {
  NWA out = skeleton;
  for (weighted_automata::NWAState& s : out.states_mut()) {
    if (s.final_weight) s.final_weight = w;
    for (auto& [label, edges] : s.transitions) {
      for (weighted_automata::NwaEdge& e : edges) e.weight = w;
    }
    for (weighted_automata::NwaEdge& e : s.epsilons) e.weight = w;
  }
  return out;
}

std::optional<NWA> build_single_terminal_bundle(const Templates& templates, const OutgoingMap& outgoing) {
  if (outgoing.size() != 1) return std::nullopt;
  const auto& [t, w] = *outgoing.begin();
  auto it = templates.skeletons.find(t);
  if (w.is_empty() || it == templates.skeletons.end()) return accepts_nothing();
  return instantiate_weighted_nwa_from_skeleton(it->second, w);
}

DFA union_unweighted_dfas(absl::Span<const DFA* const> dfas) {
  return union_unweighted_dfas(dfas, finite_automata::Settings::read());
}

DFA union_unweighted_dfas(absl::Span<const DFA* const> dfas, const finite_automata::Settings& settings) {
  NFA nfa;  // state 0 is the start
  for (const DFA* dfa : dfas) {
    if (dfa->states.empty()) continue;
    const std::uint32_t offset = fit_u32(nfa.states.size(), "bundle-union NFA offset");
    fit_u32(std::size_t{offset} + dfa->states.size(), "bundle-union DFA state id");
    nfa.states.resize(offset + dfa->states.size());
    nfa.add_epsilon(0, fit_u32(std::size_t{offset} + dfa->start_state, "bundle-union start state"));
    for (std::size_t i = 0; i < dfa->states.size(); ++i) {
      const std::uint32_t source = offset + static_cast<std::uint32_t>(i);
      nfa.states[source].is_accepting = dfa->states[i].is_accepting;
      for (const auto& [label, target] : dfa->states[i].transitions) {
        nfa.add_transition(source, label, fit_u32(std::size_t{offset} + target, "bundle-union target state"));
      }
    }
  }
  return finite_automata::minimize_acyclic(finite_automata::determinize(nfa, settings));
}

BundleGroupDfaCachePlan plan_bundle_group_dfa_cache(const Templates& templates,
                                                     absl::Span<const OutgoingMap* const> outgoing_maps) {
  BundleGroupDfaCachePlan plan;
  std::map<std::vector<std::uint32_t>, std::uint64_t> counts;
  for (const OutgoingMap* outgoing : outgoing_maps) {
    for (WeightGroup& g : group_terminals_by_weight(templates, *outgoing)) {
      if (g.terminals.size() < 2) continue;
      ++counts[std::move(g.terminals)];
      ++plan.multi_group_occurrences;
    }
  }
  for (auto& [terminals, count] : counts) {
    if (count < 2) continue;
    ++plan.repeated_groups;
    plan.repeated_occurrences += count;
    plan.repeated_terminal_occurrences += count * terminals.size();
    plan.max_repeated_group_terminals = std::max<std::uint64_t>(plan.max_repeated_group_terminals, terminals.size());
    plan.groups.push_back(terminals);
  }
  return plan;
}

GroupDfaCache build_bundle_group_dfa_cache_from_plan(const Templates& templates,
                                                     std::vector<std::vector<std::uint32_t>> groups) {
  return build_bundle_group_dfa_cache_from_plan(templates, std::move(groups), Settings::read());
}

GroupDfaCache build_bundle_group_dfa_cache_from_plan(const Templates& templates,
                                                     std::vector<std::vector<std::uint32_t>> groups,
                                                     const Settings& settings) {
  std::vector<std::shared_ptr<const DFA>> built(groups.size());
  auto build = [&](std::size_t i) {
    built[i] =
        std::make_shared<const DFA>(union_unweighted_dfas(template_dfas(templates, groups[i]), settings.automata));
  };
  if (settings.macro_parallelism_disabled) {
    std::vector<double> times;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const Clock::time_point start = Clock::now();
      build(i);
      times.push_back(ms_since(start));
    }
    report_macro_item_timings(settings, "template_bundle_group_dfa_cache", times);
  } else {
    fork_safe::parallel_for(std::size_t{0}, groups.size(), build);
  }
  GroupDfaCache cache;
  for (std::size_t i = 0; i < groups.size(); ++i) cache.emplace(std::move(groups[i]), std::move(built[i]));
  return cache;
}

namespace {

// With `profile`, each union is timed and the slowest kept.
std::vector<BundleGroup> group_list(const Templates& templates, std::vector<WeightGroup> weight_groups,
                                    const GroupDfaCache* cache, BundleProfile* profile,
                                    const finite_automata::Settings& automata) {
  std::vector<BundleGroup> out;
  out.reserve(weight_groups.size());
  for (WeightGroup& g : weight_groups) {
    if (g.terminals.size() == 1) {
      auto it = templates.dfas.find(g.terminals[0]);
      if (it != templates.dfas.end()) out.push_back({std::move(g.weight), BundleGroupDfa::borrowed(it->second)});
      if (profile) ++profile->single_terminal_groups;
      continue;
    }
    if (cache != nullptr && !cache->empty()) {
      if (auto hit = cache->find(g.terminals); hit != cache->end()) {
        out.push_back({std::move(g.weight), BundleGroupDfa::shared(hit->second)});
        continue;
      }
    }
    const Clock::time_point start = Clock::now();
    DFA dfa = union_unweighted_dfas(template_dfas(templates, g.terminals), automata);
    if (profile) {
      const double ms = ms_since(start);
      ++profile->union_groups;
      profile->union_groups_ms += ms;
      if (ms > profile->slowest_union_ms || profile->union_groups == 1) {
        std::uint64_t transitions = 0;
        for (const auto& st : dfa.states) transitions += st.transitions.size();
        profile->slowest_union_ms = ms;
        profile->slowest_union_terminals = g.terminals.size();
        profile->slowest_union_states = dfa.states.size();
        profile->slowest_union_transitions = transitions;
      }
    }
    out.push_back({std::move(g.weight), BundleGroupDfa::owned(std::move(dfa))});
  }
  return out;
}

}  // namespace

std::vector<BundleGroup> build_bundle_group_list(const Templates& templates, std::vector<WeightGroup> weight_groups,
                                                 const GroupDfaCache* cache) {
  return build_bundle_group_list(templates, std::move(weight_groups), cache, Settings::read());
}

std::vector<BundleGroup> build_bundle_group_list(const Templates& templates, std::vector<WeightGroup> weight_groups,
                                                 const GroupDfaCache* cache, const Settings& settings) {
  return group_list(templates, std::move(weight_groups), cache, nullptr, settings.automata);
}

BundleProfile build_bundle_profiled(const Templates& templates, const OutgoingMap& outgoing) {
  return build_bundle_profiled(templates, outgoing, Settings::read());
}

BundleProfile build_bundle_profiled(const Templates& templates, const OutgoingMap& outgoing,
                                    const Settings& settings) {
  const Clock::time_point total = Clock::now();
  BundleProfile p;
  p.terminals = outgoing.size();
  if (std::optional<NWA> single = build_single_terminal_bundle(templates, outgoing)) {
    p.nwa = std::move(*single);
    p.single_terminal_shortcut = true;
  } else {
    Clock::time_point t = Clock::now();
    std::vector<WeightGroup> groups = group_terminals_by_weight(templates, outgoing);
    p.weight_groups = groups.size();
    for (const WeightGroup& g : groups) {
      p.grouped_terminals += g.terminals.size();
      p.largest_group = std::max<std::uint64_t>(p.largest_group, g.terminals.size());
      p.single_entry_weights += g.weight.single_compact_entry_parts().has_value();
      p.single_tsid_weights += g.weight.single_tsid_shared_entry().has_value();
      p.total_weight_outer_ranges += g.weight.range_entries().size();
    }
    const std::vector<BundleGroup> list = group_list(templates, std::move(groups), nullptr, &p, settings.automata);
    p.build_group_dfas_ms = ms_since(t);
    t = Clock::now();
    auto [dwa, det] = determinize_bundle_groups_profiled(list, settings);
    p.determinize = det;
    p.determinize_bundle_ms = ms_since(t);
    const bool minimize = settings.minimize_template_bundles;
    p.minimize_skipped = !minimize;
    t = Clock::now();
    if (list.size() > 1 && minimize) dwa = weighted_automata::minimize_owned(std::move(dwa));
    p.minimize_ms = ms_since(t);
    p.result_dwa_states = dwa.states.size();
    p.result_dwa_transitions = dwa.num_transitions();
    t = Clock::now();
    p.nwa = dwa.to_nwa();
    p.dwa_to_nwa_ms = ms_since(t);
  }
  p.result_nwa_states = p.nwa.states().size();
  p.result_nwa_transitions = p.nwa.num_transitions();
  p.total_ms = ms_since(total);
  return p;
}

std::string parser_bundle_profile_line(std::uint64_t bundle_id, const BundleProfile& p) {
  const DeterminizeBundleProfile& d = p.determinize;
  return absl::StrFormat(
      "[quenlor/profile][parser_bundle] bundle_id=%u terminals=%u weight_groups=%u single_entry_weights=%u "
      "single_tsid_weights=%u total_weight_outer_ranges=%u build_group_dfas_ms=%.3f union_groups_ms=%.3f "
      "determinize_bundle_ms=%.3f det_pop_ms=%.3f det_alive_ms=%.3f det_final_ms=%.3f det_collect_labels_ms=%.3f "
      "det_next_state_ms=%.3f det_edge_weight_ms=%.3f det_lookup_ms=%.3f det_add_transition_ms=%.3f det_states=%u "
      "det_labels=%u det_transitions=%u det_edge_subset_total=%u det_edge_subset_max=%u det_edge_cache_hits=%u "
      "det_edge_cache_misses=%u minimize_ms=%.3f minimize_skipped=%s dwa_to_nwa_ms=%.3f total_ms=%.3f "
      "result_dwa_states=%u result_dwa_transitions=%u result_nwa_states=%u result_nwa_transitions=%u",
      bundle_id, p.terminals, p.weight_groups, p.single_entry_weights, p.single_tsid_weights,
      p.total_weight_outer_ranges, p.build_group_dfas_ms, p.union_groups_ms, p.determinize_bundle_ms, d.det_pop_ms,
      d.det_alive_ms, d.det_final_ms, d.det_collect_labels_ms, d.det_next_state_ms, d.det_edge_weight_ms,
      d.det_lookup_ms, d.det_add_transition_ms, d.det_states, d.det_labels, d.det_transitions,
      d.det_edge_subset_total, d.det_edge_subset_max, d.det_edge_cache_hits, d.det_edge_cache_misses, p.minimize_ms,
      p.minimize_skipped ? "true" : "false", p.dwa_to_nwa_ms, p.total_ms, p.result_dwa_states,
      p.result_dwa_transitions, p.result_nwa_states, p.result_nwa_transitions);
}

NWA build_bundle_with_group_cache(const Templates& templates, const OutgoingMap& outgoing,
                                  const GroupDfaCache* cache) {
  return build_bundle_with_group_cache(templates, outgoing, cache, Settings::read());
}

NWA build_bundle_with_group_cache(const Templates& templates, const OutgoingMap& outgoing,
                                  const GroupDfaCache* cache, const Settings& settings) {
  if (std::optional<NWA> single = build_single_terminal_bundle(templates, outgoing)) return std::move(*single);
  const bool minimize = settings.minimize_template_bundles;
  const bool fixed_nwa = !minimize && settings.small_bundle_fixed_nwa;
  if (!minimize && settings.small_bundle_ungrouped && outgoing.size() < 9) {
    std::vector<BundleGroup> ungrouped;
    for (const auto& [t, w] : outgoing) {
      auto it = templates.dfas.find(t);
      if (w.is_empty() || it == templates.dfas.end()) continue;
      ungrouped.push_back({w, BundleGroupDfa::borrowed(it->second)});
    }
    if (ungrouped.size() >= 2 && fixed_nwa) {
      if (std::optional<NWA> out = determinize_bundle_groups_serial_small_fixed_nwa(ungrouped)) return std::move(*out);
    }
  }
  const std::vector<BundleGroup> groups =
      build_bundle_group_list(templates, group_terminals_by_weight(templates, outgoing), cache, settings);
  if (fixed_nwa) {
    if (std::optional<NWA> out = determinize_bundle_groups_serial_small_fixed_nwa(groups)) return std::move(*out);
  }
  DWA dwa = determinize_bundle_groups(groups, settings);
  if (groups.size() > 1 && minimize) dwa = weighted_automata::minimize_owned(std::move(dwa));
  return dwa.to_nwa();
}

}  // namespace quenlor::parser_dwa::templates::compile_bundle
