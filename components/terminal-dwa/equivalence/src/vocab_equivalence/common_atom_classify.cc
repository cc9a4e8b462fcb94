// Common-atom token classification: preclasses of tokens that read the same
// through the trace machine.
//
// A token's trace is, from every machine state and after every prefix byte,
// where the run returns to the start (an atom ends), where it stops on a
// suffix byte, and how it ends; at each such position p the rest of the
// token from p is named by its root semantic id. Root semantics are
// interned bottom-up: the signature of a suffix names the ids of its own
// shorter rests, so suffixes of one length only need the shorter ones.
// Suffixes are the nodes of the suffix trie (the vocabulary's prepared one
// or one built over the token list), so each distinct suffix is observed
// once. The sequential road interns on demand with an explicit stack; the
// phased road runs trace, root, finish and group phases on the pool, every
// parallel piece writing its own slot and every interning done in a fixed
// order, so ids and classes do not depend on scheduling.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/types/span.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"
#include "signature_internal.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using detail::Clock;
using detail::ms_since;

constexpr std::uint32_t kNoId = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kPhasedMaxTokenBytes = 64;
constexpr std::size_t kPhasedMinTokens = 32768;
constexpr std::size_t kParallelGroupMinTokens = 8192;
constexpr std::size_t kGroupChunk = 2048;

enum class RunEnd : std::uint8_t { Exhausted, SuffixStop, Broken, Saturated };

struct AtomRun {
  std::vector<std::uint64_t> boundaries;  // 1-based ends of complete atoms
  RunEnd end = RunEnd::Exhausted;
  bool at_boundary = true;
  std::uint8_t byte = 0;
  std::uint64_t position = 0;  // 1-based index of the stopping byte
};

// Past the largest bound of every shape no further boundary changes the
// observation (nothing is alive, every candidate is already known), so the
// run may end there: that keeps suffix observations linear in the bound
// instead of in the token.
void scan_atom_run(const TraceMachine& m, std::string_view bytes, std::uint64_t saturation, AtomRun& run) {
  run.boundaries.clear();
  run.end = RunEnd::Exhausted;
  run.at_boundary = true;
  run.byte = 0;
  run.position = 0;
  std::uint32_t state = m.accept_state;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    const std::uint32_t next = m.step(state, byte);
    if (next == kNoMachineState) {
      run.end = state == m.accept_state && m.suffix_slot[byte] != kNoSuffixSlot ? RunEnd::SuffixStop : RunEnd::Broken;
      run.byte = byte;
      run.position = i + 1;
      run.at_boundary = state == m.accept_state;
      return;
    }
    state = next;
    if (state == m.accept_state) {
      run.boundaries.push_back(i + 1);
      if (run.boundaries.size() > saturation) {
        run.end = RunEnd::Saturated;
        return;
      }
    }
  }
  run.end = RunEnd::Exhausted;
  run.at_boundary = state == m.accept_state;
}

std::uint64_t saturation_of(const TraceMachine& m) {
  std::uint64_t most = 0;
  for (const TerminalShape& shape : m.shapes) most = std::max(most, shape.max.value_or(0));
  return most;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h ^= word + 0x9E3779B97F4A7C15ull;
  h = (h << 27) | (h >> 37);
  return h * 0xFF51AFD7ED558CCDull;
}

// ---- Suffix nodes ----------------------------------------------------------

