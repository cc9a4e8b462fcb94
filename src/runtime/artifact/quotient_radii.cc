// Product searches of a slice automaton against a terminal-projected
// quotient: transparency of one state, the radius of one state (a 0/1
// forward search) and the radii of every state (death costs spread
// backwards, as for terminal DFAs); and the one-state radius against the
// full tokenizer.
#include "runtime/artifact/quotient_radii.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <queue>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "quenlor/base/topological_peel.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "runtime/artifact/slices/slice_radii.h"

namespace quenlor::runtime::artifact {
namespace {

using lexer::NO_QUOTIENT_STATE;
using lexer::TerminalProjectedQuotient;
using lexer::VocabPartitionDfa;

struct ClassPair {
  std::uint8_t byte;  // lowest byte of the pair
  std::uint32_t slice_class;
  std::uint32_t quotient_class;
};

std::vector<ClassPair> class_pairs(const TerminalProjectedQuotient& quotient, const VocabPartitionDfa& slice) {
  std::vector<ClassPair> pairs;
  std::vector<std::uint8_t> seen(std::size_t{256} * 256, 0);
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t sc = slice.byte_to_class[b];
    const std::uint32_t qc = quotient.byte_to_class[b];
    std::uint8_t& mark = seen[std::size_t{sc} * 256 + qc];
    if (mark) continue;
    mark = 1;
    pairs.push_back({static_cast<std::uint8_t>(b), sc, qc});
  }
  return pairs;
}

bool quotient_live(const TerminalProjectedQuotient& quotient, std::uint32_t q) {
  QUENLOR_INVARIANT(q < quotient.dfa.num_states(), "quotient state outside the quotient's DFA");
  const lexer::DFAState& st = quotient.dfa.states()[q];
  return st.finalizers.contains(0) || st.possible_future_group_ids.contains(0);
}

// The quotient target of q on a class, or NO_QUOTIENT_STATE when the table
// has none (including an index past the table).
std::uint32_t quotient_target(const TerminalProjectedQuotient& quotient, std::uint32_t q, std::uint32_t cls) {
  const std::uint64_t index = std::uint64_t{q} * quotient.class_count() + cls;
  if (index >= quotient.class_targets.size()) return NO_QUOTIENT_STATE;
  return quotient.class_targets[index];
}

std::uint32_t slice_target(const VocabPartitionDfa& slice, std::uint32_t s, std::uint32_t cls) {
  const std::uint64_t index = std::uint64_t{s} * slice.class_count + cls;
  QUENLOR_INVARIANT(index < slice.transitions.size(), "slice transition outside the slice automaton's table");
  return slice.transitions[index];
}

bool slice_live(const VocabPartitionDfa& slice, std::uint32_t s) {
  return s < slice.can_reach_accepting.size() && s < slice.accepting.size() && slice.can_reach_accepting[s];
}

std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

std::uint64_t pair_key(std::uint32_t s, std::uint32_t q) { return (std::uint64_t{s} << 32) | q; }

// The 0/1 forward search of the radii over (slice state, terminal-side
// state) pairs: each pair keeps its least step count, and a weight-0 move
// is taken before the weight-1 moves already queued.
struct RadiusEntry {
  std::uint32_t s, t, g;
};
class RadiusQueue {
 public:
  explicit RadiusQueue(std::uint32_t start) : queue_{{0, start, 0}}, best_{{pair_key(0, start), 0}} {}
  bool empty() const { return queue_.empty(); }
  RadiusEntry pop() {
    const RadiusEntry e = queue_.front();
    queue_.pop_front();
    return e;
  }
  // An entry a cheaper one for its pair has overtaken.
  bool stale(const RadiusEntry& e) const { return best_.at(pair_key(e.s, e.t)) != e.g; }
  // Queues the pair when g improves on its count; `step` is the move's weight.
  void offer(std::uint32_t s, std::uint32_t t, std::uint32_t g, bool step) {
    auto [it, inserted] = best_.try_emplace(pair_key(s, t), g);
    if (!inserted) {
      if (g >= it->second) return;
      it->second = g;
    }
    if (step) {
      queue_.push_back({s, t, g});
    } else {
      queue_.push_front({s, t, g});
    }
  }

 private:
  std::deque<RadiusEntry> queue_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> best_;
};

// A state the raw search can step byte by byte: physical, owned by no
// virtual runtime and without epsilon moves.
bool raw_plain_state(const lexer::Tokenizer& tokenizer, std::uint32_t state) {
  if (state >= tokenizer.num_states() || tokenizer.state_is_virtual_runtime(state)) return false;
  // Repeat-intersection roots are physical states their runtime answers for.
  const auto& intersections = tokenizer.virtual_repeat_intersections();
  if (!intersections.empty()) {
    const std::optional<std::uint32_t> owner = intersections.front()->owner_index(state);
    if (owner && *owner < intersections.size()) return false;
  }
  return !tokenizer.state_has_epsilon_transitions(state);
}

}  // namespace

