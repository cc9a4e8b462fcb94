// The PUSH-code resolution driver and the clean-up of negative and
// redundant default edges.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/switches.h"
#include "../parser_dwa/pool.h"
#include "../templates/clock.h"

namespace quenlor::parser_dwa::resolve_negatives {

namespace {

using templates::Clock;
using templates::ms_since;
using weighted_automata::NWAState;

constexpr std::size_t kParallelStates = 4096;

template <typename F>
void per_state(std::size_t n, F&& f) {
  if (detail::pool_threads() >= 2 && n >= kParallelStates) {
    fork_safe::parallel_for(std::size_t{0}, n, f);
  } else {
    for (std::size_t i = 0; i < n; ++i) f(i);
  }
}

bool has_default_entry(const NWAState& s) { return default_row(s) != nullptr; }

bool initial_terminal_flag(const NWAState& s) { return is_terminal_shape_candidate(s) && !has_default_entry(s); }

void drop_negative_entries(NWAState& s) {
  while (!s.transitions.empty() && s.transitions.begin()->first < 0) s.transitions.erase(s.transitions.begin());
}

// Marks in `seen` what `stack` (marked) reaches over epsilons and the
// transitions whose label `follows` accepts, filling each state it reads.
template <typename Follows>
void mark_reached(const NWA& nwa, std::vector<char>& seen, std::vector<std::uint32_t> stack, Follows&& follows,
                  const StateFiller* fill) {
  const auto& states = nwa.states();
  auto visit = [&](std::uint32_t t) {
    if (t < states.size() && !seen[t]) seen[t] = 1, stack.push_back(t);
  };
  while (!stack.empty()) {
    const std::uint32_t u = stack.back();
    stack.pop_back();
    if (fill != nullptr) (*fill)(u);
    for (const auto& e : states[u].epsilons) visit(e.target);
    for (const auto& [label, edges] : states[u].transitions) {
      if (!follows(label)) continue;
      for (const auto& e : edges) visit(e.target);
    }
  }
}

// With the cancellations in, the resolved NWA's edges are those of every
// label but a PUSH: `reached` is what the starts reach over them. A reached
// state's final weight is read from states it reaches over the
// finality-carrying edges, PUSHes included: `carriers`, ascending, holds
// them with the reached ones. The demand-driven solve finds them as it goes;
// the other roads walk for them here.
LiveStates live_states(const NWA& nwa, const StateFiller* fill) {
  const std::size_t n = nwa.states().size();
  LiveStates live{std::vector<char>(n, 0), {}};
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.start_states()) {
    if (s < n && !live.reached[s]) live.reached[s] = 1, starts.push_back(s);
  }
  mark_reached(nwa, live.reached, std::move(starts), [](std::int32_t label) { return label >= 0; }, fill);
  std::vector<char> carried = live.reached;
  std::vector<std::uint32_t> reached;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (live.reached[s]) reached.push_back(s);
  }
  mark_reached(nwa, carried, std::move(reached),
               [](std::int32_t label) { return label < 0 || label == kDefaultLabel; }, fill);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (carried[s]) live.carriers.push_back(s);
  }
  return live;
}

