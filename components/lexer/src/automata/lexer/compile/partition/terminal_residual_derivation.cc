// Residual DFAs of exceptional terminals, derived from a partition's product
// trace (terminal_residual_derivation.h).
//
// The quotient never determinizes or minimizes: it visits each component
// state once, keys it by its tuple entries at the terminal's source
// coordinates, and copies the representative's transitions. The result is
// then checked state for state against the component DFA, so a trace that
// does not describe the DFA (a product whose futures were cut short, say)
// fails the derivation instead of yielding wrong coordinates.
#include "automata/lexer/compile/partition/terminal_residual_derivation.h"

#include <algorithm>
#include <chrono>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/expr/single_group_analysis.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;
using SourceKey = absl::InlinedVector<std::uint32_t, 4>;
// Residual states copied per task: a residual of a few thousand states is
// copied where it is derived.
constexpr std::uint32_t kCopyGrainStates = 2048;

// Coordinates of the group and of its partners, ascending; none when a group
// has no coordinate.
std::optional<SourceKey> source_coordinates(std::size_t group, const ExceptionalTerminalRecord& record,
                                            std::span<const std::uint32_t> group_coordinates) {
  SourceKey out;
  auto add = [&](std::size_t g) {
    if (g >= group_coordinates.size()) return false;
    const std::uint32_t c = group_coordinates[g];
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return true;
  };
  if (!add(group)) return std::nullopt;
  for (std::uint32_t g : record.exclusions) {
    if (!add(g)) return std::nullopt;
  }
  for (std::uint32_t g : record.intersections) {
    if (!add(g)) return std::nullopt;
  }
  std::sort(out.begin(), out.end());
  return out;
}

ComplexTerminalSource dead_terminal(std::size_t group, const DFA& component) {
  DFA dfa(1);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, component.group_id_to_u8set()[group]);
  return {std::vector<std::uint32_t>(component.num_states(), NO_RESIDUAL_STATE),
          std::make_shared<const DFA>(std::move(dfa)), nullptr};
}

}  // namespace

std::shared_ptr<const TerminalExclusionCertificate> build_terminal_exclusion_certificate(
    std::size_t group, const ExceptionalTerminalRecord& record, std::span<const std::uint32_t> representatives,
    const TerminalResidualDerivationInputs& in) {
  if (record.exclusions.size() != 1 || !record.intersections.empty()) return nullptr;
  const std::uint64_t terminal = in.terminals[group];
  if (terminal >= in.source_exprs.size() || !strip_shared(in.source_exprs[terminal]).as<Expr::Exclude>()) {
    return nullptr;
  }
  const std::uint32_t partner = record.exclusions[0];
  if (group >= in.group_coordinates.size() || partner >= in.group_coordinates.size()) return nullptr;
  const std::uint32_t cl = in.group_coordinates[group];
  const std::uint32_t cr = in.group_coordinates[partner];
  if (cl == cr || cl >= in.trace_components.size() || cr >= in.trace_components.size()) return nullptr;
  std::shared_ptr<const DFA> left = in.trace_components[cl].terminal_residual_dfa_arc();
  std::shared_ptr<const DFA> right = in.trace_components[cr].terminal_residual_dfa_arc();
  if (!left || !right) return nullptr;
  // After the excluded operand's last possible acceptance the left operand
  // decides alone; a live cycle in the right operand gives no such point.
  const auto remaining = single_group_dfa_max_remaining(*right);
  if (!remaining || !in.tuple_table) return nullptr;
  const ProductTupleTable& table = *in.tuple_table;

  std::vector<TerminalExclusionResidualState> states;
  states.reserve(representatives.size());
  for (std::uint32_t s : representatives) {
    if (s >= table.rows()) return nullptr;
    const std::uint32_t l = table.at(s, cl);
    if (l == NO_RESIDUAL_STATE || l >= left->num_states() || !single_group_dfa_state_is_live(*left, l)) {
      return nullptr;
    }
    std::uint32_t r = table.at(s, cr);
    std::uint32_t m = NO_RESIDUAL_STATE;
    if (r != NO_RESIDUAL_STATE && r < right->num_states() && single_group_dfa_state_is_live(*right, r)) {
      if (r >= remaining->size() || !(*remaining)[r]) return nullptr;
      m = *(*remaining)[r];
    } else {
      r = NO_RESIDUAL_STATE;
    }
    states.push_back({l, r, m});
  }
  std::optional<TerminalExclusionCertificate> certificate =
      TerminalExclusionCertificate::make(std::move(left), std::move(states));
  if (!certificate) return nullptr;
  return std::make_shared<const TerminalExclusionCertificate>(std::move(*certificate));
}