// Reads nodes of the prepared index or of a trie built over the list.
class SuffixNodes {
 public:
  SuffixNodes(std::span<const std::string> tokens, const CommonAtomSuffixSource* source) : tokens_(tokens) {
    if (source != nullptr && source->index != nullptr) {
      index_ = source->index;
      positions_ = source->positions;
      if (positions_.size() != tokens.size()) {
        fail_internal_invariant("common-atom suffix source must map every token: tokens=" +
                                std::to_string(tokens.size()) + " positions=" + std::to_string(positions_.size()));
      }
      for (std::size_t i = 0; i < positions_.size(); ++i) {
        if (positions_[i] >= index_->tokens.size()) {
          fail_internal_invariant("index out of bounds: the len is " + std::to_string(index_->tokens.size()) +
                                  " but the index is " + std::to_string(positions_[i]));
        }
        if (index_->tokens[positions_[i]] != tokens[i]) {
          fail_internal_invariant("common-atom suffix source maps a token to other bytes");
        }
      }
      universe_ = &index_->universe;
    } else {
      std::vector<std::string_view> views(tokens.begin(), tokens.end());
      own_ = CommonAtomSuffixUniverse::build(views);
      universe_ = &own_;
    }
  }
  std::size_t count() const { return universe_->node_count(); }
  std::uint32_t of_token(std::size_t token, std::size_t position) const {
    return universe_->node_at(positions_.empty() ? token : positions_[token], position);
  }
  // The node's suffix and, for its cuts, the node of the rest from an end.
  std::string_view bytes(std::uint32_t node) const {
    const auto& [token, start] = universe_->node_representatives[node];
    const std::string_view all = index_ != nullptr ? std::string_view(index_->tokens[token]) : tokens_[token];
    return all.substr(start);
  }
  std::uint32_t rest(std::uint32_t node, std::uint64_t end) const {
    const auto& [token, start] = universe_->node_representatives[node];
    return universe_->node_at(token, start + end);
  }
  // Node ids of each depth, ascending.
  std::vector<std::vector<std::uint32_t>> by_depth() const {
    if (index_ != nullptr) return index_->nodes_by_depth;
    std::size_t depth = 0;
    for (std::size_t d : universe_->node_depths) depth = std::max(depth, d);
    std::vector<std::vector<std::uint32_t>> out(depth + 1);
    for (std::size_t node = 0; node < universe_->node_depths.size(); ++node) {
      out[universe_->node_depths[node]].push_back(static_cast<std::uint32_t>(node));
    }
    return out;
  }

 private:
  std::span<const std::string> tokens_;
  const PreparedCommonAtomSuffixIndex* index_ = nullptr;
  std::span<const std::size_t> positions_;
  CommonAtomSuffixUniverse own_;
  const CommonAtomSuffixUniverse* universe_ = nullptr;
};

using Key = std::vector<std::uint32_t>;

struct KeyInterner {
  absl::flat_hash_map<Key, std::uint32_t> ids;
  std::uint32_t intern(Key key) {
    auto [it, fresh] = ids.try_emplace(std::move(key), static_cast<std::uint32_t>(ids.size()));
    return it->second;
  }
  // Copies the key only when it is new.
  std::uint32_t intern_copy(const Key& key) {
    if (const auto it = ids.find(key); it != ids.end()) return it->second;
    return ids.emplace(key, static_cast<std::uint32_t>(ids.size())).first->second;
  }
};

std::optional<Key> node_key(const TraceMachine& m, const SuffixNodes& nodes, std::span<const std::uint32_t> ids,
                            std::uint32_t node) {
  const RootObservation obs = root_observation(m, nodes.bytes(node));
  return root_signature_key(obs, [&](std::uint64_t end) -> std::optional<std::uint32_t> {
    const std::uint32_t id = ids[nodes.rest(node, end)];
    if (id == kNoId) return std::nullopt;
    return id;
  });
}

// ---- Sequential road -------------------------------------------------------

void observe_root(const TraceMachine& m, std::uint64_t saturation, std::string_view x, RootObservation& obs,
                  AtomRun& run0, AtomRun& run1);

