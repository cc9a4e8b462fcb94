// Direct coordinates: residual runtimes answer for oracle coordinates the
// caller steps itself, and number them densely for the mask kernels; the
// tokenizer routes them by runtime index and steps terminal residual
// coordinates without materialized states.
#include "quenlor/lexer/virtual/residual_direct_coordinates.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "automata/lexer/sentinels.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/virtual/residual_runtime.h"

namespace quenlor::lexer {
namespace {

using Env = BoundedCodeEnvelopeState;
// K for a byte horizon over the oracle's shortest body word; none for h = 0
// or a body without words.
std::optional<std::uint64_t> crossed_for(const BoundedCodeIntersectionOracle& o, std::uint64_t horizon) {
  if (horizon == 0) return std::nullopt;
  std::optional<std::size_t> width = o.body->min_match_byte_len();
  if (!width) return std::nullopt;
  return crossed_boundaries_for_horizon(horizon, *width);
}

// The stencil that keeps a (pattern, body) pair's whole future: the most
// words from it to a suffix-accepting boundary, plus 2; cached in the oracle.
std::optional<std::uint64_t> mask_result_headroom(BoundedCodeIntersectionOracle& o, std::uint32_t p,
                                                  std::uint32_t b) {
  const auto key = std::make_pair(p, b);
  if (auto it = o.mask_result_future_headroom.find(key); it != o.mask_result_future_headroom.end()) {
    return it->second;
  }
  const std::size_t n = o.pattern_state_count();
  if (p >= n || b >= o.body->num_states() || o.pattern->has_epsilon_transitions() ||
      o.body->has_epsilon_transitions()) {
    return std::nullopt;
  }
  std::vector<bool> visited(n);
  std::vector<std::vector<std::uint32_t>> preds(n);
  std::vector<std::uint32_t> stack;
  visited[p] = true;
  stack.push_back(p);
  // Rows are bound before iterating: iter borrows the set's words.
  const base::BitSet first = o.completion_row(b, p);
  for (std::uint64_t q : first.iter()) {
    if (!visited[q]) {
      visited[q] = true;
      stack.push_back(static_cast<std::uint32_t>(q));
    }
  }
  while (!stack.empty()) {
    const std::uint32_t q = stack.back();
    stack.pop_back();
    const base::BitSet row = o.completion_row(0, q);
    for (std::uint64_t t : row.iter()) {
      preds[t].push_back(q);
      if (!visited[t]) {
        visited[t] = true;
        stack.push_back(static_cast<std::uint32_t>(t));
      }
    }
  }
  constexpr std::uint64_t kUnset = kU64Max;
  std::vector<std::uint64_t> distance(n, kUnset);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (visited[s] && o.suffix_accepting.contains(s)) {
      distance[s] = 0;
      queue.push_back(s);
    }
  }
  std::uint64_t deepest = 0;
  while (!queue.empty()) {
    const std::uint32_t t = queue.front();
    queue.pop_front();
    for (std::uint32_t q : preds[t]) {
      if (distance[q] != kUnset) continue;
      distance[q] = distance[t] + 1;
      deepest = std::max(deepest, distance[q]);
      queue.push_back(q);
    }
  }
  const std::uint64_t headroom = deepest + 2;
  o.mask_result_future_headroom.emplace(key, headroom);
  return headroom;
}

using DenseKey = std::pair<std::uint32_t, std::uint32_t>;

const VirtualResidualRuntime* routed(const Tokenizer& tokenizer, const VirtualResidualDirectCoordinate& d) {
  const auto& runtimes = tokenizer.virtual_residuals();
  return d.runtime_index < runtimes.size() ? runtimes[d.runtime_index].get() : nullptr;
}

// A terminal's (DFA, group), when both lists cover it.
std::optional<std::pair<const DFA*, std::uint32_t>> terminal_dfa(const TerminalResidualCoordinates& table,
                                                                 std::uint32_t terminal) {
  if (terminal >= table.terminal_dfas->size() || terminal >= table.terminal_groups->size()) return std::nullopt;
  return std::make_pair((*table.terminal_dfas)[terminal].get(), (*table.terminal_groups)[terminal]);
}

const DFAState& dfa_state(const DFA& dfa, std::uint32_t q) {
  QUENLOR_INVARIANT(q < dfa.num_states(), "terminal residual coordinate beyond its terminal DFA");
  return dfa.states()[q];
}

bool live_for(const DFAState& state, std::uint32_t group) {
  const auto has = [&](const base::BitSet& set) { return group < set.len() && set.contains(group); };
  return has(state.finalizers) || has(state.possible_future_group_ids);
}

// The terminal-DFA state the row of `state` lists for `terminal`.
std::optional<std::uint32_t> row_entry(const TerminalResidualCoordinates& table, std::uint32_t state,
                                       std::uint32_t terminal) {
  if (state >= table.row_count()) return std::nullopt;
  const auto row = table.row(state);
  const auto it = std::lower_bound(row.begin(), row.end(), terminal,
                                   [](const auto& entry, std::uint32_t t) { return entry.first < t; });
  if (it == row.end() || it->first != terminal) return std::nullopt;
  return it->second;
}

std::uint8_t terminal_coordinate_flag(const Tokenizer& tokenizer, const TerminalResidualDirectCoordinate& c,
                                      bool future) {
  const auto& table = tokenizer.terminal_residual_coordinates();
  if (table == nullptr) return 2;
  const auto dfa = terminal_dfa(*table, c.terminal);
  if (!dfa) return 2;
  const DFAState& state = dfa_state(*dfa->first, c.dfa_state);
  const base::BitSet& set = future ? state.possible_future_group_ids : state.finalizers;
  return dfa->second < set.len() && set.contains(dfa->second) ? 1 : 0;
}

}  // namespace

