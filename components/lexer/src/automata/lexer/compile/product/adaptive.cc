// Adaptive determinization: one attempt at the union product of a
// partitioned lexer's components, kept only when it stays within limits
// measured against the components themselves.
//
// The baseline is what joining the components costs anyway (their states
// plus the epsilon root). With a depth bound the union may add a fixed
// number of states above it; fully determinized it may grow by a
// percentage. Transitions may grow by their own percentage. Protected
// components (protected residual isolation classes) never join a union.
#include <algorithm>
#include <chrono>

#include "quenlor/lexer/settings.h"
#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/adaptive.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

std::string depth_text(std::optional<std::uint64_t> depth) {
  return depth ? "Some(" + std::to_string(*depth) + ")" : "None";
}

std::uint64_t first_terminal_key(const LexerComponent& c) {
  return c.terminals.empty() ? UINT64_MAX : c.terminals.front();
}

}  // namespace

std::uint64_t adaptive_lexer_state_limit() { return Settings::read().adaptive_max_states; }

std::uint64_t adaptive_lexer_bounded_overhead_states() { return Settings::read().adaptive_bounded_overhead_states; }

std::vector<LexerComponent> adaptively_determinize_components(std::vector<LexerComponent> components,
                                                              std::uint64_t max_states) {
  return adaptively_determinize_components(std::move(components), max_states, Settings::read());
}

std::vector<LexerComponent> adaptively_determinize_components(std::vector<LexerComponent> components,
                                                              std::uint64_t max_states, const Settings& settings) {
  const Settings& s = settings;
  if (s.adaptive_max_depth_error) fail_internal_invariant(*s.adaptive_max_depth_error);
  return adaptively_determinize_components_with_limits(std::move(components), max_states,
                                                       s.adaptive_max_growth_percent,
                                                       s.adaptive_max_transition_growth_percent, s.adaptive_max_depth,
                                                       settings);
}

std::vector<LexerComponent> adaptively_determinize_components_with_limits(
    std::vector<LexerComponent> components, std::uint64_t max_states, std::uint64_t max_growth_percent,
    std::uint64_t max_transition_growth_percent, std::optional<std::uint64_t> max_depth) {
  return adaptively_determinize_components_with_limits(std::move(components), max_states, max_growth_percent,
                                                       max_transition_growth_percent, max_depth, Settings::read());
}

std::vector<LexerComponent> adaptively_determinize_components_with_limits(
    std::vector<LexerComponent> components, std::uint64_t max_states, std::uint64_t max_growth_percent,
    std::uint64_t max_transition_growth_percent, std::optional<std::uint64_t> max_depth, const Settings& settings) {
  if (std::any_of(components.begin(), components.end(), [](const LexerComponent& c) { return c.protected_; })) {
    std::vector<LexerComponent> protected_components, open;
    for (LexerComponent& c : components) (c.protected_ ? protected_components : open).push_back(std::move(c));
    std::vector<LexerComponent> out =
        open.size() >= 2 ? adaptively_determinize_components_with_limits(std::move(open), max_states, max_growth_percent,
                                                                         max_transition_growth_percent, max_depth,
                                                                         settings)
                         : std::move(open);
    for (LexerComponent& c : protected_components) out.push_back(std::move(c));
    // First terminal ids are distinct across components, so the order is
    // fixed even though the sort need not be stable.
    std::sort(out.begin(), out.end(), [](const LexerComponent& a, const LexerComponent& b) {
      return first_terminal_key(a) < first_terminal_key(b);
    });
    return out;
  }

  const bool profile = settings.profile_tokenizer_detail || settings.profile_tokenizer_timing;
  const Clock::time_point started = Clock::now();
  const std::uint64_t partitions = components.size();
  std::uint64_t terminals = 0, input_states = 0, input_transitions = 0;
  for (const LexerComponent& c : components) {
    terminals = saturating_add(terminals, c.terminals.size());
    input_states = saturating_add(input_states, c.dfa.num_states());
    input_transitions = saturating_add(input_transitions, c.dfa.transition_count());
  }
  const std::uint64_t baseline = saturating_add(input_states, partitions >= 2 ? 1 : 0);
  const std::uint64_t bound =
      max_depth ? saturating_add(baseline, settings.adaptive_bounded_overhead_states)
                : saturating_add(saturating_mul(baseline, max_growth_percent), 99) / 100;
  std::uint64_t state_limit = std::min(max_states, bound);
  if (state_limit == 0) state_limit = 1;
  const std::uint64_t transition_allowance = saturating_mul(input_transitions, max_transition_growth_percent);
  std::uint64_t transition_limit = transition_allowance / 100;
  if (transition_limit == 0) transition_limit = 1;

  const Clock::time_point attempt_start = Clock::now();
  std::optional<DFA> merged =
      try_product_union_components(components, state_limit, transition_limit, max_depth, settings);
  const double attempt_ms = ms_since(attempt_start);
  const bool accepted = merged && merged->num_states() <= state_limit &&
                        saturating_mul(merged->transition_count(), 100) <= transition_allowance;

  if (profile) {
    const std::uint64_t output_states = merged ? merged->num_states() : input_states;
    const std::uint64_t output_transitions = merged ? merged->transition_count() : input_transitions;
    diag::line(
        "[quenlor/profile][tokenizer] adaptive_determinize partitions=%llu terminals=%llu output_components=%llu "
        "input_states=%llu baseline_states=%llu output_states=%llu input_transitions=%llu output_transitions=%llu "
        "accepted=%s max_states=%llu effective_state_limit=%llu max_depth=%s bounded_overhead_states=%llu "
        "max_growth_percent=%llu max_transition_growth_percent=%llu attempt_ms=%.3f total_ms=%.3f",
        static_cast<unsigned long long>(partitions), static_cast<unsigned long long>(terminals),
        static_cast<unsigned long long>(accepted ? 1 : partitions), static_cast<unsigned long long>(input_states),
        static_cast<unsigned long long>(baseline), static_cast<unsigned long long>(output_states),
        static_cast<unsigned long long>(input_transitions), static_cast<unsigned long long>(output_transitions),
        accepted ? "true" : "false", static_cast<unsigned long long>(max_states),
        static_cast<unsigned long long>(state_limit), depth_text(max_depth).c_str(),
        static_cast<unsigned long long>(settings.adaptive_bounded_overhead_states),
        static_cast<unsigned long long>(max_growth_percent),
        static_cast<unsigned long long>(max_transition_growth_percent), attempt_ms, ms_since(started));
  }
  if (!accepted) return components;

  LexerComponent merged_component;
  merged_component.terminals.reserve(terminals);
  for (const LexerComponent& c : components) {
    merged_component.terminals.insert(merged_component.terminals.end(), c.terminals.begin(), c.terminals.end());
  }
  merged_component.dfa = std::move(*merged);
  std::vector<LexerComponent> out;
  out.push_back(std::move(merged_component));
  return out;
}

}  // namespace quenlor::lexer
