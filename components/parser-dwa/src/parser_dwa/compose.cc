// Composition of the terminal automaton with the parser templates into the
// parser NWA: fragments with redirected finals, the fragment memo, the
// bundle prebuild and the assembly of every fragment at once. The walk
// records each fragment (pending_fragments.h) rather than copying it; the
// public compose then fills them all.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <compare>
#include <cstdio>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/parser_dwa/switches.h"
#include "../templates/clock.h"
#include "future_prune.h"
#include "pool.h"
#include "profile.h"

namespace quenlor::parser_dwa {

namespace {

using templates::Clock;
using templates::ms_since;
using weighted_automata::NWAState;

constexpr std::uint32_t kUnproductive = 0xFFFFFFFF;

// Whether a step of the build may run in parallel: the caller permits it,
// macro parallelism is not disabled, and the arena has a second thread.
bool parallel_build(bool parallel_permitted, const templates::Settings& template_settings) {
  return parallel_permitted && !template_settings.macro_parallelism_disabled && detail::pool_threads() >= 2;
}

std::vector<NWAState> fragment_states(const NWA& source, std::uint32_t offset, std::uint32_t redirect,
                                      const Weight* weight) {
  std::vector<NWAState> out;
  out.reserve(source.states().size());
  for (const NWAState& s : source.states()) out.push_back(fragment_state(s, offset, redirect, weight));
  return out;
}

std::vector<std::uint32_t> shifted_starts(const NWA& source, std::uint32_t offset) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : source.start_states()) out.push_back(s + offset);
  return out;
}

std::uint32_t append_offset(const NWA& parser, const NWA& source) {
  const std::size_t offset = parser.states().size();
  if (offset + source.states().size() > 0xFFFFFFFFu) {
    fail_compilation_resource_limit("parser NWA state ids exceed u32::MAX");
  }
  return static_cast<std::uint32_t>(offset);
}

std::vector<std::uint32_t> append_fragment(NWA& parser, const NWA& source, std::uint32_t redirect,
                                           const Weight* weight) {
  const std::uint32_t offset = append_offset(parser, source);
  std::vector<NWAState> states = fragment_states(source, offset, redirect, weight);
  auto& target = parser.states_mut();
  target.reserve(target.size() + states.size());
  for (NWAState& s : states) target.push_back(std::move(s));
  return shifted_starts(source, offset);
}

class StateLimit {
 public:
  explicit StateLimit(std::uint64_t max) : max_(max) {}
  void check(std::size_t states) const {
    if (states > max_) {
      fail_compilation_resource_limit("parser NWA would exceed " + std::to_string(max_) + " states (" +
                                      kParserNwaMaxStatesVariable + ")", {kParserNwaMaxStatesVariable});
    }
  }

 private:
  std::uint64_t max_;
};

}  // namespace

std::vector<std::uint32_t> append_bundle_redirecting_finals(NWA& parser, const NWA& bundle, std::uint32_t redirect) {
  return append_fragment(parser, bundle, redirect, nullptr);
}

std::vector<std::uint32_t> append_weighted_template_redirecting_finals(NWA& parser, const NWA& skeleton,
                                                                       const Weight& w, std::uint32_t redirect) {
  return append_fragment(parser, skeleton, redirect, &w);
}