// A trace's words, hashed and compared as one span, so a repeated trace is
// looked up without a copy.
struct TraceHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::uint32_t> words) const {
    return absl::Hash<absl::Span<const std::uint32_t>>{}(absl::MakeConstSpan(words.data(), words.size()));
  }
};
struct TraceEq {
  using is_transparent = void;
  bool operator()(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Root semantics are interned with one observation, its runs and one key
// reused for every suffix: most suffixes repeat a known key, so a node
// costs no allocation.
class SequentialClassifier {
 public:
  SequentialClassifier(const TraceMachine& m, std::span<const std::string> tokens,
                       const CommonAtomSuffixSource* source)
      : m_(m), saturation_(saturation_of(m)), nodes_(tokens, source), ids_(nodes_.count(), kNoId) {}

  std::uint32_t semantic_id(std::uint32_t node) {
    if (ids_[node] != kNoId) return ids_[node];
    // Children are shorter suffixes, so the stack is at most one entry per
    // suffix length and the walk never recurses. An entry keeps its
    // observation while its rests are worked out, so each suffix is
    // observed once; the stack and its observations are reused call to call.
    stack_.clear();
    stack_.push_back({node, false});
    while (!stack_.empty()) {
      const std::size_t depth = stack_.size() - 1;
      const std::uint32_t at = stack_[depth].node;
      if (ids_[at] != kNoId) {
        stack_.pop_back();
        continue;
      }
      if (observations_.size() <= depth) observations_.resize(depth + 1);
      RootObservation& obs = observations_[depth];
      if (!stack_[depth].observed) {
        observe_root(m_, saturation_, nodes_.bytes(at), obs, run0_, run1_);
        stack_[depth].observed = true;
        bool ready = true;
        for (const auto& cut : obs.cuts) {
          const std::uint32_t rest = nodes_.rest(at, cut.second);
          if (ids_[rest] == kNoId) {
            stack_.push_back({rest, false});
            ready = false;
          }
        }
        // Every rest pushed is done before this entry is on top again.
        if (!ready) continue;
      }
      root_signature_key_into(
          obs, [&](std::uint64_t end) -> std::optional<std::uint32_t> { return ids_[nodes_.rest(at, end)]; }, key_);
      ids_[at] = interner_.intern_copy(key_);
      stack_.pop_back();
    }
    return ids_[node];
  }

  // Word 1 opens a run from a state, 2 an atom end, 3 a dead stop, 4/5 a
  // suffix stop on the last / an inner byte, 6 the end of the bytes. Writes
  // at `words` and `cuts`, which have room for the bound `run` reserves.
  void append_trace(std::uint32_t*& words, std::uint64_t*& cuts, std::string_view w, std::size_t from,
                    std::uint32_t state) const {
    *words++ = 1;
    *words++ = state;
    for (std::size_t i = from; i < w.size(); ++i) {
      const auto byte = static_cast<std::uint8_t>(w[i]);
      const std::uint64_t p = i + 1;
      const std::uint32_t next = m_.step(state, byte);
      if (next == kNoMachineState) {
        if (state == m_.accept_state && m_.suffix_slot[byte] != kNoSuffixSlot) {
          *words++ = p == w.size() ? 4 : 5;
          *words++ = m_.suffix_slot[byte];
          *words++ = static_cast<std::uint32_t>(p);
          *cuts++ = p;
        } else {
          *words++ = 3;
        }
        return;
      }
      state = next;
      if (state == m_.accept_state) {
        *words++ = 2;
        *words++ = static_cast<std::uint32_t>(p);
        *cuts++ = p;
      }
    }
    *words++ = 6;
    *words++ = state;
  }

  Preclasses run(std::span<const std::string> tokens) {
    absl::flat_hash_map<std::vector<std::uint32_t>, std::vector<std::uint32_t>, TraceHash, TraceEq> groups;
    std::vector<std::uint32_t> words;
    std::vector<std::uint64_t> cuts;
    const std::size_t runs = m_.num_states + m_.prefix_bytes.size();
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const std::string_view w = tokens[t];
      // A run writes at most 5 words and 2 per byte, and cuts at most one
      // per byte; a prefix run adds 3 words and a cut, the cut list 2 words
      // and 2 per cut.
      const std::size_t most_cuts = runs * (w.size() + 1);
      const std::size_t most_words = runs * (2 * w.size() + 8) + 2 + 2 * most_cuts;
      if (words.size() < most_words) words.resize(most_words);
      if (cuts.size() < most_cuts) cuts.resize(most_cuts);
      std::uint32_t* out = words.data();
      std::uint64_t* cut = cuts.data();
      for (std::uint32_t s = 0; s < m_.num_states; ++s) append_trace(out, cut, w, 0, s);
      for (std::size_t j = 0; j < m_.prefix_bytes.size(); ++j) {
        *out++ = 7;
        *out++ = static_cast<std::uint32_t>(j);
        if (w.empty() || static_cast<std::uint8_t>(w[0]) != m_.prefix_bytes[j]) {
          *out++ = 9;
        } else {
          *out++ = 8;
          if (m_.prefix_completes[j]) *cut++ = 1;
          append_trace(out, cut, w, 1, m_.accept_state);
        }
      }
      std::sort(cuts.data(), cut);
      cut = std::unique(cuts.data(), cut);
      *out++ = 13;
      *out++ = static_cast<std::uint32_t>(cut - cuts.data());
      for (const std::uint64_t* p = cuts.data(); p != cut; ++p) {
        *out++ = static_cast<std::uint32_t>(*p);
        *out++ = semantic_id(nodes_.of_token(t, *p));
      }
      const std::span<const std::uint32_t> trace(words.data(), static_cast<std::size_t>(out - words.data()));
      auto it = groups.find(trace);
      if (it == groups.end()) {
        it = groups.emplace(std::vector<std::uint32_t>(trace.begin(), trace.end()), std::vector<std::uint32_t>{})
                 .first;
      }
      it->second.push_back(static_cast<std::uint32_t>(t));
    }
    Preclasses out;
    out.reserve(groups.size());
    for (auto& [trace, members] : groups) out.push_back(std::move(members));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const TraceMachine& m_;
  const std::uint64_t saturation_;
  SuffixNodes nodes_;
  std::vector<std::uint32_t> ids_;
  KeyInterner interner_;
  struct Pending {
    std::uint32_t node;
    bool observed;
  };
  std::vector<Pending> stack_;
  std::vector<RootObservation> observations_;  // observations_[i]: stack_[i]'s, once observed
  AtomRun run0_, run1_;
  Key key_;
};

// ---- Phased road -----------------------------------------------------------

enum class TraceOutcome : std::uint8_t { Dead, SuffixExit, Exhausted };

struct CompactTrace {
  TraceOutcome outcome = TraceOutcome::Dead;
  std::uint16_t slot = 0;
  std::uint8_t position = 0;
  bool last = false;
  std::uint32_t state = 0;
  std::uint64_t boundary_mask = 0;
  bool operator==(const CompactTrace&) const = default;
};

struct CommonAtomPartialTrace {
  std::vector<CompactTrace> state_traces;
  std::vector<std::optional<CompactTrace>> prefix_traces;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> cuts;
  std::uint64_t cut_mask = 0;
  std::uint64_t fingerprint = 0;
  bool operator==(const CommonAtomPartialTrace& o) const {
    return cut_mask == o.cut_mask && fingerprint == o.fingerprint && state_traces == o.state_traces &&
           prefix_traces == o.prefix_traces && cuts == o.cuts;
  }
};

std::uint64_t fold_trace(std::uint64_t h, const CompactTrace& t) {
  h = mix(h, static_cast<std::uint64_t>(t.outcome));
  h = mix(h, (std::uint64_t{t.slot} << 16) | (std::uint64_t{t.position} << 8) | (t.last ? 1 : 0));
  h = mix(h, t.state);
  return mix(h, t.boundary_mask);
}

CompactTrace run_compact(const TraceMachine& m, std::string_view w, std::size_t from, std::uint32_t state,
                         std::uint64_t& cut_mask) {
  CompactTrace trace;
  for (std::size_t i = from; i < w.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(w[i]);
    const std::uint32_t next = m.step(state, byte);
    if (next == kNoMachineState) {
      if (state == m.accept_state && m.suffix_slot[byte] != kNoSuffixSlot) {
        trace.outcome = TraceOutcome::SuffixExit;
        trace.slot = m.suffix_slot[byte];
        trace.position = static_cast<std::uint8_t>(i + 1);
        trace.last = i + 1 == w.size();
        cut_mask |= std::uint64_t{1} << i;
      } else {
        trace.outcome = TraceOutcome::Dead;
      }
      return trace;
    }
    state = next;
    if (state == m.accept_state) trace.boundary_mask |= std::uint64_t{1} << i;
  }
  trace.outcome = TraceOutcome::Exhausted;
  trace.state = state;
  return trace;
}

CommonAtomPartialTrace common_atom_partial_trace(const TraceMachine& m, std::string_view w) {
  CommonAtomPartialTrace t;
  t.state_traces.reserve(m.num_states);
  for (std::uint32_t s = 0; s < m.num_states; ++s) t.state_traces.push_back(run_compact(m, w, 0, s, t.cut_mask));
  for (std::size_t j = 0; j < m.prefix_bytes.size(); ++j) {
    if (!w.empty() && static_cast<std::uint8_t>(w[0]) == m.prefix_bytes[j]) {
      if (m.prefix_completes[j]) t.cut_mask |= 1;
      t.prefix_traces.push_back(run_compact(m, w, 1, m.accept_state, t.cut_mask));
    } else {
      t.prefix_traces.push_back(std::nullopt);
    }
  }
  for (const CompactTrace& trace : t.state_traces) t.cut_mask |= trace.boundary_mask;
  for (const auto& trace : t.prefix_traces) {
    if (trace) t.cut_mask |= trace->boundary_mask;
  }
  std::uint64_t h = mix(0, t.cut_mask);
  for (const CompactTrace& trace : t.state_traces) h = fold_trace(h, trace);
  for (const auto& trace : t.prefix_traces) h = trace ? fold_trace(mix(h, 1), *trace) : mix(h, 0);
  t.fingerprint = h;
  return t;
}

template <typename F>
void parallel_slots(std::size_t n, F&& f) {
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) f(i);
  });
}