std::optional<VirtualResidualDirectCoordinate> VirtualResidualRuntime::direct_coordinate_for_state(
    std::uint32_t state) const {
  if (!coordinate_runtime_ || !stepper_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = store_.coordinate_by_state.find(state);
  if (it == store_.coordinate_by_state.end()) return std::nullopt;
  return VirtualResidualDirectCoordinate{it->second, runtime_index_};
}

std::optional<std::uint32_t> VirtualResidualRuntime::state_for_direct_coordinate(
    const VirtualResidualDirectCoordinate& d) const {
  if (d.runtime_index != runtime_index_ || !coordinate_runtime_) return std::nullopt;
  std::lock_guard lock(mutex_);
  return intern_coordinate_locked(d.coordinate);
}

std::uint8_t VirtualResidualRuntime::direct_coordinate_has_future(const VirtualResidualDirectCoordinate& d) const {
  if (d.runtime_index != runtime_index_) return 2;
  std::lock_guard lock(mutex_);
  if (!store_.oracle) return 2;
  return oracle_verdict_locked(d.coordinate);
}

std::optional<DenseKey> VirtualResidualRuntime::direct_coordinate_finite_mask_dense_key(
    const VirtualResidualDirectCoordinate& d, std::uint64_t horizon) const {
  if (horizon == 0 || d.runtime_index != runtime_index_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!store_.oracle) return std::nullopt;
  const BoundedCodeIntersectionOracle& o = *store_.oracle;
  const std::optional<std::uint64_t> k = crossed_for(o, horizon);
  const std::uint64_t p = o.pattern_state_count();
  if (!k || *k > kU64Max - p - 1) return std::nullopt;
  std::optional<std::uint32_t> key = direct_coordinate_dense_key_with_stencil(d.coordinate, o, *k + p + 1);
  if (!key) return std::nullopt;
  return DenseKey{runtime_index_, *key};
}

std::optional<DenseKey> VirtualResidualRuntime::direct_coordinate_mask_result_dense_key(
    const VirtualResidualDirectCoordinate& d, std::uint64_t horizon) const {
  if (horizon == 0 || d.runtime_index != runtime_index_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!store_.oracle) return std::nullopt;
  BoundedCodeIntersectionOracle& o = *store_.oracle;
  const std::optional<std::uint64_t> k = crossed_for(o, horizon);
  const std::uint64_t p = o.pattern_state_count();
  if (!k || *k > kU64Max - p - 1) return std::nullopt;
  const std::uint64_t wide = *k + p + 1;
  std::uint64_t g = wide;
  if (const auto* body = std::get_if<Env::Body>(&d.coordinate.envelope.v)) {
    const std::optional<std::uint64_t> headroom = mask_result_headroom(o, d.coordinate.pattern_state, body->body_state);
    if (!headroom || *headroom >= kU64Max - *k) return std::nullopt;
    g = *k + *headroom;
    // Too narrow a window to reach min: the wide one.
    if (g + 1 < o.min) g = wide;
  }
  std::optional<std::uint32_t> key = direct_coordinate_dense_key_with_stencil(d.coordinate, o, g);
  if (!key) return std::nullopt;
  return DenseKey{runtime_index_, *key};
}

const VirtualResidualRuntime* virtual_residual_owner(const Tokenizer& tokenizer, std::uint32_t state) {
  const auto& runtimes = tokenizer.virtual_residuals();
  if (runtimes.empty()) return nullptr;
  // All residual runtimes share one owner table.
  const std::optional<std::uint32_t> owner = runtimes.front()->owner_index(state);
  return owner && *owner < runtimes.size() ? runtimes[*owner].get() : nullptr;
}

std::optional<VirtualResidualDirectCoordinate> virtual_residual_direct_coordinate(const Tokenizer& tokenizer,
                                                                                  std::uint32_t state) {
  const VirtualResidualRuntime* runtime = virtual_residual_owner(tokenizer, state);
  return runtime ? runtime->direct_coordinate_for_state(state) : std::nullopt;
}

std::optional<std::uint32_t> virtual_residual_state_for_direct_coordinate(const Tokenizer& tokenizer,
                                                                         const VirtualResidualDirectCoordinate& d) {
  const VirtualResidualRuntime* runtime = routed(tokenizer, d);
  return runtime ? runtime->state_for_direct_coordinate(d) : std::nullopt;
}

std::uint8_t virtual_residual_direct_coordinate_has_future(const Tokenizer& tokenizer,
                                                           const VirtualResidualDirectCoordinate& d) {
  const VirtualResidualRuntime* runtime = routed(tokenizer, d);
  return runtime ? runtime->direct_coordinate_has_future(d) : 2;
}

std::optional<DenseKey> virtual_residual_direct_coordinate_finite_mask_dense_key(
    const Tokenizer& tokenizer, const VirtualResidualDirectCoordinate& d, std::uint64_t horizon) {
  const VirtualResidualRuntime* runtime = routed(tokenizer, d);
  return runtime ? runtime->direct_coordinate_finite_mask_dense_key(d, horizon) : std::nullopt;
}

std::optional<DenseKey> virtual_residual_direct_coordinate_mask_result_dense_key(
    const Tokenizer& tokenizer, const VirtualResidualDirectCoordinate& d, std::uint64_t horizon) {
  const VirtualResidualRuntime* runtime = routed(tokenizer, d);
  return runtime ? runtime->direct_coordinate_mask_result_dense_key(d, horizon) : std::nullopt;
}

std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate(const Tokenizer& tokenizer,
                                                                                    std::uint32_t state,
                                                                                    std::uint32_t terminal) {
  const auto& table = tokenizer.terminal_residual_coordinates();
  if (table == nullptr || state >= tokenizer.num_states() || tokenizer.state_has_epsilon_transitions(state)) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> q = row_entry(*table, state, terminal);
  if (!q) return std::nullopt;
  const auto dfa = terminal_dfa(*table, terminal);
  if (!dfa || !live_for(dfa_state(*dfa->first, *q), dfa->second)) return std::nullopt;
  return TerminalResidualDirectCoordinate{state, terminal, *q};
}

std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate_step(
    const Tokenizer& tokenizer, const TerminalResidualDirectCoordinate& c, std::uint8_t byte) {
  const auto& table = tokenizer.terminal_residual_coordinates();
  if (table == nullptr) return std::nullopt;
  const auto dfa = terminal_dfa(*table, c.terminal);
  if (!dfa || c.dfa_state >= dfa->first->num_states()) return std::nullopt;
  const std::optional<std::uint32_t> q = dfa->first->step(c.dfa_state, byte);
  if (!q || !live_for(dfa_state(*dfa->first, *q), dfa->second)) return std::nullopt;
  const std::optional<std::uint32_t> s = tokenizer.step(c.state, byte);
  if (!s || *s >= tokenizer.num_states() || tokenizer.state_has_epsilon_transitions(*s)) return std::nullopt;
  // The tokenizer and the terminal's own DFA must agree.
  if (row_entry(*table, *s, c.terminal) != q) return std::nullopt;
  return TerminalResidualDirectCoordinate{*s, c.terminal, *q};
}

std::uint8_t terminal_residual_direct_coordinate_accepting(const Tokenizer& tokenizer,
                                                           const TerminalResidualDirectCoordinate& c) {
  return terminal_coordinate_flag(tokenizer, c, false);
}

std::uint8_t terminal_residual_direct_coordinate_has_future(const Tokenizer& tokenizer,
                                                            const TerminalResidualDirectCoordinate& c) {
  return terminal_coordinate_flag(tokenizer, c, true);
}

}  // namespace quenlor::lexer
