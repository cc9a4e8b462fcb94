// The parser-DWA build of one terminal family: every stage in order, timed,
// with the optional cross-checks of the QUENLOR_VALIDATE_ switches.
#include <chrono>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "oneapi/tbb/task_arena.h"
#include "profile.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::parser_dwa {

namespace {

using Clock = std::chrono::steady_clock;

std::string word_text(const std::optional<weighted_automata::Word>& word) {
  if (!word) return "None";
  return absl::StrCat("Some([", absl::StrJoin(*word, ", "), "])");
}

// find_difference of a stage's result and its reference, failing with the
// caller's messages.
void require_equivalent(const DWA& a, const DWA& b, const char* checker_failed, const char* differs_prefix) {
  auto diff = weighted_automata::find_difference(a, b);
  if (!diff.has_value()) fail_internal_invariant(checker_failed);
  if (diff.value()) fail_internal_invariant(absl::StrCat(differs_prefix, word_text(diff.value())));
}

void validate_supports(const NWA& nwa, std::uint32_t symbols, const DeterminizedDwaWithSupports& result,
                       const Settings& settings) {
  struct Check {
    bool validate;
    bool with;
    const char* failed;
    const char* differs;
    const char* line;
  };
  const Check checks[] = {
      {settings.parser_support_normalize_singletons_validated, settings.parser_support_normalize_singletons_forced,
       "parser support singleton-normalization equivalence checker failed",
       "normalized parser support DWA differs from weighted-singleton reference on labels ",
       "parser_support_normalize_singletons"},
      {settings.parser_support_normalize_subsets_validated, settings.parser_support_normalize_subsets_forced,
       "parser support subset-normalization equivalence checker failed",
       "normalized parser support subsets differ from reference on labels ", "parser_support_normalize_subsets"},
  };
  for (const Check& c : checks) {
    if (!c.validate || !c.with) continue;
    const auto reference = determinize_with_supports_mode(nwa, symbols, std::nullopt, false, false, settings);
    require_equivalent(result.dwa, reference.dwa, c.failed, c.differs);
    std::fprintf(stderr, "[quenlor/validate][%s] normalized_states=%zu reference_states=%zu result=equivalent\n",
                 c.line, result.dwa.states.size(), reference.dwa.states.size());
  }
  if (settings.parser_support_defer_edge_unions_validated &&
      parser_support_defer_edge_unions_enabled(nwa.states().size(), settings)) {
    const auto reference = determinize_with_supports_mode(nwa, symbols, false, std::nullopt, std::nullopt, settings);
    if (reference.supports != result.supports) {
      fail_internal_invariant("deferred parser support unions changed NWA support sets");
    }
    require_equivalent(result.dwa, reference.dwa, "parser support equivalence checker failed",
                       "deferred parser support unions changed the weighted language: ");
    std::fprintf(stderr, "[quenlor/profile][parser_support_deferred_union_equivalence] result=equivalent\n");
  }
}

// The determinization reads the states its supports name: each must have
// been filled by the resolution's walks.
void require_supports_filled(const std::vector<std::vector<std::uint32_t>>& supports,
                             const PendingFragments& pending) {
  for (const auto& support : supports) {
    for (std::uint32_t s : support) {
      if (!pending.filled(s)) fail_internal_invariant("parser DWA support reads a parser NWA state left pending");
    }
  }
}

void compare_subtraction(const DWA& got, const DWA& reference) {
  if (got.start_state != reference.start_state) {
    fail_internal_invariant("parallel final subtraction changed the DWA start state");
  }
  if (got.states.size() != reference.states.size()) {
    fail_internal_invariant("parallel final subtraction changed the DWA state count");
  }
  for (std::size_t i = 0; i < got.states.size(); ++i) {
    if (got.states[i].final_weight != reference.states[i].final_weight) {
      fail_internal_invariant("parallel final subtraction changed a final weight");
    }
    if (!(got.states[i].transitions == reference.states[i].transitions)) {
      fail_internal_invariant("parallel final subtraction changed a transition row");
    }
  }
}

}  // namespace

void widen_possible_outgoing_ids(std::vector<PossibleOutgoingIds>& possible, std::uint32_t start,
                                 glr::GlrTableConstruction construction) {
  if (construction != glr::GlrTableConstruction::LegacyRowBisim) {
    for (PossibleOutgoingIds& p : possible) p = PossibleOutgoingIds::all();
  } else if (start < possible.size()) {
    possible[start] = PossibleOutgoingIds::all();
  }
}

