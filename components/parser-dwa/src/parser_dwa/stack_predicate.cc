// A weighted stack predicate made deterministic and normalized: the parser
// DWA of a program that has no GLR table. The finishing stages of the
// parser-DWA build run in their fixed order with nothing restricting the
// labels a state may read (no table says which stacks exist).
#include <chrono>
#include <cstdio>
#include <limits>

#include "oneapi/tbb/task_arena.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa {

DWA normalize_weighted_parser_stack_nwa_mode(std::uint32_t symbol_count, const NWA& nwa) {
  using Clock = std::chrono::steady_clock;
  const Settings settings = Settings::read();
  const bool profile = settings.compile_profile_enabled;
  const Clock::time_point total = Clock::now();

  Clock::time_point t = Clock::now();
  DWA dwa = determinize_with_supports_mode(nwa, symbol_count, std::nullopt, std::nullopt, std::nullopt, settings).dwa;
  const double determinize_ms = ms_since(t);

  t = Clock::now();
  const std::vector<PossibleOutgoingIds> possible(dwa.states.size(), PossibleOutgoingIds::all());
  const double possible_ms = ms_since(t);

  t = Clock::now();
  if (!settings.lazy_direct_default_opt_disabled) optimize_parser_dwa_defaults_mode(dwa, possible, symbol_count, false);
  const double default_ms = ms_since(t);

  t = Clock::now();
  subtract_final_weights_from_outgoing_dwa_impl(dwa, fork_safe::max_concurrency() > 1, settings);
  const double subtract_ms = ms_since(t);

  t = Clock::now();
  Expected<DWA, std::string> fallback = determinize_parser_dwa_with_fallbacks_and_classes_publication(
      dwa, possible, symbol_count, true, nullptr, std::numeric_limits<std::uint64_t>::max(), settings);
  QUENLOR_INVARIANT(fallback.has_value(), "ordinary fallback determinization has no optional class resource limit");
  dwa = std::move(*fallback);
  const double fallback_ms = ms_since(t);

  const std::size_t pre_states = dwa.states.size(), pre_transitions = dwa.num_transitions();
  const auto [skip, minimize_ms] = minimize_unless_skipped(dwa, settings);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][normalize_weighted_parser_stack_nwa] nwa_states=%zu pre_minimize_states=%zu "
                 "pre_minimize_transitions=%zu post_states=%zu post_transitions=%zu minimize_skipped=%s "
                 "determinize_ms=%.3f possible_ms=%.3f default_ms=%.3f subtract_ms=%.3f fallback_ms=%.3f "
                 "minimize_ms=%.3f total_ms=%.3f\n",
                 nwa.states().size(), pre_states, pre_transitions, dwa.states.size(), dwa.num_transitions(),
                 skip ? "true" : "false", determinize_ms, possible_ms, default_ms, subtract_ms, fallback_ms,
                 minimize_ms, ms_since(total));
  }
  return dwa;
}

DWA normalize_weighted_stack_predicate_for_symbol_count(std::uint32_t symbol_count, const NWA& nwa) {
  return normalize_weighted_parser_stack_nwa_mode(symbol_count, nwa);
}

}  // namespace quenlor::parser_dwa