std::uint8_t terminal_partition_product_is_transparent(const TerminalProjectedQuotient& quotient,
                                                       const VocabPartitionDfa& slice, std::uint32_t state) {
  const std::optional<std::uint32_t> start = quotient.projected_state(state);
  if (!start) return kContainedUnknown;
  if (!quotient_live(quotient, *start)) return kContainedNo;
  if (slice.can_reach_accepting.empty() || !slice.can_reach_accepting[0]) return kContainedYes;
  const std::vector<ClassPair> pairs = class_pairs(quotient, slice);
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, *start}};
  absl::flat_hash_set<std::uint64_t> visited;
  std::uint64_t steps = 0;
  while (!queue.empty()) {
    const auto [s, q] = queue.front();
    queue.pop_front();
    if (!visited.insert(pair_key(s, q)).second) continue;
    for (const ClassPair& p : pairs) {
      if (++steps > kProductTransparencyMaxSteps) return kContainedUnknown;
      const std::uint32_t s2 = slice_target(slice, s, p.slice_class);
      if (s2 >= slice.can_reach_accepting.size() || !slice.can_reach_accepting[s2]) continue;
      const std::uint32_t q2 = quotient_target(quotient, q, p.quotient_class);
      if (q2 == NO_QUOTIENT_STATE || !quotient_live(quotient, q2)) return kContainedNo;
      if (!visited.contains(pair_key(s2, q2))) queue.emplace_back(s2, q2);
    }
  }
  return kContainedYes;
}

std::vector<std::uint8_t> quotient_live_lengths_bounded(const TerminalProjectedQuotient& quotient) {
  const std::uint32_t n = static_cast<std::uint32_t>(quotient.dfa.num_states());
  const std::size_t classes = quotient.class_count();
  std::vector<std::uint8_t> live(n);
  for (std::uint32_t q = 0; q < n; ++q) live[q] = quotient_live(quotient, q) ? 1 : 0;
  // The live moves reversed (one per class), as one array: state t's
  // sources at preds[starts[t]] .. preds[starts[t + 1]].
  std::vector<std::size_t> starts(std::size_t{n} + 1, 0);
  const auto each_live_move = [&](std::uint32_t q, auto visit) {
    if (!live[q]) return;
    for (std::size_t c = 0; c < classes; ++c) {
      const std::uint32_t t = quotient_target(quotient, q, static_cast<std::uint32_t>(c));
      if (t != NO_QUOTIENT_STATE && live[t]) visit(t);
    }
  };
  for (std::uint32_t q = 0; q < n; ++q) each_live_move(q, [&](std::uint32_t t) { ++starts[std::size_t{t} + 1]; });
  for (std::uint32_t q = 0; q < n; ++q) starts[std::size_t{q} + 1] += starts[q];
  std::vector<std::uint32_t> preds(starts[n]);
  std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
  for (std::uint32_t q = 0; q < n; ++q) each_live_move(q, [&](std::uint32_t t) { preds[fill[t]++] = q; });
  // Peeled from the leaves, the reversed graph's sources: a live state is
  // bounded once each of its live moves leads to a bounded state, and what
  // can reach a cycle is never peeled. Dead states have no moves.
  std::vector<std::uint8_t> bounded(n, 0);
  const auto each_pred = [&](std::size_t t, auto visit) {
    for (std::size_t k = starts[t]; k < starts[t + 1]; ++k) visit(preds[k]);
  };
  for (const std::uint32_t q : base::topological_order(n, each_pred)) bounded[q] = 1;
  return bounded;
}

std::optional<std::uint32_t> quotient_slice_repeat_radius(const TerminalProjectedQuotient& quotient,
                                                          const VocabPartitionDfa& slice, std::uint32_t state,
                                                          std::uint32_t cap, std::uint64_t budget) {
  if (cap == 0 || slice.num_states() == 0 || slice.accepting[0]) return std::nullopt;
  const std::optional<std::uint32_t> start = quotient.projected_state(state);
  if (!start) return std::nullopt;
  if (!quotient_live(quotient, *start)) return 0;
  const std::vector<ClassPair> pairs = class_pairs(quotient, slice);
  const std::vector<std::uint32_t> mi = slice_completion_distances(slice);
  RadiusQueue queue(*start);
  std::uint32_t x = add_u32(cap, 1);
  std::uint64_t work = 0;
  while (!queue.empty()) {
    const RadiusEntry e = queue.pop();
    if (queue.stale(e) || e.g >= x || e.g > cap) continue;
    for (const ClassPair& p : pairs) {
      const std::uint32_t s2 = slice_target(slice, e.s, p.slice_class);
      if (!slice_live(slice, s2)) continue;
      const std::uint32_t g2 = add_u32(e.g, slice.accepting[s2] ? 1 : 0);
      if (mi[s2] == kNoDistance) continue;
      const std::uint32_t total = add_u32(g2, mi[s2]);
      if (total > cap) continue;
      if (work != std::numeric_limits<std::uint64_t>::max()) ++work;
      if (work > budget) return std::nullopt;
      const std::uint32_t q2 = quotient_target(quotient, e.t, p.quotient_class);
      if (q2 == NO_QUOTIENT_STATE || !quotient_live(quotient, q2)) {
        x = std::min(x, total);
        continue;
      }
      if (g2 < x) queue.offer(s2, q2, g2, slice.accepting[s2]);
    }
  }
  return std::min(cap, x == 0 ? 0 : x - 1);
}