void prebuild_bundle_automata(const StateSummaries& summaries, const std::vector<char>& productive,
                              const Templates& templates, bool nondeterministic_bundles, bool parallel_permitted,
                              bool compose_detail, std::optional<std::uint64_t> nondeterministic_min,
                              BundlePrebuild& out, const Settings& settings,
                              const templates::Settings& template_settings) {
  const std::size_t count = summaries.bundles.size();
  out.automata.resize(count);
  std::vector<char> marked(count, 0);
  if (!nondeterministic_bundles) {
    for (std::uint32_t s = 0; s < summaries.states.size(); ++s) {
      if (!productive[s]) continue;
      for (const auto& [b, t] : summaries.states[s].edges) {
        const std::size_t size = summaries.bundles[b].size();
        if (t < productive.size() && productive[t] && summaries.accepting[b] && size >= 2 &&
            !(nondeterministic_min && size >= *nondeterministic_min)) {
          marked[b] = 1;
        }
      }
    }
  }
  for (const auto& a : out.automata) out.prebuilt_bundle_hits += a != nullptr;
  const Clock::time_point start = Clock::now();
  if (nondeterministic_bundles || compose_detail) return;
  const bool parallel = parallel_build(parallel_permitted, template_settings);

  const Clock::time_point cache_start = Clock::now();
  std::vector<const OutgoingMap*> selected;
  for (std::size_t b = 0; b < count; ++b) {
    if (marked[b] && !out.automata[b]) selected.push_back(&summaries.bundles[b]);
  }
  using namespace templates::compile_bundle;
  BundleGroupDfaCachePlan plan = plan_bundle_group_dfa_cache(templates, selected);
  const bool skip_low_reuse_large = parallel && plan.repeated_groups == 1 && plan.repeated_occurrences == 2 &&
                                    plan.max_repeated_group_terminals > 255;
  if (settings.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][parser_repeated_group_cache_plan] bundles=%zu multi_group_occurrences=%llu "
                 "repeated_groups=%llu repeated_occurrences=%llu repeated_terminal_occurrences=%llu "
                 "max_repeated_group_terminals=%llu skip_low_reuse_large=%s\n",
                 selected.size(), static_cast<unsigned long long>(plan.multi_group_occurrences),
                 static_cast<unsigned long long>(plan.repeated_groups),
                 static_cast<unsigned long long>(plan.repeated_occurrences),
                 static_cast<unsigned long long>(plan.repeated_terminal_occurrences),
                 static_cast<unsigned long long>(plan.max_repeated_group_terminals),
                 skip_low_reuse_large ? "true" : "false");
  }
  GroupDfaCache cache;
  if (!skip_low_reuse_large) {
    cache = build_bundle_group_dfa_cache_from_plan(templates, std::move(plan.groups), template_settings);
  }
  const GroupDfaCache* cache_ref = cache.empty() ? nullptr : &cache;
  out.repeated_group_cache_ms = ms_since(cache_start);

  // The largest marked bundle (the later id on ties) first, on this thread,
  // so its own determinization may use the pool.
  std::optional<std::size_t> coarse;
  if (template_settings.parallel_bundle_determinize && parallel && count > 0) {
    for (std::size_t b = 0; b < count; ++b) {
      if (marked[b] && (!coarse || summaries.bundles[b].size() >= summaries.bundles[*coarse].size())) coarse = b;
    }
  }
  std::shared_ptr<const NWA> coarse_automaton;
  if (coarse) {
    const Clock::time_point t = Clock::now();
    coarse_automaton =
        std::make_shared<const NWA>(build_bundle_with_group_cache(templates, summaries.bundles[*coarse], cache_ref,
                                                                  template_settings));
    if (settings.compile_profile_enabled) {
      std::fprintf(stderr,
                   "[quenlor/profile][parser_bundle_coarse_parallel] bundle_id=%zu terminals=%zu states=%zu "
                   "transitions=%zu total_ms=%.3f\n",
                   *coarse, summaries.bundles[*coarse].size(), coarse_automaton->states().size(),
                   coarse_automaton->num_transitions(), ms_since(t));
    }
  }
  const bool detail = settings.bundle_prebuild_detail_profile;
  std::vector<std::shared_ptr<const NWA>> built(count);
  std::vector<double> times(count, 0);
  auto build = [&](std::size_t b) {
    if (!marked[b] || out.automata[b] || (coarse && *coarse == b)) return;
    const Clock::time_point t = Clock::now();
    built[b] = std::make_shared<const NWA>(
        build_bundle_with_group_cache(templates, summaries.bundles[b], cache_ref, template_settings));
    times[b] = ms_since(t);
  };
  if (parallel) {
    fork_safe::parallel_for(std::size_t{0}, count, build);
  } else {
    for (std::size_t b = 0; b < count; ++b) build(b);
  }
  std::vector<double> built_times;
  for (std::size_t b = 0; b < count; ++b) {
    if (built[b]) built_times.push_back(times[b]);
  }
  templates::report_macro_item_timings(template_settings, "parser_bundle_prebuild_all", built_times);
  if (detail) {
    std::vector<std::size_t> rows;
    for (std::size_t b = 0; b < count; ++b) {
      if (built[b]) rows.push_back(b);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::size_t a, std::size_t b) { return std::strong_order(times[a], times[b]) > 0; });
    for (std::size_t i = 0; i < rows.size() && i < 12; ++i) {
      const std::size_t b = rows[i];
      std::fprintf(stderr,
                   "[quenlor/profile][parser_bundle_prebuild_item] id=%zu terminals=%zu states=%zu transitions=%zu "
                   "ms=%.3f\n",
                   b, summaries.bundles[b].size(), built[b]->states().size(), built[b]->num_transitions(), times[b]);
    }
  }
  for (std::size_t b = 0; b < count; ++b) {
    if (built[b]) out.automata[b] = std::move(built[b]);
  }
  if (coarse) out.automata[*coarse] = std::move(coarse_automaton);
  out.bundle_prebuild_ms = ms_since(start);
}