// One pass of the root phase over the selected nodes, depth by depth; false
// as soon as a node refers to a rest without an id.
bool run_root_pass(const TraceMachine& m, const SuffixNodes& nodes,
                   const std::vector<std::vector<std::uint32_t>>& by_depth, const std::vector<std::uint8_t>* needed,
                   std::vector<std::uint32_t>& ids, KeyInterner& interner) {
  std::vector<std::uint32_t> level;
  std::vector<std::optional<Key>> keys;
  for (const std::vector<std::uint32_t>& depth : by_depth) {
    level.clear();
    for (std::uint32_t node : depth) {
      if (needed == nullptr || (*needed)[node] != 0) level.push_back(node);
    }
    keys.assign(level.size(), std::nullopt);
    parallel_slots(level.size(), [&](std::size_t i) { keys[i] = node_key(m, nodes, ids, level[i]); });
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (!keys[i]) return false;
      ids[level[i]] = interner.intern(std::move(*keys[i]));
    }
  }
  return true;
}

using Group = std::vector<std::uint32_t>;

// Buckets by fingerprint, a token joining the first group of its bucket
// whose first member's trace equals its own.
void join_group(std::vector<Group>& bucket, std::span<const CommonAtomPartialTrace> traces, std::uint32_t token) {
  for (Group& g : bucket) {
    if (traces[g.front()] == traces[token]) {
      g.push_back(token);
      return;
    }
  }
  bucket.push_back(Group{token});
}