std::size_t rewrite_guaranteed_reads(DWA& dwa, std::uint32_t symbols, const std::vector<Weight>& certificates) {
  std::vector<std::pair<std::int32_t, Weight>> certified;
  for (auto entries = dwa.states[dwa.start_state].transitions.entries(); auto e = entries.next();) {
    if (e->label >= 0 && static_cast<std::uint32_t>(e->label) < symbols &&
        static_cast<std::size_t>(e->label) < certificates.size() &&
        e->weight->is_subset(certificates[e->label])) {
      certified.emplace_back(e->label, *e->weight);
    }
  }
  if (certified.empty()) return 0;
  const std::uint32_t accept = dwa.add_state();
  std::vector<Weight> weights;
  for (const auto& c : certified) weights.push_back(c.second);
  dwa.set_final_weight(accept, Weight::union_all(weights));
  auto& row = dwa.states[dwa.start_state].transitions.write();
  for (const auto& [label, w] : certified) {
    auto it = row.find(label);
    if (it == row.end()) fail_internal_invariant("certified start transition disappeared");
    it->second.target = accept;
  }
  dwa.invalidate_graph_caches();
  return certified.size();
}

std::optional<NWA> build_parser_nwa_from_terminal_dwa_with_precomputed_templates_for_terminal_count_no_table(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const Templates& templates,
    bool nondeterministic_bundles) {
  auto built = build_parser_nwa_from_terminal_dwa_for_terminal_count(automaton, terminal_count, templates, nullptr,
                                                                     nondeterministic_bundles, nullptr, true);
  if (!built) return std::nullopt;
  return std::move(built->nwa);
}

MinimizeOutcome minimize_unless_skipped(DWA& dwa, const Settings& settings) {
  if (settings.should_skip_parser_dwa_minimization) return {true, 0.0};
  const Clock::time_point start = Clock::now();
  dwa = weighted_automata::minimize_owned(std::move(dwa));
  return {false, ms_since(start)};
}

DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(const glr::GLRTable& table,
                                                                  std::uint32_t terminal_count,
                                                                  const TerminalAutomaton& automaton,
                                                                  const Templates& templates,
                                                                  bool tokenizer_epsilon_free) {
  return build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
      table, terminal_count, automaton, templates, tokenizer_epsilon_free, Settings::read(),
      templates::Settings::read());
}

DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(const glr::GLRTable& table,
                                                                  std::uint32_t terminal_count,
                                                                  const TerminalAutomaton& automaton,
                                                                  const Templates& templates,
                                                                  bool tokenizer_epsilon_free, const Settings& settings,
                                                                  const templates::Settings& template_settings) {
  const Clock::time_point total = Clock::now();
  const bool profile = settings.compile_profile_enabled;
  weighted_automata::AutomatonStats stats;
  if (profile) stats = automaton.stats();
  const std::uint32_t symbols = table.num_states;

  // The fragments stay pending: the resolution fills what a reader from
  // the starts comes to.
  auto built = build_parser_nwa_with_pending_fragments(automaton, terminal_count, templates, &table, false, nullptr,
                                                       true, settings, template_settings);
  if (!built) {
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][parser_dwa_detail] terminal_dwa_states=%llu terminal_dwa_transitions=%llu "
                   "terminal_dwa_interned_ranges=%llu parser_nwa_built=false pre_minimize_states=0 "
                   "pre_minimize_transitions=0 post_minimize_states=0 post_minimize_transitions=0 "
                   "minimize_skipped=false state_prep_ms=0.000 compose_state_ms=0.000 parser_nwa_build_ms=0.000 "
                   "resolve_negative_ms=0.000 support_determinize_ms=0.000 possible_outgoing_ms=0.000 "
                   "default_opt_ms=0.000 subtract_final_ms=0.000 fallback_determinize_ms=0.000 minimize_ms=0.000 "
                   "total_ms=%.3f\n",
                   static_cast<unsigned long long>(stats.states), static_cast<unsigned long long>(stats.transitions),
                   static_cast<unsigned long long>(stats.interned_ranges), ms_since(total));
    }
    return DWA();
  }
  NWA& nwa = built->nwa;

  Clock::time_point t = Clock::now();
  resolve_negatives::resolve_negative_codes_from_starts(
      nwa, table.construction == glr::GlrTableConstruction::ExperimentalCoreMerged, &built->pending, settings.resolve);
  const double resolve_ms = ms_since(t);
  // Every later reader stays inside what the resolution copied in.
  built->pending.release_sources();

  t = Clock::now();
  DeterminizedDwaWithSupports determinized =
      determinize_with_supports_mode(nwa, symbols, std::nullopt, std::nullopt, std::nullopt, settings);
  const double support_ms = ms_since(t);
  require_supports_filled(determinized.supports, built->pending);
  validate_supports(nwa, symbols, determinized, settings);
  DWA dwa = std::move(determinized.dwa);

  t = Clock::now();
  std::size_t rewrites = 0;
  if (tokenizer_epsilon_free && !dwa.states.empty()) {
    rewrites = rewrite_guaranteed_reads(dwa, symbols,
                                        immediate_acceptance_certificates(automaton, terminal_count, table, settings));
  }
  const double guaranteed_ms = ms_since(t);

  t = Clock::now();
  std::vector<PossibleOutgoingIds> possible =
      build_possible_outgoing_ids_by_state(nwa, determinized.supports, symbols, settings);
  widen_possible_outgoing_ids(possible, dwa.start_state, table.construction);
  const double possible_ms = ms_since(t);

  t = Clock::now();
  optimize_parser_dwa_defaults_mode(dwa, possible, symbols, true);
  const double default_ms = ms_since(t);

  t = Clock::now();
  std::optional<DWA> reference;
  if (settings.parallel_final_subtraction_validated) reference = dwa;
  subtract_final_weights_from_outgoing_dwa_impl(dwa, fork_safe::max_concurrency() > 1, settings);
  if (reference) {
    subtract_final_weights_from_outgoing_dwa_impl(*reference, false, settings);
    compare_subtraction(dwa, *reference);
    reference.reset();
  }
  const double subtract_ms = ms_since(t);

  t = Clock::now();
  const Clock::time_point normalized_start = Clock::now();
  DWA fallback = determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, true, settings);
  const double normalized_ms = ms_since(normalized_start);
  if (settings.fallback_singleton_normalization_validated) {
    const Clock::time_point r = Clock::now();
    const DWA plain = determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, false, settings);
    const double reference_ms = ms_since(r);
    const Clock::time_point e = Clock::now();
    require_equivalent(fallback, plain, "fallback singleton validation requires acyclic parser DWAs",
                       "normalized parser fallback DWA differs from the legacy weighted-singleton DWA on labels ");
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][fallback_singleton_normalization] normalized_states=%zu "
                   "normalized_transitions=%zu reference_states=%zu reference_transitions=%zu normalized_ms=%.3f "
                   "reference_ms=%.3f equivalence_ms=%.3f result=equivalent\n",
                   fallback.states.size(), fallback.num_transitions(), plain.states.size(), plain.num_transitions(),
                   normalized_ms, reference_ms, ms_since(e));
    }
  }
  dwa = std::move(fallback);
  if (tokenizer_epsilon_free && !dwa.states.empty() && collapse_final_leaf_targets(dwa) > 0) {
    trim_unreachable_dwa(dwa);
  }
  const double fallback_ms = ms_since(t);

  const std::size_t pre_states = dwa.states.size(), pre_transitions = dwa.num_transitions();
  const auto [skip, minimize_ms] = minimize_unless_skipped(dwa, settings);
  const std::size_t nwa_states = nwa.states().size(), nwa_starts = nwa.start_states().size();
  const double prep_ms = built->state_prep_ms, compose_ms = built->graph_total_ms, nwa_ms = built->total_ms;
  t = Clock::now();
  built.reset();
  const double release_ms = ms_since(t);
  if (profile) {
    std::fprintf(
        stderr,
        "[quenlor/profile][parser_dwa_detail] terminal_dwa_states=%llu terminal_dwa_transitions=%llu "
        "terminal_dwa_interned_ranges=%llu parser_nwa_states=%zu parser_nwa_start_states=%zu "
        "pre_minimize_states=%zu pre_minimize_transitions=%zu post_minimize_states=%zu post_minimize_transitions=%zu "
        "minimize_skipped=%s state_prep_ms=%.3f compose_state_ms=%.3f parser_nwa_build_ms=%.3f "
        "resolve_negative_ms=%.3f support_determinize_ms=%.3f guaranteed_read_rewrites=%zu guaranteed_read_ms=%.3f "
        "possible_outgoing_ms=%.3f default_opt_ms=%.3f subtract_final_ms=%.3f fallback_determinize_ms=%.3f "
        "minimize_ms=%.3f nwa_release_ms=%.3f total_ms=%.3f\n",
        static_cast<unsigned long long>(stats.states), static_cast<unsigned long long>(stats.transitions),
        static_cast<unsigned long long>(stats.interned_ranges), nwa_states, nwa_starts,
        pre_states, pre_transitions, dwa.states.size(), dwa.num_transitions(), skip ? "true" : "false",
        prep_ms, compose_ms, nwa_ms, resolve_ms, support_ms, rewrites, guaranteed_ms,
        possible_ms, default_ms, subtract_ms, fallback_ms, minimize_ms, release_ms, ms_since(total));
  }
  return dwa;
}

}  // namespace quenlor::parser_dwa
