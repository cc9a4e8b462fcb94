// Certified terminal-run collapse over the L2P terminal automaton.
//
// A breadth-first run analysis records, per terminal, the longest run seen
// (counted up to 8); terminals reaching 8 are candidates. A candidate's cut
// length k - 1 is certified when the parser effect of t^k equals that of
// t^(k-1) (twice in a row under verification), and is at most 6. The
// rewrite tracks the current run of a capped terminal in the state and
// turns every step past the cap into an epsilon step; determinizing and
// minimizing the result gives the family's new automaton.
#include "compiler/static_compile/terminal_run_collapse.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::compiler {
namespace {

using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kRunCountLimit = 8;
constexpr std::uint8_t kLargestCap = 6;

// Terminal -> longest run seen (at most 8).
std::map<std::uint32_t, std::uint8_t> longest_runs(const NWA& nwa) {
  using Item = std::tuple<std::uint32_t, std::optional<std::uint32_t>, std::uint8_t>;
  std::map<std::uint32_t, std::uint8_t> maxrun;
  absl::flat_hash_set<std::tuple<std::uint32_t, std::uint32_t, bool, std::uint8_t>> seen;
  std::deque<Item> queue;
  for (std::uint32_t s : nwa.start_states()) queue.emplace_back(s, std::nullopt, 0);
  const auto& states = nwa.states();
  while (!queue.empty()) {
    auto [s, previous, run] = queue.front();
    queue.pop_front();
    if (!seen.emplace(s, previous.value_or(0), previous.has_value(), run).second || s >= states.size()) continue;
    for (const auto& edge : states[s].epsilons) {
      if (!edge.weight.is_empty()) queue.emplace_back(edge.target, previous, run);
    }
    for (const auto& [label, edges] : states[s].transitions) {
      if (label < 0) continue;
      const auto a = static_cast<std::uint32_t>(label);
      const std::uint8_t count = previous == a ? std::min<std::uint8_t>(run + 1, kRunCountLimit) : 1;
      auto& best = maxrun[a];
      best = std::max(best, count);
      for (const auto& edge : edges) {
        if (!edge.weight.is_empty()) queue.emplace_back(edge.target, a, count);
      }
    }
  }
  return maxrun;
}

bool effects_equal(const DWA& left, const DWA& right) {
  auto difference = weighted_automata::find_difference(left, right);
  if (!difference) {
    fail_internal_invariant("terminal-run parser-effect certificate comparison failed: " +
                            difference.error().display());
  }
  return !difference->has_value();
}

// The certified cut length of `terminal`, if any; `verify` checks the
// certificate.
std::optional<std::uint8_t> certify_cap(std::uint32_t terminal, const glr::GLRTable& table,
                                        const glr::AnalyzedGrammar& analysis,
                                        const parser_dwa::templates::Templates& templates, bool verify,
                                        const ParserDwaSettings& settings) {
  DWA previous = parser_effect_for_power(terminal, 1, table, analysis, templates, settings);
  bool pending = false;
  std::uint8_t saved = 0;
  for (std::uint32_t k = 2; k <= kRunCountLimit; ++k) {
    DWA current = parser_effect_for_power(terminal, k, table, analysis, templates, settings);
    const bool equal = effects_equal(previous, current);
    if (equal && pending) return saved;
    if (!equal && pending) {
      pending = false;
    } else {
      saved = static_cast<std::uint8_t>(k - 1);
      pending = equal && saved <= kLargestCap;
      if (!verify && pending) return saved;
    }
    previous = std::move(current);
  }
  return std::nullopt;
}

// The run mode of a rewritten state: no run, or a run of `terminal` of
// `length` steps (length 0 stands for no run).
struct RunKey {
  std::uint32_t state;
  std::uint32_t terminal;
  std::uint8_t length;
  bool operator==(const RunKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const RunKey& k) {
    return H::combine(std::move(h), k.state, k.terminal, k.length);
  }
};

NWA rewrite_runs(const NWA& nwa, const std::map<std::uint32_t, std::uint8_t>& caps) {
  NWA out;
  absl::flat_hash_map<RunKey, std::uint32_t> ids;
  std::deque<RunKey> queue;
  const auto& states = nwa.states();
  auto state_of = [&](RunKey key) {
    auto [it, fresh] = ids.try_emplace(key, 0);
    if (fresh) {
      it->second = out.add_state();
      if (key.state < states.size() && states[key.state].final_weight) {
        out.set_final_weight(it->second, *states[key.state].final_weight);
      }
      queue.push_back(key);
    }
    return it->second;
  };
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.start_states()) starts.push_back(state_of({s, 0, 0}));
  out.set_start_states(std::move(starts));
  while (!queue.empty()) {
    const RunKey key = queue.front();
    queue.pop_front();
    const std::uint32_t from = ids.at(key);
    if (key.state >= states.size()) continue;
    for (const auto& edge : states[key.state].epsilons) {
      if (edge.weight.is_empty()) continue;
      out.add_epsilon(from, state_of({edge.target, key.terminal, key.length}), edge.weight);
    }
    for (const auto& [label, edges] : states[key.state].transitions) {
      RunKey next{0, 0, 0};
      bool collapsed = false;
      if (label >= 0) {
        const auto a = static_cast<std::uint32_t>(label);
        if (auto cap = caps.find(a); cap != caps.end()) {
          if (key.length > 0 && key.terminal == a) {
            next = {0, a, std::min<std::uint8_t>(key.length + 1, cap->second)};
            collapsed = key.length >= cap->second;
          } else {
            next = {0, a, 1};
          }
        }
      }
      for (const auto& edge : edges) {
        if (edge.weight.is_empty()) continue;
        next.state = edge.target;
        const std::uint32_t to = state_of(next);
        if (collapsed) {
          out.add_epsilon(from, to, edge.weight);
        } else {
          out.add_transition(from, label, to, edge.weight);
        }
      }
    }
  }
  return out;
}