Preclasses group_traces(std::span<const CommonAtomPartialTrace> traces, bool parallel) {
  absl::flat_hash_map<std::uint64_t, std::vector<Group>> merged;
  if (parallel) {
    const std::size_t chunks = (traces.size() + kGroupChunk - 1) / kGroupChunk;
    std::vector<std::vector<std::pair<std::uint64_t, Group>>> per_chunk(chunks);
    parallel_slots(chunks, [&](std::size_t c) {
      absl::flat_hash_map<std::uint64_t, std::vector<Group>> local;
      std::vector<std::uint64_t> order;
      const std::size_t end = std::min(traces.size(), (c + 1) * kGroupChunk);
      for (std::size_t i = c * kGroupChunk; i < end; ++i) {
        auto [it, fresh] = local.try_emplace(traces[i].fingerprint);
        if (fresh) order.push_back(traces[i].fingerprint);
        join_group(it->second, traces, static_cast<std::uint32_t>(i));
      }
      for (std::uint64_t fp : order) {
        for (Group& g : local[fp]) per_chunk[c].emplace_back(fp, std::move(g));
      }
    });
    for (auto& chunk : per_chunk) {
      for (auto& [fp, incoming] : chunk) {
        std::vector<Group>& bucket = merged[fp];
        bool joined = false;
        for (Group& g : bucket) {
          if (traces[g.front()] == traces[incoming.front()]) {
            g.insert(g.end(), incoming.begin(), incoming.end());
            joined = true;
            break;
          }
        }
        if (!joined) bucket.push_back(std::move(incoming));
      }
    }
  } else {
    for (std::size_t i = 0; i < traces.size(); ++i) {
      join_group(merged[traces[i].fingerprint], traces, static_cast<std::uint32_t>(i));
    }
  }
  Preclasses out;
  for (auto& [fp, bucket] : merged) {
    for (Group& g : bucket) {
      std::sort(g.begin(), g.end());
      out.push_back(std::move(g));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

namespace {

// root_observation into reused buffers: `obs` and both runs are
// overwritten; `run1` is read only after a prefix byte, which is when it
// is scanned.
void observe_root(const TraceMachine& m, std::uint64_t saturation, std::string_view x, RootObservation& obs,
                  AtomRun& run0, AtomRun& run1) {
  obs.alive.clear();
  obs.cuts.clear();
  scan_atom_run(m, x, saturation, run0);
  if (!x.empty() && std::binary_search(m.prefix_bytes.begin(), m.prefix_bytes.end(), static_cast<std::uint8_t>(x[0]))) {
    scan_atom_run(m, x.substr(1), saturation, run1);
  }
  for (const TerminalShape& shape : m.shapes) {
    const AtomRun* run = &run0;
    std::uint64_t offset = 0;
    if (shape.prefix) {
      if (x.empty()) {
        obs.alive.push_back(shape.terminal);
        continue;
      }
      if (static_cast<std::uint8_t>(x[0]) != *shape.prefix) continue;
      run = &run1;
      offset = 1;
    }
    const std::uint64_t n = run->boundaries.size();
    const std::uint64_t max = shape.max.value_or(std::numeric_limits<std::uint64_t>::max());
    if (!shape.suffix) {
      std::optional<std::uint64_t> candidate;
      const std::uint64_t k = std::min(n, max);
      if (k >= 1 && k >= shape.min) {
        candidate = run->boundaries[k - 1] + offset;
      } else if (shape.prefix && shape.min == 0) {
        candidate = 1;
      }
      if (run->end == RunEnd::Exhausted && n < max) obs.alive.push_back(shape.terminal);
      if (candidate) obs.cuts.emplace_back(shape.terminal, *candidate);
      continue;
    }
    if (run->end == RunEnd::Exhausted) {
      if (run->at_boundary ? n <= max : n < max) obs.alive.push_back(shape.terminal);
    } else if (run->end == RunEnd::SuffixStop && run->byte == *shape.suffix && shape.min <= n && n <= max) {
      obs.cuts.emplace_back(shape.terminal, run->position + offset);
    }
  }
}

}  // namespace

RootObservation root_observation(const TraceMachine& m, std::string_view x) {
  RootObservation obs;
  AtomRun run0, run1;
  observe_root(m, saturation_of(m), x, obs, run0, run1);
  return obs;
}

Preclasses classify_tokens_sequential(const TraceMachine& machine, std::span<const std::string> tokens,
                                      const CommonAtomSuffixSource* source) {
  SequentialClassifier classifier(machine, tokens, source);
  return classifier.run(tokens);
}

Preclasses classify_tokens_phased(const TraceMachine& m, std::span<const std::string> tokens,
                                  const CommonAtomSuffixSource* source, const VocabEquivalenceSettings& settings) {
  for (const std::string& t : tokens) {
    if (t.size() > kPhasedMaxTokenBytes) fail_internal_invariant("phased common-atom tokens must fit 64 bytes");
  }
  const auto total_start = Clock::now();
  const bool threads = fork_safe::max_concurrency() > 1;

  std::vector<CommonAtomPartialTrace> traces(tokens.size());
  parallel_slots(tokens.size(), [&](std::size_t i) { traces[i] = common_atom_partial_trace(m, tokens[i]); });
  const double trace_ms = ms_since(total_start);

  auto start = Clock::now();
  const SuffixNodes nodes(tokens, source);
  const std::vector<std::vector<std::uint32_t>> by_depth = nodes.by_depth();
  const double suffix_ms = ms_since(start);

  start = Clock::now();
  std::vector<std::uint32_t> ids(nodes.count(), kNoId);
  KeyInterner interner;
  const bool cut_filtered = !settings.common_atom_cut_filtered_root_disabled;
  bool fallback = false;
  std::uint64_t filtered_suffixes = 0;
  bool done = false;
  if (cut_filtered) {
    std::vector<std::uint8_t> needed(nodes.count(), 0);
    for (std::size_t i = 0; i < traces.size(); ++i) {
      for (std::uint64_t mask = traces[i].cut_mask; mask != 0; mask &= mask - 1) {
        std::uint8_t& mark = needed[nodes.of_token(i, static_cast<std::size_t>(__builtin_ctzll(mask)) + 1)];
        filtered_suffixes += mark == 0 ? 1 : 0;
        mark = 1;
      }
    }
    done = run_root_pass(m, nodes, by_depth, &needed, ids, interner);
    if (!done) {
      fallback = true;
      interner.ids.clear();
      std::fill(ids.begin(), ids.end(), kNoId);
    }
  }
  if (!done && !run_root_pass(m, nodes, by_depth, nullptr, ids, interner)) {
    fail_internal_invariant("common-atom root pass over every suffix must succeed");
  }
  const double root_ms = ms_since(start);

  start = Clock::now();
  parallel_slots(traces.size(), [&](std::size_t i) {
    CommonAtomPartialTrace& t = traces[i];
    for (std::uint64_t mask = t.cut_mask; mask != 0; mask &= mask - 1) {
      const auto b = static_cast<std::uint64_t>(__builtin_ctzll(mask));
      const std::uint32_t id = ids[nodes.of_token(i, b + 1)];
      if (id == kNoId) fail_internal_invariant("common-atom cut suffix must have a root semantic id");
      t.cuts.emplace_back(static_cast<std::uint8_t>(b + 1), id);
      t.fingerprint = mix(t.fingerprint, std::uint64_t{id} * 256 + b);
    }
  });
  const double finish_ms = ms_since(start);

  start = Clock::now();
  const bool parallel_group =
      !settings.common_atom_parallel_group_disabled && tokens.size() >= kParallelGroupMinTokens && threads;
  Preclasses classes = group_traces(traces, parallel_group);
  const double group_ms = ms_since(start);

  if (settings.profile_common_atom_detail) {
    std::fprintf(stderr,
                 "[quenlor/profile][common_atom_phased] tokens=%zu suffixes=%zu semantics=%zu classes=%zu "
                 "cut_filtered_root=%s cut_filtered_suffixes=%llu cut_filtered_fallback=%s parallel_group=%s "
                 "trace_ms=%.3f suffix_build_ms=%.3f root_ms=%.3f finish_ms=%.3f group_ms=%.3f total_ms=%.3f\n",
                 tokens.size(), nodes.count(), interner.ids.size(), classes.size(), cut_filtered ? "true" : "false",
                 static_cast<unsigned long long>(filtered_suffixes), fallback ? "true" : "false",
                 parallel_group ? "true" : "false", trace_ms, suffix_ms, root_ms, finish_ms, group_ms,
                 ms_since(total_start));
  }
  return classes;
}

namespace {

Preclasses classify_on_road(const TraceMachine& machine, std::span<const std::string> tokens,
                            const CommonAtomSuffixSource* source, const VocabEquivalenceSettings& settings) {
  bool phased = !settings.common_atom_parallel_phased_disabled &&
                (settings.common_atom_parallel_phased_forced || tokens.size() >= kPhasedMinTokens) &&
                fork_safe::max_concurrency() > 1;
  for (std::size_t i = 0; phased && i < tokens.size(); ++i) phased = tokens[i].size() <= kPhasedMaxTokenBytes;
  return phased ? classify_tokens_phased(machine, tokens, source, settings)
                : classify_tokens_sequential(machine, tokens, source);
}

}  // namespace

Preclasses classify_tokens(const TraceMachine& machine, std::span<const std::string> tokens,
                           const CommonAtomSuffixSource* source, const VocabEquivalenceSettings& settings) {
  if (settings.common_atom_class_reading_disabled) return classify_on_road(machine, tokens, source, settings);
  const auto start = Clock::now();
  const ClassReading reading = read_through_byte_classes(machine, tokens);
  const double read_ms = ms_since(start);
  // Even as many strings as tokens pay: class strings share more suffixes
  // than byte strings, so fewer root semantics are observed.
  Preclasses classes = expand_string_classes(classify_on_road(reading.machine, reading.strings, nullptr, settings),
                                             reading.string_of);
  if (settings.profile_common_atom_detail) {
    std::fprintf(stderr,
                 "[quenlor/profile][common_atom_class_reading] tokens=%zu strings=%zu classes=%zu read_ms=%.3f "
                 "total_ms=%.3f\n",
                 tokens.size(), reading.strings.size(), classes.size(), read_ms, ms_since(start));
  }
  return classes;
}

}  // namespace quenlor::terminal_dwa::vocab_equiv