std::optional<std::vector<std::uint32_t>> resolve_impl(NWA& nwa, bool allow_grouped, const PopLabelClasses* classes,
                                                       bool from_starts, PendingFragments* pending,
                                                       const Settings& settings) {
  const bool profile = settings.compile_profile_enabled;
  const std::size_t n = nwa.states().size();
  const auto w = static_cast<int>(detail::pool_threads());
  const bool live_only = from_starts && !settings.live_resolution_disabled;
  const bool precompute = !live_only && precomputed_finality_wanted(n, w, settings);
  Clock::time_point clock = Clock::now();
  const bool reverse_topo =
      settings.parallel_reverse_topo_cancellation && w >= 2 && n >= kParallelStates;
  // Pending fragment states are filled as the demand-driven solve and the
  // live walk come to them; every other road reads the whole NWA.
  const bool on_demand = live_only && classes == nullptr && !reverse_topo &&
                         !cancellation_uses_grouped(n, allow_grouped, settings);
  std::optional<StateFiller> fill;
  const bool parallel_fill = w >= 2 && !settings.macro_parallelism_disabled;
  if (pending != nullptr && !on_demand) pending->fill_all(nwa, parallel_fill);
  if (pending != nullptr && on_demand) fill.emplace(nwa, *pending, parallel_fill);
  const StateFiller* filler = fill ? &*fill : nullptr;
  const NWA& view = nwa;
  std::optional<LiveStates> found_live;
  if (on_demand) found_live.emplace();
  auto cancellations = [&](bool in_pair) -> std::vector<DerivedEpsilon> {
    const auto end = static_cast<std::uint32_t>(n);
    if (classes != nullptr) return compute_cancellations_sources_with_pop_classes(view, 0, end, nullptr, classes);
    if (in_pair && reverse_topo) {
      if (auto out = compute_cancellations_reverse_topological_parallel(view, allow_grouped, settings)) {
        return std::move(*out);
      }
      return compute_cancellations_range(view, 0, end, allow_grouped, settings);
    }
    // The classes and reverse-topological roads are taken above, so this is
    // the road the pending fragments were left for.
    if (on_demand) return compute_cancellations_from_starts(view, filler, settings, &*found_live);
    if (n > 0) return compute_cancellations_range(view, 0, end, allow_grouped, settings);
    return {};
  };
  std::vector<DerivedEpsilon> derived;
  std::optional<AcyclicFinalityPlan> plan;
  if (precompute || reverse_topo) {
    // The live road solves finality over the reached states alone: it needs
    // no whole-NWA plan, even beside the parallel cancellation.
    fork_safe::parallel_invoke([&] { derived = cancellations(true); },
                         [&] {
                           if (!live_only) plan = prepare_acyclic_finality_plan(view);
                         });
  } else {
    derived = cancellations(false);
  }
  std::vector<std::uint32_t> more_targets;
  std::vector<OwnedPredEdge> more;
  for (DerivedEpsilon& e : derived) {
    if (plan && !e.weight.is_empty() && e.target < plan->preds.size()) {
      more_targets.push_back(e.target);
      more.push_back({e.weight, e.source});
    }
    nwa.add_epsilon(e.source, e.target, std::move(e.weight));
  }
  if (plan) plan->preds = std::move(plan->preds).with(more_targets, std::move(more));
  const double cancellation_ms = ms_since(clock);
  clock = Clock::now();
  std::optional<LiveStates> live;
  if (found_live) {
    live = std::move(found_live);
  } else if (live_only) {
    live = live_states(nwa, filler);
  }
  std::optional<std::vector<std::uint32_t>> result;
  if (plan) {
    apply_acyclic_finality_plan(nwa, *plan);
    result = std::move(plan->order);
  } else if (live) {
    apply_finality_fixpoint_within(nwa, live->carriers, settings);
  } else {
    apply_finality_fixpoint(nwa, settings);
  }
  const double finality_ms = ms_since(clock);
  clock = Clock::now();
  // The states the starts do not reach are left as they are: no reader of
  // the result comes to them.
  const std::vector<char>* only = live ? &live->reached : nullptr;
  const bool fused = settings.fused_negative_default_cleanup;
  std::vector<char> terminal;
  if (fused) {
    auto& states = nwa.states_mut();
    terminal.assign(n, 0);
    per_state(n, [&](std::size_t i) {
      if (only != nullptr && !(*only)[i]) return;
      drop_negative_entries(states[i]);
      terminal[i] = initial_terminal_flag(states[i]);
    });
  } else {
    remove_negative_transitions(nwa, only);
  }
  const double remove_negative_ms = ms_since(clock);
  clock = Clock::now();
  if (fused) {
    grow_terminal_state_set(nwa, terminal, only);
    prune_terminal_default_targets(nwa, terminal, only);
  } else {
    remove_redundant_default_transitions(nwa, only);
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][resolve_negatives] states=%zu cancellation_ms=%.3f finality_ms=%.3f "
                 "remove_negative_ms=%.3f prune_defaults_ms=%.3f precomputed_finality=%s live_states=%zu "
                 "finality_states=%zu\n",
                 n, cancellation_ms, finality_ms, remove_negative_ms, ms_since(clock), plan ? "true" : "false",
                 live ? static_cast<std::size_t>(std::count(live->reached.begin(), live->reached.end(), 1)) : n,
                 live ? live->carriers.size() : n);
  }
  return result;
}

}  // namespace

bool precomputed_finality_wanted(std::size_t n, int workers, const Settings& settings) {
  return workers >= 2 && n >= 8192 && n <= 65535 && !settings.precomputed_finality_disabled;
}

std::optional<std::vector<std::uint32_t>> resolve_negative_codes_in_nwa(NWA& nwa, bool allow_grouped) {
  return resolve_impl(nwa, allow_grouped, nullptr, false, nullptr, Settings::read());
}