std::string format_map(const std::map<std::uint32_t, std::uint8_t>& m) {
  std::string out = "{";
  for (const auto& [terminal, length] : m) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(terminal) + ": " + std::to_string(length);
  }
  return out + "}";
}

}  // namespace

NWA as_nwa(const TerminalAutomaton& automaton) {
  if (const NWA* nwa = automaton.as_nwa()) return NWA(nwa->states(), nwa->start_states());
  return automaton.as_dwa()->to_nwa();
}

DWA parser_effect_for_power(std::uint32_t terminal, std::uint32_t power, const glr::GLRTable& table,
                            const glr::AnalyzedGrammar& analysis, const parser_dwa::templates::Templates& templates,
                            const ParserDwaSettings& settings) {
  DWA chain;
  for (std::uint32_t i = 0; i < power; ++i) {
    const std::uint32_t next = chain.add_state();
    chain.add_transition(next - 1, static_cast<std::int32_t>(terminal), next, Weight::all());
  }
  chain.set_final_weight(static_cast<std::uint32_t>(chain.states.size() - 1), Weight::all());
  return parser_dwa::build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
      table, analysis.num_terminals, TerminalAutomaton::dwa(std::move(chain)), templates,
      /*tokenizer_epsilon_free=*/false, settings.build, settings.templates);
}

TerminalRunCollapseReport collapse_certified_terminal_runs(terminal_dwa::TerminalDwaFamilies& families,
                                                           const glr::GLRTable& table,
                                                           const glr::AnalyzedGrammar& analysis,
                                                           const parser_dwa::templates::Templates& templates,
                                                           const StaticCompileSettings& settings,
                                                           const ParserDwaSettings& parser_settings) {
  if (settings.certified_terminal_run_collapse_disabled || !families.l2p) return {};
  TerminalRunCollapseReport report;
  report.states_before = report.states_after = families.l2p->artifact.num_states();
  report.transitions_before = report.transitions_after = families.l2p->artifact.num_transitions();
  std::map<std::uint32_t, std::uint8_t> candidates;
  {
    const NWA nwa = as_nwa(families.l2p->artifact);
    for (const auto& [terminal, run] : longest_runs(nwa)) {
      if (run >= kRunCountLimit) candidates.emplace(terminal, run);
    }
  }
  report.candidates = candidates.size();
  if (candidates.empty()) return report;

  const auto certificate_start = Clock::now();
  std::map<std::uint32_t, std::uint8_t> caps;
  // A direct-regular compact table has no rows to build parser effects on.
  // Without its template a terminal's parser effects are all empty, equal
  // for every power, and would certify a cut the direct-regular acceptance
  // (which reads the runs themselves) cannot afford.
  if (!(analysis.direct_regular_automaton && table.action.empty())) {
    for (const auto& [terminal, run] : candidates) {
      if (!templates.dfas.contains(terminal)) continue;
      if (auto cap = certify_cap(terminal, table, analysis, templates, settings.verify_terminal_run_certificates,
                                 parser_settings)) {
        caps.emplace(terminal, *cap);
      }
    }
  }
  report.certificate_ms = ms_since(certificate_start);
  report.caps = caps.size();
  if (caps.empty()) return report;

  const auto rewrite_start = Clock::now();
  NWA rewritten = rewrite_runs(as_nwa(families.l2p->artifact), caps);
  auto determinized = weighted_automata::determinize(rewritten);
  if (!determinized) {
    fail_internal_invariant("certified terminal-run rewrite determinization failed: " +
                            determinized.error().display());
  }
  DWA collapsed = weighted_automata::minimize(*determinized);
  report.states_after = collapsed.states.size();
  report.transitions_after = collapsed.num_transitions();
  families.l2p->artifact = TerminalAutomaton::dwa(std::move(collapsed));
  report.rewrite_ms = ms_since(rewrite_start);
  if (settings.profile_certified_terminal_runs) {
    std::fprintf(stderr,
                 "[quenlor/profile][certified_terminal_runs] candidates=%s caps=%s states=%llu->%llu "
                 "transitions=%llu->%llu certificate_ms=%.3f rewrite_ms=%.3f\n",
                 format_map(candidates).c_str(), format_map(caps).c_str(),
                 static_cast<unsigned long long>(report.states_before),
                 static_cast<unsigned long long>(report.states_after),
                 static_cast<unsigned long long>(report.transitions_before),
                 static_cast<unsigned long long>(report.transitions_after), report.certificate_ms, report.rewrite_ms);
  }
  return report;
}

}  // namespace quenlor::compiler
