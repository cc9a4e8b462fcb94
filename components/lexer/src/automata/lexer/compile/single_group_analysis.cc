// Single-group futures, longest remaining continuations and liveness.
//
// Futures run backwards from the accepting states over reverse edges kept as
// linked lists (one record per distinct (source, target) edge), so no
// per-state vectors are allocated. The longest continuation is a depth-first
// search over live states with an explicit stack: a live cycle makes the
// length unbounded and the answer absent.
#include "quenlor/lexer/single_group_analysis.h"

#include <deque>
#include <memory>

#include "automata/lexer/compile/dfa_helpers.h"
#include "automata/lexer/sentinels.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

}  // namespace

std::vector<bool> compute_single_group_futures_from_class_graph_csr(std::span<const bool> accepting,
                                                                    std::span<const std::uint32_t> offsets,
                                                                    std::span<const std::uint32_t> targets,
                                                                    std::uint64_t /*yield_interval*/) {
  const std::size_t n = accepting.size();
  QUENLOR_INVARIANT(offsets.size() == n + 1, "index out of bounds: class graph offsets do not match the states");
  std::vector<std::uint32_t> head(n, kNone);
  std::vector<std::uint32_t> last_source(n, kNone);
  std::vector<std::uint32_t> record_source;
  std::vector<std::uint32_t> record_next;
  for (std::size_t s = 0; s < n; ++s) {
    QUENLOR_INVARIANT(offsets[s] <= offsets[s + 1] && offsets[s + 1] <= targets.size(),
                      "index out of bounds: class graph row outside the targets");
    for (std::uint32_t p = offsets[s]; p < offsets[s + 1]; ++p) {
      const std::uint32_t t = targets[p];
      QUENLOR_INVARIANT(t < n, "index out of bounds: class graph target is not a state");
      if (last_source[t] == s) continue;
      last_source[t] = static_cast<std::uint32_t>(s);
      record_source.push_back(static_cast<std::uint32_t>(s));
      record_next.push_back(head[t]);
      head[t] = static_cast<std::uint32_t>(record_source.size() - 1);
    }
  }
  std::vector<bool> future(n, false);
  std::vector<bool> visited(n, false);
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < n; ++s) {
    if (accepting[s]) {
      visited[s] = true;
      queue.push_back(static_cast<std::uint32_t>(s));
    }
  }
  while (!queue.empty()) {
    const std::uint32_t t = queue.front();
    queue.pop_front();
    for (std::uint32_t r = head[t]; r != kNone; r = record_next[r]) {
      const std::uint32_t s = record_source[r];
      future[s] = true;
      if (!visited[s]) {
        visited[s] = true;
        queue.push_back(s);
      }
    }
  }
  return future;
}

void set_single_group_futures_from_class_graph_csr(DFA& dfa, std::uint32_t first,
                                                   std::span<const std::uint32_t> offsets,
                                                   std::span<const std::uint32_t> targets,
                                                   std::uint64_t yield_interval) {
  QUENLOR_INVARIANT(!offsets.empty() && first <= dfa.num_states() && offsets.size() - 1 <= dfa.num_states() - first,
                    "index out of bounds: class graph rows outside the DFA");
  const std::size_t rows = offsets.size() - 1;
  // Targets are DFA state ids; flags are kept for every state up to the
  // last row so that a target below `first` still counts when it accepts.
  const std::size_t n = first + rows;
  std::vector<bool> accepting_vector(n);
  for (std::size_t s = 0; s < n; ++s) accepting_vector[s] = bit0(dfa.states()[s].finalizers);
  std::vector<std::uint32_t> full_offsets(n + 1, 0);
  for (std::size_t r = 0; r <= rows; ++r) full_offsets[first + r] = offsets[r] - offsets[0];
  const std::span<const std::uint32_t> row_targets = targets.subspan(offsets[0]);
  std::unique_ptr<bool[]> accepting(new bool[n]);
  for (std::size_t s = 0; s < n; ++s) accepting[s] = accepting_vector[s];
  const std::vector<bool> future = compute_single_group_futures_from_class_graph_csr(
      std::span<const bool>(accepting.get(), n), full_offsets, row_targets, yield_interval);
  for (std::size_t r = 0; r < rows; ++r) {
    BitSet set(1);
    if (future[first + r]) set.set(0);
    dfa.set_possible_future_group_ids(static_cast<std::uint32_t>(first + r), std::move(set));
  }
}

bool single_group_dfa_state_is_live(const DFA& dfa, std::uint32_t state) {
  QUENLOR_INVARIANT(state < dfa.num_states(), "index out of bounds: state is not in the DFA");
  const DFAState& s = dfa.states()[state];
  return bit0(s.finalizers) || bit0(s.possible_future_group_ids);
}

std::optional<std::vector<std::optional<std::uint32_t>>> single_group_dfa_max_remaining(const DFA& dfa) {
  const std::size_t n = dfa.num_states();
  enum Mark : std::uint8_t { kUnvisited, kOnPath, kDone };
  std::vector<Mark> mark(n, kUnvisited);
  std::vector<std::optional<std::uint32_t>> value(n);
  std::vector<bool> live(n);
  for (std::size_t s = 0; s < n; ++s) live[s] = single_group_dfa_state_is_live(dfa, static_cast<std::uint32_t>(s));
  struct Frame {
    std::uint32_t state;
    std::size_t next;  // next transition index
  };
  std::vector<Frame> stack;
  for (std::size_t root = 0; root < n; ++root) {
    if (!live[root] || mark[root] != kUnvisited) continue;
    stack.push_back({static_cast<std::uint32_t>(root), 0});
    mark[root] = kOnPath;
    if (bit0(dfa.states()[root].finalizers)) value[root] = 0;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const std::span<const CharTransition> row = dfa.transitions(frame.state);
      if (frame.next < row.size()) {
        const std::uint32_t t = row[frame.next++].target;
        QUENLOR_INVARIANT(t < n, "index out of bounds: transition target is not a state");
        if (!live[t]) continue;
        if (mark[t] == kOnPath) return std::nullopt;
        if (mark[t] == kUnvisited) {
          mark[t] = kOnPath;
          if (bit0(dfa.states()[t].finalizers)) value[t] = 0;
          --frame.next;  // revisit this edge once the target is done
          stack.push_back({t, 0});
          continue;
        }
        if (!value[t] || *value[t] == kNone) return std::nullopt;
        const std::uint32_t v = *value[t] + 1;
        if (!value[frame.state] || *value[frame.state] < v) value[frame.state] = v;
        continue;
      }
      if (!value[frame.state]) return std::nullopt;
      mark[frame.state] = kDone;
      stack.pop_back();
    }
  }
  return value;
}

}  // namespace quenlor::lexer