void resolve_negative_codes_from_starts(NWA& nwa, bool allow_grouped, PendingFragments* pending) {
  resolve_negative_codes_from_starts(nwa, allow_grouped, pending, Settings::read());
}

void resolve_negative_codes_from_starts(NWA& nwa, bool allow_grouped, PendingFragments* pending,
                                        const Settings& settings) {
  resolve_impl(nwa, allow_grouped, nullptr, true, pending, settings);
}

std::optional<std::string> resolve_negative_codes_in_nwa_with_pop_classes(NWA& nwa, const PopLabelClasses& classes) {
  if (auto ok = classes.validate(nwa); !ok) return std::move(ok).error();
  resolve_impl(nwa, false, &classes, false, nullptr, Settings::read());
  return std::nullopt;
}

void remove_negative_transitions(NWA& nwa, const std::vector<char>* only) {
  auto& states = nwa.states_mut();
  per_state(states.size(), [&](std::size_t i) {
    if (only == nullptr || (*only)[i]) drop_negative_entries(states[i]);
  });
}

bool is_terminal_shape_candidate(const NWAState& state) {
  if (!state.epsilons.empty() || !state.final_weight || state.final_weight->is_empty()) return false;
  for (const auto& [label, edges] : state.transitions) {
    if (label != kDefaultLabel && !edges.empty()) return false;
  }
  return true;
}

void grow_terminal_state_set(const NWA& nwa, std::vector<char>& terminal, const std::vector<char>* only) {
  const auto& states = nwa.states();
  const std::size_t n = states.size();
  std::vector<std::uint32_t> remaining(n, 0);
  // (default target, waiting state) pairs, kept flat: only the states read
  // have any, and the live road reads a small part of a large NWA.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> waiting;
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (terminal[s]) queue.push_back(s);
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (terminal[s] || (only != nullptr && !(*only)[s]) || !is_terminal_shape_candidate(states[s])) continue;
    auto d = states[s].transitions.find(kDefaultLabel);
    if (d == states[s].transitions.end()) {
      terminal[s] = 1;
      queue.push_back(s);
      continue;
    }
    bool inside = true;
    for (const auto& e : d->second) inside = inside && e.weight.is_subset(*states[s].final_weight);
    if (!inside) continue;
    std::size_t count = 0;
    for (const auto& e : d->second) {
      if (e.target >= n) {
        ++count;
      } else if (!terminal[e.target]) {
        ++count;
        waiting.emplace_back(e.target, s);
      }
    }
    remaining[s] = static_cast<std::uint32_t>(count);
    if (count == 0) {
      terminal[s] = 1;
      queue.push_back(s);
    }
  }
  std::sort(waiting.begin(), waiting.end());
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    for (auto it = std::lower_bound(waiting.begin(), waiting.end(), std::make_pair(u, std::uint32_t{0}));
         it != waiting.end() && it->first == u; ++it) {
      const std::uint32_t p = it->second;
      if (terminal[p]) continue;
      if (--remaining[p] == 0) {
        terminal[p] = 1;
        queue.push_back(p);
      }
    }
  }
}

void prune_terminal_default_targets(NWA& nwa, const std::vector<char>& terminal, const std::vector<char>* only) {
  auto& states = nwa.states_mut();
  const std::size_t n = states.size();
  per_state(n, [&](std::size_t i) {
    if (only != nullptr && !(*only)[i]) return;
    NWAState& s = states[i];
    if (auto d = s.transitions.find(kDefaultLabel); d != s.transitions.end()) {
      weighted_automata::erase_edges_if(d->second, [&](const weighted_automata::NwaEdge& e) {
        return e.target < n && terminal[e.target] && s.final_weight && e.weight.is_subset(*s.final_weight);
      });
    }
    absl::erase_if(s.transitions, [](const auto& entry) { return entry.second.empty(); });
  });
}

void remove_redundant_default_transitions(NWA& nwa, const std::vector<char>* only) {
  const auto& states = nwa.states();
  std::vector<char> terminal(states.size(), 0);
  per_state(states.size(), [&](std::size_t i) {
    if (only == nullptr || (*only)[i]) terminal[i] = initial_terminal_flag(states[i]);
  });
  grow_terminal_state_set(nwa, terminal, only);
  prune_terminal_default_targets(nwa, terminal, only);
}

}  // namespace quenlor::parser_dwa::resolve_negatives