namespace {

struct FragmentKeyHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& k) const {
    return absl::HashOf(k.first, k.second);
  }
};

struct ComposeCounters {
  std::uint64_t productive_branches = 0, memo_hits = 0, memo_misses = 0, bundle_cache_builds = 0,
                epsilon_edges_added = 0, fragment_start_states_total = 0;
  double state_init_ms = 0, fragment_build_ms = 0, epsilon_link_ms = 0;
  // Sums over the bundles profiled during the walk.
  std::uint64_t profiled_bundles = 0, dwa_states = 0, dwa_transitions = 0, nwa_states = 0, nwa_transitions = 0;
  double total_ms = 0, build_group_dfas_ms = 0, union_groups_ms = 0, determinize_bundle_ms = 0, minimize_ms = 0,
         dwa_to_nwa_ms = 0;
};

class Composer {
 public:
  Composer(const StateSummaries& summaries, const std::vector<char>& productive, const Templates& templates,
           bool nondeterministic_bundles, std::optional<std::uint64_t> nondeterministic_min, bool compose_detail,
           BundlePrebuild& bundles, const Settings& settings, const templates::Settings& template_settings)
      : settings(settings),
        template_settings(template_settings),
        compose_detail_(compose_detail),
        summaries_(summaries),
        productive_(productive),
        templates_(templates),
        nondeterministic_bundles_(nondeterministic_bundles),
        nondeterministic_min_(nondeterministic_min),
        bundles_(bundles),
        limit_(settings.parser_nwa_max_states) {}

  ComposeCounters counters;

  void add_states() {
    const Clock::time_point start = Clock::now();
    map_.assign(summaries_.states.size(), kUnproductive);
    for (std::uint32_t s = 0; s < summaries_.states.size(); ++s) {
      if (!productive_[s]) continue;
      map_[s] = nwa_.add_state();
      const auto& f = summaries_.states[s].final_weight;
      if (f && !f->is_empty()) nwa_.set_final_weight(map_[s], *f);
    }
    size_ = nwa_.states().size();
    limit_.check(size_);
    counters.state_init_ms = ms_since(start);
  }

  bool usable(std::uint64_t b, std::uint32_t t) const {
    return t < productive_.size() && productive_[t] && summaries_.accepting[b];
  }

  // Every fragment at once: offsets fixed first, recorded in task order.
  // False (nothing changed) when a pair repeats or a fragment has no source.
  bool assemble_at_once(Clock::time_point walk_start) {
    struct Task {
      const NWA* source;
      std::shared_ptr<const NWA> owned;
      std::optional<Weight> weight;
      std::uint32_t from, to;
    };
    std::vector<Task> tasks;
    absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, char, FragmentKeyHash> seen;
    const std::size_t first_offset = size_;
    std::size_t offset = first_offset;
    for (std::uint32_t s = 0; s < summaries_.states.size(); ++s) {
      if (!productive_[s]) continue;
      for (const auto& [b, t] : summaries_.states[s].edges) {
        if (!usable(b, t)) continue;
        if (!seen.try_emplace(std::make_pair(b, t), 0).second) return false;
        const OutgoingMap& bundle = summaries_.bundles[b];
        Task task{nullptr, nullptr, std::nullopt, map_[s], map_[t]};
        if (bundle.size() == 1) {
          const auto& [terminal, w] = *bundle.begin();
          auto it = templates_.skeletons.find(terminal);
          if (w.is_empty() || it == templates_.skeletons.end()) return false;
          task.source = &it->second;
          task.weight = w;
        } else {
          if (!bundles_.automata[b]) return false;
          task.source = bundles_.automata[b].get();
          task.owned = bundles_.automata[b];
        }
        if (offset + task.source->states().size() > 0xFFFFFFFFu) return false;
        offset += task.source->states().size();
        tasks.push_back(std::move(task));
      }
    }
    for (Task& task : tasks) {
      const Weight* w = task.weight ? &*task.weight : nullptr;
      for (std::uint32_t start : defer_fragment(task.source, std::move(task.owned), w, task.to)) {
        nwa_.add_epsilon(task.from, start, Weight::all());
      }
    }
    if (settings.compile_profile_enabled) {
      std::fprintf(stderr, "[quenlor/profile][parser_parallel_fragment_assembly] fragments=%zu states=%zu ms=%.3f\n",
                   tasks.size(), offset - first_offset, ms_since(walk_start));
    }
    return true;
  }