std::vector<std::uint32_t> terminal_partition_all_repeat_radii(const TerminalProjectedQuotient& quotient,
                                                               const VocabPartitionDfa& slice, std::uint32_t cap) {
  const std::uint32_t n = static_cast<std::uint32_t>(quotient.dfa.num_states());
  const std::uint32_t m = slice.num_states();
  if (cap == 0 || m == 0 || n == 0) return {};
  const std::vector<ClassPair> pairs = class_pairs(quotient, slice);
  const std::vector<std::uint32_t> mi = slice_completion_distances(slice);
  std::vector<std::uint8_t> live(n);
  for (std::uint32_t q = 0; q < n; ++q) live[q] = quotient_live(quotient, q) ? 1 : 0;
  struct Move {
    std::uint32_t quotient_class, target, weight;
  };
  std::vector<std::vector<Move>> moves(m);
  for (std::uint32_t s = 0; s < m; ++s) {
    if (!slice.can_reach_accepting[s]) continue;
    for (const ClassPair& p : pairs) {
      const std::uint32_t t = slice_target(slice, s, p.slice_class);
      if (slice_live(slice, t)) moves[s].push_back({p.quotient_class, t, slice.accepting[t] ? 1u : 0u});
    }
  }
  ProductDeathCosts death(n, m);
  death.for_each_live_pair(slice, live, [&](std::uint32_t q, std::uint32_t s, std::size_t from) {
    for (const Move& move : moves[s]) {
      const std::uint32_t t = quotient_target(quotient, q, move.quotient_class);
      if (t == NO_QUOTIENT_STATE || !quotient_live(quotient, t)) {
        if (mi[move.target] != kNoDistance) death.seed(from, std::uint64_t{move.weight} + mi[move.target]);
        continue;
      }
      death.edge(from, death.pair(t, move.target), move.weight);
    }
  });
  death.solve();
  std::vector<std::uint32_t> radii(n, 0);
  for (std::uint32_t q = 0; q < n; ++q) {
    if (live[q]) radii[q] = ProductDeathCosts::radius(death.at(q, 0), cap);
  }
  return radii;
}

std::vector<std::uint8_t> terminal_partition_all_transparent_states(const TerminalProjectedQuotient& quotient,
                                                                    const VocabPartitionDfa& slice) {
  const std::uint32_t n = static_cast<std::uint32_t>(quotient.dfa.num_states());
  const std::uint32_t m = slice.num_states();
  if (n == 0) return {};
  std::vector<std::uint8_t> live(n);
  for (std::uint32_t q = 0; q < n; ++q) live[q] = quotient_live(quotient, q) ? 1 : 0;
  // An empty slice language has no string to kill the terminal with, as in
  // the single-state test.
  if (m == 0 || !slice_live(slice, 0)) return live;
  const std::vector<ClassPair> pairs = class_pairs(quotient, slice);
  const auto node = [n](std::uint32_t q, std::uint32_t s) { return std::size_t{s} * n + q; };
  const std::size_t nodes = std::size_t{n} * m;
  // Two passes over the same moves: count each node's predecessors, then
  // lay them out; a node that can die is marked instead and keeps the
  // predecessors it got before its death was seen.
  std::vector<std::uint8_t> dead(nodes, 0);
  std::vector<std::size_t> starts(nodes + 1, 0);
  std::vector<std::size_t> preds;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::size_t> fill;
    if (pass == 1) {
      for (std::size_t i = 0; i < nodes; ++i) starts[i + 1] += starts[i];
      preds.resize(starts[nodes]);
      fill.assign(starts.begin(), starts.end() - 1);
    }
    for (std::uint32_t s = 0; s < m; ++s) {
      if (!slice_live(slice, s)) continue;
      for (std::uint32_t q = 0; q < n; ++q) {
        if (!live[q]) {
          dead[node(q, s)] = 1;
          continue;
        }
        for (const ClassPair& p : pairs) {
          const std::uint32_t s2 = slice_target(slice, s, p.slice_class);
          if (!slice_live(slice, s2)) continue;
          const std::uint32_t q2 = quotient_target(quotient, q, p.quotient_class);
          if (q2 == NO_QUOTIENT_STATE || !quotient_live(quotient, q2)) {
            dead[node(q, s)] = 1;
            break;
          }
          if (pass == 0) {
            ++starts[node(q2, s2) + 1];
          } else {
            preds[fill[node(q2, s2)]++] = node(q, s);
          }
        }
      }
    }
  }
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < nodes; ++i) {
    if (dead[i]) queue.push_back(i);
  }
  while (!queue.empty()) {
    const std::size_t x = queue.back();
    queue.pop_back();
    for (std::size_t k = starts[x]; k < starts[x + 1]; ++k) {
      if (!dead[preds[k]]) {
        dead[preds[k]] = 1;
        queue.push_back(preds[k]);
      }
    }
  }
  std::vector<std::uint8_t> transparent(n, 0);
  for (std::uint32_t q = 0; q < n; ++q) transparent[q] = dead[node(q, 0)] ? 0 : 1;
  return transparent;
}

