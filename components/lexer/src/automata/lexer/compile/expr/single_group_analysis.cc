// Single-group futures, longest remaining continuations and liveness.
//
// Futures run backwards from the accepting states over reverse edges kept as
// linked lists (one record per distinct (source, target) edge), so no
// per-state vectors are allocated. The longest continuation is a depth-first
// search over live states with an explicit stack: a live cycle makes the
// length unbounded and the answer absent.
//
// The k-bounded state map is Moore refinement run on two DFAs side by side:
// the synthesized DFA's states name the classes of each pass (in order of
// first appearance, so the numbering never depends on hashing), and each
// full state only looks its signature up. A signature the synthesized side
// lacks means that full state has no counterpart. Refinement stops early at
// a fixpoint, which gives the same classes as running every pass.
#include "quenlor/lexer/compile/expr/single_group_analysis.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "automata/lexer/compile/dfa_helpers.h"
#include "automata/lexer/sentinels.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

// The target of `state` on `byte`, or kNone.
std::uint32_t target_or_none(const DFA& dfa, std::uint32_t state, std::uint8_t byte) {
  return dfa.step(state, byte).value_or(kNone);
}

// One byte per class of bytes that lead every state of both DFAs to the same
// target (or nowhere alike): the smallest of each class, ascending.
std::vector<std::uint8_t> representative_bytes(const DFA& full, const DFA& synthesized,
                                               std::span<const std::uint8_t> given) {
  std::vector<std::uint8_t> bytes(given.begin(), given.end());
  std::sort(bytes.begin(), bytes.end());
  bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());
  if (bytes.size() < 2) return bytes;
  const auto column_hash = [&](std::uint8_t byte) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (const DFA* dfa : {&synthesized, &full}) {
      for (std::uint32_t s = 0; s < dfa->num_states(); ++s) {
        h = (h ^ target_or_none(*dfa, s, byte)) * 0x100000001B3ull;
        h ^= h >> 29;
      }
    }
    return h;
  };
  const auto same_column = [&](std::uint8_t a, std::uint8_t b) {
    for (const DFA* dfa : {&synthesized, &full}) {
      for (std::uint32_t s = 0; s < dfa->num_states(); ++s) {
        if (target_or_none(*dfa, s, a) != target_or_none(*dfa, s, b)) return false;
      }
    }
    return true;
  };
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint8_t>> kept_by_hash;
  std::vector<std::uint8_t> kept;
  for (const std::uint8_t byte : bytes) {
    std::vector<std::uint8_t>& group = kept_by_hash[column_hash(byte)];
    if (std::none_of(group.begin(), group.end(), [&](std::uint8_t other) { return same_column(byte, other); })) {
      group.push_back(byte);
      kept.push_back(byte);
    }
  }
  return kept;  // ascending: the bytes were visited in order
}

struct MetadataKey {
  base::BitSet finalizers;
  base::BitSet futures;
  bool operator==(const MetadataKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const MetadataKey& key) {
    return H::combine(std::move(h), key.finalizers, key.futures);
  }
};

// The previous class of `state`, then the previous class of its target on
// every representative byte (kNone without one).
void class_signature(const DFA& dfa, std::uint32_t state, std::span<const std::uint32_t> classes,
                     std::span<const std::uint8_t> reps, std::vector<std::uint32_t>& out) {
  out.clear();
  out.push_back(classes[state]);
  for (const std::uint8_t byte : reps) {
    const std::uint32_t t = target_or_none(dfa, state, byte);
    out.push_back(t == kNone ? kNone : classes[t]);
  }
}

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
    base::BitSet set(1);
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

std::optional<std::vector<std::uint32_t>> exact_kbounded_single_group_state_map(const DFA& full,
                                                                                const DFA& synthesized,
                                                                                std::uint64_t depth,
                                                                                std::span<const std::uint8_t> bytes) {
  if (full.num_groups() != synthesized.num_groups()) return std::nullopt;
  const std::vector<std::uint8_t> reps = representative_bytes(full, synthesized, bytes);
  const auto n_full = static_cast<std::uint32_t>(full.num_states());
  const auto n_synth = static_cast<std::uint32_t>(synthesized.num_states());

  std::vector<std::uint32_t> synth_class(n_synth);
  std::vector<std::uint32_t> full_class(n_full);
  {
    absl::flat_hash_map<MetadataKey, std::uint32_t> ids;
    for (std::uint32_t s = 0; s < n_synth; ++s) {
      const DFAState& state = synthesized.states()[s];
      MetadataKey key{state.finalizers, state.possible_future_group_ids};
      synth_class[s] = ids.try_emplace(std::move(key), static_cast<std::uint32_t>(ids.size())).first->second;
    }
    for (std::uint32_t s = 0; s < n_full; ++s) {
      const DFAState& state = full.states()[s];
      auto it = ids.find(MetadataKey{state.finalizers, state.possible_future_group_ids});
      if (it == ids.end()) return std::nullopt;
      full_class[s] = it->second;
    }
  }

  using SignatureIds = absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t>;
  std::vector<std::uint32_t> next_synth(n_synth);
  std::vector<std::uint32_t> next_full(n_full);
  fork_safe::PerThread<std::vector<std::uint32_t>> buffers;
  for (std::uint64_t pass = 0; pass < depth; ++pass) {
    SignatureIds ids;
    std::vector<std::uint32_t> signature;
    for (std::uint32_t s = 0; s < n_synth; ++s) {
      class_signature(synthesized, s, synth_class, reps, signature);
      next_synth[s] = ids.try_emplace(signature, static_cast<std::uint32_t>(ids.size())).first->second;
    }
    std::atomic<bool> missing{false};
    fork_safe::parallel_for(tbb::blocked_range<std::uint32_t>(0, n_full, 256),
                      [&](const tbb::blocked_range<std::uint32_t>& range) {
                        std::vector<std::uint32_t>& buffer = buffers.local();
                        for (std::uint32_t s = range.begin(); s != range.end(); ++s) {
                          if (missing.load(std::memory_order_relaxed)) return;
                          class_signature(full, s, full_class, reps, buffer);
                          auto it = ids.find(buffer);
                          if (it == ids.end()) {
                            missing.store(true, std::memory_order_relaxed);
                            return;
                          }
                          next_full[s] = it->second;
                        }
                      });
    if (missing.load()) return std::nullopt;
    // Classes numbered by first appearance repeat exactly once they stop
    // splitting, so every later pass would give these same classes.
    const bool fixpoint = next_synth == synth_class && next_full == full_class;
    synth_class.swap(next_synth);
    full_class.swap(next_full);
    if (fixpoint) break;
  }

  std::vector<std::uint32_t> chosen;
  for (std::uint32_t s = 0; s < n_synth; ++s) {
    if (synth_class[s] >= chosen.size()) chosen.resize(synth_class[s] + 1, kNone);
    chosen[synth_class[s]] = s;  // ascending: the highest state of a class wins
  }
  std::vector<std::uint32_t> map(n_full);
  for (std::uint32_t s = 0; s < n_full; ++s) {
    if (full_class[s] >= chosen.size() || chosen[full_class[s]] == kNone) return std::nullopt;
    map[s] = chosen[full_class[s]];
  }
  return map;
}

}  // namespace quenlor::lexer