  void walk(bool fragments_done) {
    for (std::uint32_t s = 0; s < summaries_.states.size(); ++s) {
      if (!productive_[s]) continue;
      const std::uint32_t row = map_[s];
      for (const auto& [t, w] : summaries_.states[s].epsilons) {
        if (t < productive_.size() && productive_[t] && !w.is_empty()) {
          nwa_.add_epsilon(row, map_[t], w);
          ++counters.productive_branches;
          ++counters.epsilon_edges_added;
        }
      }
      if (fragments_done) continue;
      for (const auto& [b, t] : summaries_.states[s].edges) {
        if (!usable(b, t)) continue;
        ++counters.productive_branches;
        auto it = memo_.find(std::make_pair(b, t));
        if (it == memo_.end()) {
          ++counters.memo_misses;
          const Clock::time_point start = Clock::now();
          // Every fragment it appends passed the state limit there.
          std::optional<std::vector<std::uint32_t>> starts = build_fragment(b, map_[t]);
          if (!starts) continue;
          counters.fragment_build_ms += ms_since(start);
          it = memo_.emplace(std::make_pair(b, t), std::move(*starts)).first;
        } else {
          ++counters.memo_hits;
        }
        const Clock::time_point start = Clock::now();
        for (std::uint32_t start_state : it->second) nwa_.add_epsilon(row, start_state, Weight::all());
        counters.epsilon_link_ms += ms_since(start);
        counters.epsilon_edges_added += it->second.size();
        counters.fragment_start_states_total += it->second.size();
      }
    }
  }

  // The NWA sized to every fragment, their states still pending.
  void take(const std::vector<std::uint32_t>& starts, ParserNwaBuild& out) && {
    std::vector<std::uint32_t> mapped;
    for (std::uint32_t s : starts) mapped.push_back(map_[s]);
    nwa_.set_start_states(std::move(mapped));
    nwa_.states_mut().resize_unwritten(size_);
    out.nwa = std::move(nwa_);
    out.pending = std::move(pending_);
  }

 private:
  // Records `source` as the next fragment, finals redirected to `redirect`;
  // returns its starts, renumbered. A template gives its weight `w`.
  std::vector<std::uint32_t> defer_fragment(const NWA* source, std::shared_ptr<const NWA> owned, const Weight* w,
                                            std::uint32_t redirect) {
    if (size_ + source->states().size() > 0xFFFFFFFFu) {
      fail_compilation_resource_limit("parser NWA state ids exceed u32::MAX");
    }
    const auto offset = static_cast<std::uint32_t>(size_);
    pending_.add({source, std::move(owned), w ? std::optional<Weight>(*w) : std::nullopt, offset, redirect});
    size_ += source->states().size();
    limit_.check(size_);
    return shifted_starts(*source, offset);
  }

  std::optional<std::vector<std::uint32_t>> build_fragment(std::uint64_t b, std::uint32_t target) {
    const OutgoingMap& bundle = summaries_.bundles[b];
    const bool nondeterministic =
        nondeterministic_bundles_ || (nondeterministic_min_ && bundle.size() >= *nondeterministic_min_);
    if (bundle.size() == 1 || nondeterministic) {
      std::vector<std::uint32_t> starts;
      for (const auto& [terminal, w] : bundle) {
        if (w.is_empty()) continue;
        auto it = templates_.skeletons.find(terminal);
        // The states appended for earlier terminals stay, unreachable.
        if (it == templates_.skeletons.end()) return std::nullopt;
        for (std::uint32_t s : defer_fragment(&it->second, nullptr, &w, target)) starts.push_back(s);
      }
      std::sort(starts.begin(), starts.end());
      starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
      if (starts.empty()) return std::nullopt;
      return starts;
    }
    if (!bundles_.automata[b]) {
      ++counters.bundle_cache_builds;
      if (compose_detail_) {
        templates::compile_bundle::BundleProfile p =
            templates::compile_bundle::build_bundle_profiled(templates_, bundle, template_settings);
        std::fprintf(stderr, "%s\n", templates::compile_bundle::parser_bundle_profile_line(b, p).c_str());
        ++counters.profiled_bundles;
        counters.total_ms += p.total_ms;
        counters.build_group_dfas_ms += p.build_group_dfas_ms;
        counters.union_groups_ms += p.union_groups_ms;
        counters.determinize_bundle_ms += p.determinize_bundle_ms;
        counters.minimize_ms += p.minimize_ms;
        counters.dwa_to_nwa_ms += p.dwa_to_nwa_ms;
        counters.dwa_states += p.result_dwa_states;
        counters.dwa_transitions += p.result_dwa_transitions;
        counters.nwa_states += p.result_nwa_states;
        counters.nwa_transitions += p.result_nwa_transitions;
        bundles_.automata[b] = std::make_shared<const NWA>(std::move(p.nwa));
      } else {
        bundles_.automata[b] = std::make_shared<const NWA>(
            templates::compile_bundle::build_bundle_with_group_cache(templates_, bundle, nullptr, template_settings));
      }
    }
    return defer_fragment(bundles_.automata[b].get(), bundles_.automata[b], nullptr, target);
  }