std::optional<RawRadiusSearch> raw_slice_repeat_radius(const lexer::Tokenizer& tokenizer, std::uint32_t terminal,
                                                       std::uint32_t state, const VocabPartitionDfa& slice,
                                                       std::uint32_t cap, std::uint64_t budget, bool batch_rows,
                                                       bool check_rows) {
  if (cap == 0 || !raw_plain_state(tokenizer, state) || slice.num_states() == 0 || slice.accepting[0]) {
    return std::nullopt;
  }
  const std::uint32_t n = tokenizer.num_states();
  const std::vector<std::uint32_t> mi = slice_completion_distances(slice);
  RadiusQueue queue(state);
  std::uint32_t x = add_u32(cap, 1);
  RawRadiusSearch out;
  std::array<std::uint32_t, 256> row;
  while (!queue.empty()) {
    const RadiusEntry e = queue.pop();
    if (queue.stale(e) || e.g >= x || e.g > cap) continue;
    if (!raw_plain_state(tokenizer, e.t)) return out;
    ++out.expanded;
    if (batch_rows) {
      row.fill(lexer::NO_TRANSITION);
      lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(e.t);
      while (const std::optional<lexer::CharTransition> t = it.next()) row[t->byte] = t->target;
      if (check_rows) {
        for (int b = 0; b < 256; ++b) {
          const std::uint32_t single = tokenizer.step(e.t, static_cast<std::uint8_t>(b)).value_or(lexer::NO_TRANSITION);
          QUENLOR_INVARIANT(single == row[b], "raw radius: state " + std::to_string(e.t) + " byte " +
                                                  std::to_string(b) + ": transition row gives " +
                                                  std::to_string(row[b]) + ", single step gives " +
                                                  std::to_string(single));
        }
      }
    }
    // With a row, a byte that repeats the previous byte's (slice target,
    // lexer target) would repeat its outcome.
    std::uint32_t previous_s = NO_QUOTIENT_STATE;
    std::uint32_t previous_d = NO_QUOTIENT_STATE;
    bool has_previous = false;
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      const std::uint32_t s2 = slice_target(slice, e.s, slice.byte_to_class[byte]);
      std::uint32_t d2 = lexer::NO_TRANSITION;
      if (batch_rows) {
        d2 = row[b];
        const bool same = has_previous && s2 == previous_s && d2 == previous_d;
        has_previous = true;
        previous_s = s2;
        previous_d = d2;
        if (same) continue;
      }
      if (!slice_live(slice, s2) || mi[s2] == kNoDistance) continue;
      const std::uint32_t g2 = add_u32(e.g, slice.accepting[s2] ? 1 : 0);
      const std::uint32_t total = add_u32(g2, mi[s2]);
      if (total > cap || total >= x) continue;
      if (out.work != std::numeric_limits<std::uint64_t>::max()) ++out.work;
      if (out.work > budget) return out;
      if (!batch_rows) d2 = tokenizer.step(e.t, byte).value_or(lexer::NO_TRANSITION);
      if (d2 == lexer::NO_TRANSITION || d2 >= n) {
        x = std::min(x, total);
        continue;
      }
      if (!raw_plain_state(tokenizer, d2)) return out;
      if (!lexer::state_live_for_terminal(tokenizer, d2, terminal)) {
        x = std::min(x, total);
        continue;
      }
      if (g2 < x) queue.offer(s2, d2, g2, slice.accepting[s2]);
    }
  }
  out.complete = true;
  out.radius = std::min(cap, x == 0 ? 0 : x - 1);
  return out;
}

}  // namespace quenlor::runtime::artifact