TerminalResidualDerivation derive_terminal_residual(std::size_t group, const TerminalResidualDerivationInputs& in) {
  QUENLOR_INVARIANT(group < in.product_residuals.size() && group < in.exceptional.size() &&
                        group < in.terminals.size(),
                    "index out of range: local group beyond the partition's residual records");
  if (in.product_residuals[group]) return NotExceptionalTerminal{};
  if (!in.exceptional[group]) return TerminalResidualDerivationFailed{};
  const ExceptionalTerminalRecord& record = *in.exceptional[group];
  const auto compile_started = Clock::now();

  std::optional<SourceKey> sources = source_coordinates(group, record, in.group_coordinates);
  if (!sources) return TerminalResidualDerivationFailed{};
  QUENLOR_INVARIANT(in.component && in.component->num_states() > 0, "a lexer component has no start state");
  const DFA& d = *in.component;
  QUENLOR_INVARIANT(group < d.num_groups(), "index out of range: local group beyond the component's groups");
  const std::size_t n = d.num_states();
  if (!group_live(d.states()[0], group)) return dead_terminal(group, d);
  if (!in.tuple_table || in.tuple_table->rows() != n) return TerminalResidualDerivationFailed{};
  const ProductTupleTable& table = *in.tuple_table;
  for (std::uint32_t c : *sources) {
    if (c >= table.coordinates) return TerminalResidualDerivationFailed{};
  }

  // Component states with equal source entries are one residual state; ids
  // follow the first state of each key, in state order.
  std::vector<std::uint32_t> state_map(n, NO_RESIDUAL_STATE);
  std::vector<std::uint32_t> representatives;
  absl::flat_hash_map<SourceKey, std::uint32_t> ids;
  SourceKey key;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!group_live(d.states()[s], group)) continue;
    key.clear();
    for (std::uint32_t c : *sources) key.push_back(table.at(s, c));
    auto [it, inserted] = ids.try_emplace(key, static_cast<std::uint32_t>(representatives.size()));
    if (inserted) representatives.push_back(s);
    state_map[s] = it->second;
  }
  if (state_map[0] != 0) return TerminalResidualDerivationFailed{};

  DFA residual(static_cast<std::uint32_t>(representatives.size()));
  residual.ensure_group_capacity(1);
  residual.set_group_u8set(0, d.group_id_to_u8set()[group]);
  // Each residual state is written by one task alone.
  std::vector<DFAState>& residual_states = residual.states_mut();
  fork_safe::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(representatives.size()),
                                                      kCopyGrainStates),
                    [&](const tbb::blocked_range<std::uint32_t>& range) {
                      for (std::uint32_t r = range.begin(); r != range.end(); ++r) {
                        const DFAState& from = d.states()[representatives[r]];
                        std::vector<CharTransition> entries;
                        entries.reserve(from.transitions.size());
                        for (const CharTransition& t : from.transitions) {
                          QUENLOR_INVARIANT(t.target < n, "index out of range: component transition beyond its states");
                          if (state_map[t.target] != NO_RESIDUAL_STATE) entries.push_back({t.byte, state_map[t.target]});
                        }
                        DFAState& to = residual_states[r];
                        to.transitions = CharTransitions(std::move(entries));
                        base::BitSet finalizers(1);
                        if (from.finalizers.contains(group)) finalizers.set(0);
                        to.finalizers = std::move(finalizers);
                        to.possible_future_group_ids = base::BitSet(1);
                      }
                    });
  residual.recompute_possible_futures();
  const double source_compile_ms = ms_since(compile_started);

  // The quotient must say of every component state what the component says.
  if (residual.has_epsilon_transitions()) return TerminalResidualDerivationFailed{};
  if (single_group_dfa_state_is_live(residual, state_map[0]) != group_live(d.states()[0], group)) {
    return TerminalResidualDerivationFailed{};
  }
  const auto mapping_started = Clock::now();
  for (std::uint32_t s = 0; s < n; ++s) {
    const bool live = group_live(d.states()[s], group);
    if (state_map[s] == NO_RESIDUAL_STATE ? live : live != single_group_dfa_state_is_live(residual, state_map[s])) {
      return TerminalResidualDerivationFailed{};
    }
  }
  std::shared_ptr<const TerminalExclusionCertificate> certificate =
      build_terminal_exclusion_certificate(group, record, representatives, in);

  if (in.profile) {
    diag::line(
        "[quenlor/profile][product_trace_exceptional_terminal] local_group=%zu exclusions=%zu intersections=%zu "
        "source_states=%zu source_transitions=%zu source_compile_ms=%.3f mapping_ms=%.3f",
        group, record.exclusions.size(), record.intersections.size(), residual.num_states(),
        residual.transition_count(), source_compile_ms, ms_since(mapping_started));
  }
  return ComplexTerminalSource{std::move(state_map), std::make_shared<const DFA>(std::move(residual)),
                               std::move(certificate)};
}

}  // namespace quenlor::lexer