  // The build's settings; the build outlives the composer.
  const Settings& settings;
  const templates::Settings& template_settings;
  bool compose_detail_;
  const StateSummaries& summaries_;
  const std::vector<char>& productive_;
  const Templates& templates_;
  bool nondeterministic_bundles_;
  std::optional<std::uint64_t> nondeterministic_min_;
  BundlePrebuild& bundles_;
  StateLimit limit_;
  NWA nwa_;
  std::size_t size_ = 0;  // states with the fragments recorded so far
  PendingFragments pending_;
  std::vector<std::uint32_t> map_;
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::vector<std::uint32_t>, FragmentKeyHash> memo_;
};

}  // namespace

std::optional<ParserNwaBuild> build_parser_nwa_from_terminal_dwa_for_terminal_count(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const Templates& templates,
    const glr::GLRTable* table, bool nondeterministic_bundles, const ReadyBundleAutomata* ready,
    bool parallel_permitted) {
  return build_parser_nwa_from_terminal_dwa_for_terminal_count(automaton, terminal_count, templates, table,
                                                               nondeterministic_bundles, ready, parallel_permitted,
                                                               Settings::read(), templates::Settings::read());
}

std::optional<ParserNwaBuild> build_parser_nwa_from_terminal_dwa_for_terminal_count(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const Templates& templates,
    const glr::GLRTable* table, bool nondeterministic_bundles, const ReadyBundleAutomata* ready,
    bool parallel_permitted, const Settings& settings, const templates::Settings& template_settings) {
  std::optional<ParserNwaBuild> built =
      build_parser_nwa_with_pending_fragments(automaton, terminal_count, templates, table, nondeterministic_bundles,
                                              ready, parallel_permitted, settings, template_settings);
  if (built) built->pending.fill_all(built->nwa, parallel_build(parallel_permitted, template_settings));
  return built;
}

std::optional<ParserNwaBuild> build_parser_nwa_with_pending_fragments(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const Templates& templates,
    const glr::GLRTable* table, bool nondeterministic_bundles, const ReadyBundleAutomata* ready,
    bool parallel_permitted, const Settings& settings, const templates::Settings& template_settings) {
  const Clock::time_point start = Clock::now();
  const StateSummaries summaries = build_state_summaries(automaton, terminal_count, templates);
  if (table != nullptr && settings.profile_future_template_prune) {
    print_future_template_prune_potential(count_future_template_prune_potential(summaries, templates, *table), *table);
  }
  const std::vector<char> productive = compute_productive_terminal_states(summaries);
  ParserNwaBuild out;
  out.state_prep_ms = ms_since(start);
  const bool compose_detail = settings.parser_dwa_compose_detail;
  const std::optional<std::uint64_t> nondeterministic_min = settings.nondeterministic_bundle_min_terminals;
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : summaries.start_states) {
    if (s < productive.size() && productive[s]) starts.push_back(s);
  }
  if (starts.empty()) return std::nullopt;

  const Clock::time_point graph_start = Clock::now();
  BundlePrebuild bundles;
  bundles.automata.resize(summaries.bundles.size());
  if (ready != nullptr) {
    for (std::size_t b = 0; b < summaries.bundles.size(); ++b) {
      if (auto it = ready->find(bundle_signature(summaries.bundles[b])); it != ready->end()) {
        bundles.automata[b] = it->second;
      }
    }
  }
  Composer composer(summaries, productive, templates, nondeterministic_bundles, nondeterministic_min, compose_detail,
                    bundles, settings, template_settings);
  composer.add_states();
  prebuild_bundle_automata(summaries, productive, templates, nondeterministic_bundles, parallel_permitted,
                           compose_detail, nondeterministic_min, bundles, settings, template_settings);
  const Clock::time_point walk_start = Clock::now();
  bool assembled = false;
  if (settings.parallel_fragment_assembly && !nondeterministic_bundles && !compose_detail && !nondeterministic_min &&
      parallel_build(parallel_permitted, template_settings)) {
    assembled = composer.assemble_at_once(walk_start);
  }
  composer.walk(assembled);
  const double branch_walk_ms = ms_since(walk_start);
  std::move(composer).take(starts, out);
  out.graph_total_ms = ms_since(graph_start);
  out.total_ms = ms_since(start);
  if (compose_detail) {
    const ComposeCounters& c = composer.counters;
    std::uint64_t total_branches = 0, accepting = 0, productive_states = 0;
    for (const StateSummary& st : summaries.states) total_branches += st.epsilons.size() + st.edges.size();
    for (char a : summaries.accepting) accepting += a != 0;
    for (char p : productive) productive_states += p != 0;
    std::fprintf(stderr,
                 "[quenlor/profile][parser_dwa_compose] total_states=%zu productive_states=%llu total_branches=%llu "
                 "productive_branches=%llu unique_bundles=%zu accepting_bundles=%llu state_init_ms=%.3f "
                 "branch_walk_ms=%.3f memo_hit_clone_ms=%.3f fragment_build_ms=%.3f epsilon_link_ms=%.3f "
                 "memo_hits=%llu memo_misses=%llu bundle_cache_builds=%llu epsilon_edges_added=%llu "
                 "fragment_start_states_total=%llu\n",
                 summaries.states.size(), static_cast<unsigned long long>(productive_states),
                 static_cast<unsigned long long>(total_branches), static_cast<unsigned long long>(c.productive_branches),
                 summaries.bundles.size(), static_cast<unsigned long long>(accepting), c.state_init_ms, branch_walk_ms,
                 0.0, c.fragment_build_ms, c.epsilon_link_ms, static_cast<unsigned long long>(c.memo_hits),
                 static_cast<unsigned long long>(c.memo_misses), static_cast<unsigned long long>(c.bundle_cache_builds),
                 static_cast<unsigned long long>(c.epsilon_edges_added),
                 static_cast<unsigned long long>(c.fragment_start_states_total));
    std::fprintf(stderr,
                 "[quenlor/profile][parser_dwa_compose_bundles] bundle_cache_builds=%llu bundle_profile_total_ms=%.3f "
                 "build_group_dfas_ms=%.3f union_groups_ms=%.3f determinize_bundle_ms=%.3f minimize_ms=%.3f "
                 "dwa_to_nwa_ms=%.3f result_dwa_states_total=%llu result_dwa_transitions_total=%llu "
                 "result_nwa_states_total=%llu result_nwa_transitions_total=%llu\n",
                 static_cast<unsigned long long>(c.bundle_cache_builds), c.total_ms, c.build_group_dfas_ms,
                 c.union_groups_ms, c.determinize_bundle_ms, c.minimize_ms, c.dwa_to_nwa_ms,
                 static_cast<unsigned long long>(c.dwa_states), static_cast<unsigned long long>(c.dwa_transitions),
                 static_cast<unsigned long long>(c.nwa_states), static_cast<unsigned long long>(c.nwa_transitions));
  }
  if (settings.compile_profile_enabled && !compose_detail) {
    std::fprintf(stderr,
                 "[quenlor/profile][parser_dwa_build_phases] state_prep_ms=%.3f repeated_group_cache_ms=%.3f "
                 "bundle_prebuild_ms=%.3f prebuilt_bundle_hits=%llu branch_walk_ms=%.3f graph_total_ms=%.3f "
                 "total_ms=%.3f\n",
                 out.state_prep_ms, bundles.repeated_group_cache_ms, bundles.bundle_prebuild_ms,
                 static_cast<unsigned long long>(bundles.prebuilt_bundle_hits), branch_walk_ms, out.graph_total_ms,
                 out.total_ms);
  }
  return out;
}

}  // namespace quenlor::parser_dwa
