// Subset construction of the lexer NFA, and the road from an NFA to a
// minimal byte DFA.
//
// The construction works over byte classes, the coarsest partition of the 256
// bytes that no transition label splits, so a subset is expanded once per
// class rather than once per byte. A DFA state is a set of significant NFA
// states (those with transitions or finalizers): epsilon closures are computed
// once per NFA state and keep only those, so pure relay states never tell two
// subsets apart. Subsets are interned by content; new states are numbered in
// creation order while subsets are expanded last-in first-out, which fixes
// the numbering without depending on hash order. An NFA that is already
// deterministic and free of epsilon edges is copied directly. The class-
// labelled result is minimized before classes are expanded back into bytes,
// so minimization sees at most one label per class.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "automata/lexer/determinize.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
void for_each_member(const base::U8Set& set, F&& f) {
  for (int k = 0; k < 4; ++k) {
    for (std::uint64_t bits = set.word(k); bits != 0; bits &= bits - 1) {
      f(static_cast<std::uint32_t>(k * 64 + std::countr_zero(bits)));
    }
  }
}

bool takes_direct_route(std::span<const NFAState> states) {
  for (const NFAState& state : states) {
    if (!state.epsilon_targets.empty()) return false;
    base::U8Set seen;
    for (const NFATransition& t : state.transitions) {
      if (!t.label.intersection(seen).is_empty()) return false;
      seen.union_with(t.label);
    }
  }
  return true;
}

struct SetPtrHash {
  std::size_t operator()(const CompressedStateSet* set) const {
    return static_cast<std::size_t>(set->hash() * 0x517CC1B727220A95ull);
  }
};
struct SetPtrEq {
  bool operator()(const CompressedStateSet* a, const CompressedStateSet* b) const { return *a == *b; }
};

struct Profile {
  double reachable_ms = 0, classes_ms = 0, remap_ms = 0, compact_ms = 0, closure_ms = 0;
  double collect_ms = 0, compress_ms = 0, lookup_ms = 0, metadata_ms = 0, transition_ms = 0, loop_ms = 0;
  std::size_t nfa_transitions = 0, epsilon_edges = 0;
  std::size_t subset_members = 0, max_subset_members = 0, used_classes = 0;
  std::size_t target_members = 0, max_target_members = 0, target_words = 0, max_target_words = 0;
};

}  // namespace

void check_direct_dfa_states(std::uint64_t states, const AutomatonSettings& settings) {
  // State ids are 32-bit: no setting lets a DFA outgrow them.
  const std::uint64_t max_states =
      std::min<std::uint64_t>(settings.determinize_max_states, std::numeric_limits<std::uint32_t>::max());
  if (states > max_states) {
    fail_compilation_resource_limit("lexer DFA construction exceeded " + std::to_string(max_states) +
                                    " DFA states (raise " + kLexerDeterminizeMaxStatesVariable + ")",
                                    {kLexerDeterminizeMaxStatesVariable});
  }
}

std::vector<std::uint32_t> dfs_selective_post_order(std::span<const std::uint32_t> epsilon_offsets,
                                                    std::span<const std::uint32_t> epsilon_targets) {
  const std::size_t n = epsilon_offsets.size() - 1;
  auto degree = [&](std::uint32_t s) { return epsilon_offsets[s + 1] - epsilon_offsets[s]; };
  std::vector<bool> visited(n, false);
  std::vector<std::uint32_t> order;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (degree(root) == 0 || visited[root]) continue;
    visited[root] = true;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto [v, pos] = stack.back();
      if (pos < degree(v)) {
        stack.back().second = pos + 1;
        std::uint32_t w = epsilon_targets[epsilon_offsets[v] + pos];
        if (!visited[w]) {
          visited[w] = true;
          stack.emplace_back(w, 0);
        }
        continue;
      }
      stack.pop_back();
      if (degree(v) != 0) order.push_back(v);
    }
  }
  return order;
}

ClosedStateTargets compute_closed_state_targets(std::span<const std::uint32_t> epsilon_offsets,
                                                std::span<const std::uint32_t> epsilon_targets,
                                                std::span<const std::uint64_t> significant,
                                                std::uint64_t max_words) {
  const std::size_t n = epsilon_offsets.size() - 1;
  auto degree = [&](std::uint32_t s) { return epsilon_offsets[s + 1] - epsilon_offsets[s]; };
  const std::vector<std::uint32_t> order = dfs_selective_post_order(epsilon_offsets, epsilon_targets);
  std::vector<CompressedStateSet> closures(n);
  std::vector<bool> computed(n, false);
  SparseStateSet scratch(n);
  std::vector<std::uint32_t> stack;
  // Nested optional repeats give every state a closure of most of the NFA:
  // the closures share the bound on stored subset words.
  std::uint64_t stored_words = 0;
  for (std::uint32_t s : order) {
    scratch.clear();
    scratch.set(s);
    stack.assign(1, s);
    while (!stack.empty()) {
      std::uint32_t x = stack.back();
      stack.pop_back();
      for (std::uint32_t i = epsilon_offsets[x]; i < epsilon_offsets[x + 1]; ++i) {
        std::uint32_t y = epsilon_targets[i];
        if (scratch.contains(y)) continue;
        scratch.set(y);
        if (computed[y]) {
          for (const auto& [index, word] : closures[y].pairs()) scratch.or_word(index, word);
        } else if (degree(y) != 0) {
          stack.push_back(y);
        }
      }
    }
    closures[s] = CompressedStateSet::from_sparse_masked(scratch, significant);
    computed[s] = true;
    stored_words += closures[s].pairs().size();
    if (stored_words > max_words) {
      fail_compilation_resource_limit("lexer epsilon closures exceeded " + std::to_string(max_words) +
                                      " stored subset words (raise " + kLexerDeterminizeMaxSubsetWordsVariable + ")",
                                      {kLexerDeterminizeMaxSubsetWordsVariable});
    }
  }
  ClosedStateTargets closed;
  closed.offsets.reserve(n + 1);
  for (std::uint32_t s = 0; s < n; ++s) {
    closed.offsets.push_back(static_cast<std::uint32_t>(closed.words.size()));
    if (degree(s) != 0) {
      for (const auto& [index, word] : closures[s].pairs()) {
        closed.word_indexes.push_back(index);
        closed.words.push_back(word);
      }
    } else if ((significant[s / 64] >> (s % 64)) & 1) {
      closed.word_indexes.push_back(s / 64);
      closed.words.push_back(std::uint64_t{1} << (s % 64));
    }
  }
  closed.offsets.push_back(static_cast<std::uint32_t>(closed.words.size()));
  return closed;
}

DFA determinize_epsilon_free_deterministic(std::span<const NFAState> states, std::uint32_t start,
                                           std::uint32_t groups, std::span<const base::BitSet> reachable) {
  const auto t = static_cast<std::uint32_t>(states.size());
  auto dfa_id = [start](std::uint32_t s) { return s == start ? 0 : (s < start ? s + 1 : s); };
  DFA dfa(t);
  dfa.ensure_group_capacity(groups);
  std::vector<CharTransition> entries;
  for (std::uint32_t s = 0; s < t; ++s) {
    const NFAState& state = states[s];
    base::BitSet finalizers(groups);
    for (std::uint32_t g : state.finalizers) finalizers.set(g);
    entries.clear();
    for (const NFATransition& tr : state.transitions) {
      const std::uint32_t target = dfa_id(tr.target);
      for_each_member(tr.label, [&](std::uint32_t b) { entries.push_back({static_cast<std::uint8_t>(b), target}); });
    }
    std::sort(entries.begin(), entries.end(),
              [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    dfa.overwrite_state_metadata(dfa_id(s), std::move(finalizers), reachable[s]);
    dfa.set_transitions_from_sorted_entries(dfa_id(s), entries);
  }
  return dfa;
}

void expand_byte_class_transitions(DFA& dfa, const ByteClassTable& table) {
  std::vector<CharTransition> entries;
  for (DFAState& state : dfa.states_mut()) {
    entries.clear();
    for (const CharTransition& t : state.transitions) {
      QUENLOR_INVARIANT(t.byte < table.size(), "byte class id out of range");
      for (std::uint8_t b : table[t.byte]) entries.push_back({b, t.target});
    }
    std::sort(entries.begin(), entries.end(),
              [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    state.transitions = CharTransitions(entries);
  }
}

namespace {

// Profile laps: each lap adds the time since the previous one to a field.
struct PhaseTimer {
  bool on;
  Clock::time_point phase;
  explicit PhaseTimer(bool profile) : on(profile), phase(profile ? Clock::now() : Clock::time_point{}) {}
  void lap(double& into) {
    if (!on) return;
    Clock::time_point now = Clock::now();
    into += std::chrono::duration<double, std::milli>(now - phase).count();
    phase = now;
  }
};

// Byte classes: split every class by every distinct label.
std::vector<base::U8Set> split_byte_classes(std::span<const NFAState> states) {
  std::vector<base::U8Set> classes{base::U8Set::all()};
  absl::flat_hash_set<base::U8Set> seen;
  std::vector<base::U8Set> next;
  for (const NFAState& state : states) {
    for (const NFATransition& tr : state.transitions) {
      if (!seen.insert(tr.label).second) continue;
      next.clear();
      for (const base::U8Set& c : classes) {
        base::U8Set in = c.intersection(tr.label);
        base::U8Set out = c.intersection(tr.label.complement());
        if (!in.is_empty()) next.push_back(in);
        if (!out.is_empty()) next.push_back(out);
      }
      classes.swap(next);
    }
  }
  return classes;
}

// The working state of one subset construction over byte classes; the
// steps run in the order determinize_impl calls them.
struct SubsetConstruction {
  std::span<const NFAState> states;
  std::uint32_t start_state;
  std::size_t t;
  std::uint32_t groups;
  const std::vector<base::BitSet>& reachable;
  const AutomatonSettings& settings;
  Profile& stats;
  PhaseTimer& timer;

  DFA dfa{1};
  std::size_t k = 0;
  std::array<std::uint8_t, 256> class_of{};
  ByteClassTable table;
  std::size_t words = 0;

  // Class transitions, flattened.
  std::vector<std::uint32_t> tr_offsets;
  std::vector<base::U8Set> tr_classes;
  std::vector<std::uint32_t> tr_targets;
  std::vector<std::uint64_t> has_transitions;
  std::vector<std::uint32_t> eps_offsets;
  std::vector<std::uint32_t> eps_targets;

  std::vector<std::uint64_t> significant;
  bool skip_contained = false;
  std::vector<std::uint64_t> kept_states;
  ClosedStateTargets closed;
  std::optional<std::vector<std::uint64_t>> final_mask, future_mask;

  // Subsets interned by content, numbered in creation order.
  absl::flat_hash_map<const CompressedStateSet*, std::uint32_t, SetPtrHash, SetPtrEq> ids;
  std::vector<std::unique_ptr<CompressedStateSet>> subsets;
  std::vector<std::uint32_t> worklist;
  // Bounds and their counters; `work` counts word unions.
  std::uint64_t max_states = 0, max_subset_words = 0, subset_words = 0, max_work = 0, work = 0;
  // Per-expansion scratch: one accumulator per class, cleared after each subset.
  std::vector<SparseStateSet> accumulators;
  // The member transitions of the subset being expanded, and the classes
  // they carry in the order each class is first carried.
  std::vector<std::uint32_t> edge_list;
  std::vector<std::uint32_t> touched_list;
  // Blocks of classes carried by exactly the same member transitions: their
  // accumulators would be equal, so only the block's representative (its
  // lowest class) accumulates and is interned.
  std::vector<base::U8Set> blocks;
  std::array<std::uint16_t, 256> block_of{};
  std::vector<std::uint32_t> block_rep, block_size, block_target;
  base::U8Set reps;
  CompressedStateSet buffer;
  std::vector<CharTransition> entries;

  SubsetConstruction(std::span<const NFAState> states, std::uint32_t start_state, std::uint32_t groups,
                     const std::vector<base::BitSet>& reachable, const AutomatonSettings& settings, Profile& stats,
                     PhaseTimer& timer)
      : states(states), start_state(start_state), t(states.size()), groups(groups), reachable(reachable),
        settings(settings), stats(stats), timer(timer) {
    dfa.ensure_group_capacity(groups);
  }

  void build_classes() {
    const std::vector<base::U8Set> classes = split_byte_classes(states);
    k = classes.size();
    table.assign(k, {});
    for (std::size_t c = 0; c < k; ++c) {
      for_each_member(classes[c], [&](std::uint32_t b) {
        class_of[b] = static_cast<std::uint8_t>(c);
        table[c].push_back(static_cast<std::uint8_t>(b));
      });
    }
    timer.lap(stats.classes_ms);
  }

  // A label's class set is computed once.
  void flatten_transitions() {
    words = (t + 63) / 64;
    tr_offsets.reserve(t + 1);
    has_transitions.assign(words, 0);
    absl::flat_hash_map<base::U8Set, base::U8Set> class_sets;
    for (std::size_t s = 0; s < t; ++s) {
      tr_offsets.push_back(static_cast<std::uint32_t>(tr_targets.size()));
      if (!states[s].transitions.empty()) has_transitions[s / 64] |= std::uint64_t{1} << (s % 64);
      for (const NFATransition& tr : states[s].transitions) {
        QUENLOR_INVARIANT(tr.target < t, "NFA transition target out of range");
        auto [it, inserted] = class_sets.try_emplace(tr.label);
        if (inserted) for_each_member(tr.label, [&](std::uint32_t b) { it->second.insert(class_of[b]); });
        tr_classes.push_back(it->second);
        tr_targets.push_back(tr.target);
      }
    }
    tr_offsets.push_back(static_cast<std::uint32_t>(tr_targets.size()));
    timer.lap(stats.remap_ms);
  }

  void flatten_epsilons() {
    eps_offsets.reserve(t + 1);
    for (const NFAState& state : states) {
      eps_offsets.push_back(static_cast<std::uint32_t>(eps_targets.size()));
      for (std::uint32_t e : state.epsilon_targets) {
        QUENLOR_INVARIANT(e < t, "NFA epsilon target out of range");
        eps_targets.push_back(e);
      }
    }
    eps_offsets.push_back(static_cast<std::uint32_t>(eps_targets.size()));
    timer.lap(stats.compact_ms);
  }

  void close_states() {
    significant = has_transitions;
    for (std::size_t s = 0; s < t; ++s) {
      if (!states[s].finalizers.empty()) significant[s / 64] |= std::uint64_t{1} << (s % 64);
    }
    // Closures also keep the states with epsilon edges when contained
    // closures are skipped: a target already in a subset's accumulator was
    // reached from a state whose closure holds the target's own, which the
    // target's membership shows only when the target is kept. Subsets keep the
    // significant states alone, as without the skip; the closures' bound
    // counts every word they store.
    skip_contained = !settings.contained_closure_skip_disabled;
    kept_states = significant;
    if (skip_contained) {
      for (std::size_t s = 0; s < t; ++s) {
        if (eps_offsets[s + 1] != eps_offsets[s]) kept_states[s / 64] |= std::uint64_t{1} << (s % 64);
      }
    }
    closed = compute_closed_state_targets(eps_offsets, eps_targets, kept_states, settings.determinize_max_subset_words);
    timer.lap(stats.closure_ms);
  }

  std::vector<StateWord> closed_pairs(std::uint32_t s) const {
    std::vector<StateWord> pairs;
    for (std::uint32_t i = closed.offsets[s]; i < closed.offsets[s + 1]; ++i) {
      const std::uint64_t word = closed.words[i] & significant[closed.word_indexes[i]];
      if (word != 0) pairs.emplace_back(closed.word_indexes[i], word);
    }
    return pairs;
  }

  void build_group_masks() {
    if (groups != 1) return;
    final_mask.emplace(words, 0);
    future_mask.emplace(words, 0);
    for (std::size_t s = 0; s < t; ++s) {
      if (!states[s].finalizers.empty()) (*final_mask)[s / 64] |= std::uint64_t{1} << (s % 64);
      if (reachable[s].contains(0)) (*future_mask)[s / 64] |= std::uint64_t{1} << (s % 64);
    }
  }

  std::pair<base::BitSet, base::BitSet> metadata(const CompressedStateSet& subset) const {
    std::optional<std::span<const std::uint64_t>> fm, um;
    if (final_mask) fm = std::span<const std::uint64_t>(*final_mask);
    if (future_mask) um = std::span<const std::uint64_t>(*future_mask);
    return compute_subset_metadata(states, subset.pairs(), groups, reachable, fm, um);
  }

  void count_subset_words(const CompressedStateSet& subset) {
    subset_words += subset.pairs().size();
    if (subset_words > max_subset_words) {
      fail_compilation_resource_limit("lexer subset construction exceeded " + std::to_string(max_subset_words) +
                                      " stored subset words (raise " + kLexerDeterminizeMaxSubsetWordsVariable + ")",
                                      {kLexerDeterminizeMaxSubsetWordsVariable});
    }
  }

  void seed() {
    max_states = settings.determinize_max_states;
    max_subset_words = settings.determinize_max_subset_words;
    // Word unions of the transition step: the time the construction takes,
    // which the two bounds above leave open when subsets are huge.
    max_work = settings.determinize_max_work;
    ids.reserve(t);
    subsets.reserve(t);
    worklist.reserve(t);
    auto start = std::make_unique<CompressedStateSet>(closed_pairs(start_state));
    count_subset_words(*start);
    auto [finalizers, futures] = metadata(*start);
    dfa.overwrite_state_metadata(0, std::move(finalizers), std::move(futures));
    ids.emplace(start.get(), 0);
    subsets.push_back(std::move(start));
    worklist.push_back(0);
    accumulators.assign(k, SparseStateSet(t));
  }

  // Lists the member transitions and splits the classes they carry into
  // blocks of classes that the same transitions carry. `touched_list` is the
  // order in which the transitions first carry each class.
  void partition_classes(const CompressedStateSet& subset) {
    edge_list.clear();
    touched_list.clear();
    blocks.clear();
    base::U8Set covered;
    for (const auto& [index, word] : subset.pairs()) {
      for (std::uint64_t bits = word & has_transitions[index]; bits != 0; bits &= bits - 1) {
        const std::uint32_t s = index * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
        for (std::uint32_t e = tr_offsets[s]; e < tr_offsets[s + 1]; ++e) {
          edge_list.push_back(e);
          const base::U8Set& carried = tr_classes[e];
          const std::size_t old_blocks = blocks.size();
          for (std::size_t b = 0; b < old_blocks; ++b) {
            const base::U8Set in = blocks[b].intersection(carried);
            if (in.is_empty() || in == blocks[b]) continue;
            blocks.push_back(blocks[b].intersection(carried.complement()));
            blocks[b] = in;
          }
          const base::U8Set fresh = carried.intersection(covered.complement());
          if (fresh.is_empty()) continue;
          blocks.push_back(fresh);
          covered.union_with(fresh);
          for_each_member(fresh, [&](std::uint32_t c) { touched_list.push_back(c); });
        }
      }
    }
    reps = base::U8Set();
    block_rep.resize(blocks.size());
    block_size.resize(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      std::uint32_t size = 0;
      for_each_member(blocks[b], [&](std::uint32_t c) {
        if (size++ == 0) block_rep[b] = c;
        block_of[c] = static_cast<std::uint16_t>(b);
      });
      block_size[b] = size;
      reps.insert(static_cast<std::uint8_t>(block_rep[b]));
    }
  }

  // Unions the closed targets of every member's transitions into one
  // accumulator per block representative. The work counts every class of the
  // block, as if each accumulated on its own.
  void collect_targets(const CompressedStateSet& subset) {
    partition_classes(subset);
    for (std::uint32_t e : edge_list) {
      const std::uint32_t target = tr_targets[e];
      const std::uint32_t first = closed.offsets[target], last = closed.offsets[target + 1];
      const bool kept = skip_contained && ((kept_states[target / 64] >> (target % 64)) & 1);
      for_each_member(tr_classes[e].intersection(reps), [&](std::uint32_t c) {
        const std::uint64_t size = block_size[block_of[c]];
        // A kept target already in the accumulator came with the closure
        // of a state that reaches it, which holds its own closure: the
        // union would add nothing (optional repeats step into chains of
        // nested closures).
        if (kept && accumulators[c].contains(target)) {
          work += size;
          return;
        }
        work += (last - first) * size;
        for (std::uint32_t i = first; i < last; ++i) accumulators[c].or_word(closed.word_indexes[i], closed.words[i]);
      });
    }
    if (work > max_work) {
      fail_compilation_resource_limit("lexer subset construction exceeded " + std::to_string(max_work) +
                                      " subset word unions (raise " + kLexerDeterminizeMaxWorkVariable + ")",
                                      {kLexerDeterminizeMaxWorkVariable});
    }
    timer.lap(stats.collect_ms);
    if (timer.on) stats.used_classes += touched_list.size();
  }

  void compress_accumulator(std::uint32_t c, std::uint32_t weight) {
    if (skip_contained) {
      buffer.reuse_from_sparse_masked(accumulators[c], significant);
    } else {
      buffer.reuse_from_sparse(accumulators[c]);
    }
    if (timer.on) {
      std::size_t members = buffer.member_count();
      stats.target_members += members * weight;
      stats.max_target_members = std::max(stats.max_target_members, members);
      if (!buffer.empty()) {
        stats.target_words += buffer.pairs().size() * weight;
        stats.max_target_words = std::max(stats.max_target_words, buffer.pairs().size());
      }
    }
    timer.lap(stats.compress_ms);
  }

  // The DFA state of the subset in `buffer`, added and queued when new.
  std::uint32_t intern_buffer() {
    if (auto it = ids.find(&buffer); it != ids.end()) return it->second;
    memory::throw_if_memory_exhausted();
    if (dfa.num_states() >= max_states) {
      fail_compilation_resource_limit("lexer subset construction exceeded " + std::to_string(max_states) +
                                      " DFA states (raise " + kLexerDeterminizeMaxStatesVariable + ")",
                                    {kLexerDeterminizeMaxStatesVariable});
    }
    count_subset_words(buffer);
    const std::uint32_t target = dfa.add_state();
    // A copy holds no more than its pairs; the buffer keeps its capacity.
    auto owned = std::make_unique<CompressedStateSet>(buffer);
    const Clock::time_point metadata_start = timer.on ? Clock::now() : Clock::time_point{};
    auto [finalizers, futures] = metadata(*owned);
    dfa.overwrite_state_metadata(target, std::move(finalizers), std::move(futures));
    if (timer.on) stats.metadata_ms += ms_since(metadata_start);
    ids.emplace(owned.get(), target);
    subsets.push_back(std::move(owned));
    worklist.push_back(target);
    return target;
  }

  // Classes are visited in the order they were first carried, so a new
  // subset is numbered where its first class would have made it; the other
  // classes of its block find it.
  void expand(std::uint32_t d) {
    static constexpr std::uint32_t kUnset = 0xFFFFFFFF, kNoTarget = 0xFFFFFFFE;
    const CompressedStateSet* subset = subsets[d].get();
    if (timer.on) {
      timer.phase = Clock::now();
      std::size_t members = subset->member_count();
      stats.subset_members += members;
      stats.max_subset_members = std::max(stats.max_subset_members, members);
    }
    collect_targets(*subset);
    entries.clear();
    block_target.assign(blocks.size(), kUnset);
    for (std::uint32_t c : touched_list) {
      const std::uint16_t b = block_of[c];
      if (block_target[b] == kUnset) {
        compress_accumulator(block_rep[b], block_size[b]);
        block_target[b] = buffer.empty() ? kNoTarget : intern_buffer();
        timer.lap(stats.lookup_ms);
      }
      if (block_target[b] == kNoTarget) continue;
      entries.push_back({static_cast<std::uint8_t>(c), block_target[b]});
      timer.lap(stats.transition_ms);
    }
    std::sort(entries.begin(), entries.end(),
              [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    dfa.set_transitions_from_sorted_entries(d, entries);
    timer.lap(stats.transition_ms);
    for (std::uint32_t rep : block_rep) accumulators[rep].clear();
  }

  void run() {
    while (!worklist.empty()) {
      const std::uint32_t d = worklist.back();
      worklist.pop_back();
      expand(d);
    }
  }

  void report(Clock::time_point call_start) {
    for (const NFAState& state : states) {
      stats.nfa_transitions += state.transitions.size();
      stats.epsilon_edges += state.epsilon_targets.size();
    }
    const double dfa_states = static_cast<double>(std::max<std::size_t>(dfa.num_states(), 1));
    const double touched_total = static_cast<double>(std::max<std::size_t>(stats.used_classes, 1));
    diag::line("[quenlor/profile][tokenizer] nfa_determinize_detail alphabet=class nfa_states=%zu "
               "nfa_transitions=%zu epsilon_edges=%zu groups=%u classes=%zu dfa_states=%zu dfa_transitions=%zu "
               "avg_subset_members=%.2f max_subset_members=%zu avg_used_classes=%.2f "
               "avg_closed_target_members=%.2f max_closed_target_members=%zu avg_target_words=%.2f "
               "max_target_words=%zu reachable_ms=%.3f classes_ms=%.3f remap_ms=%.3f compact_ms=%.3f "
               "closure_precompute_ms=%.3f collect_closed_ms=%.3f compress_ms=%.3f lookup_ms=%.3f "
               "metadata_ms=%.3f transition_ms=%.3f loop_ms=%.3f total_ms=%.3f",
               t, stats.nfa_transitions, stats.epsilon_edges, groups, k, dfa.num_states(), dfa.transition_count(),
               static_cast<double>(stats.subset_members) / dfa_states, stats.max_subset_members,
               static_cast<double>(stats.used_classes) / dfa_states,
               static_cast<double>(stats.target_members) / touched_total, stats.max_target_members,
               static_cast<double>(stats.target_words) / touched_total, stats.max_target_words, stats.reachable_ms,
               stats.classes_ms, stats.remap_ms, stats.compact_ms, stats.closure_ms, stats.collect_ms,
               stats.compress_ms, stats.lookup_ms, stats.metadata_ms, stats.transition_ms, stats.loop_ms,
               ms_since(call_start));
  }
};

}  // namespace

DeterminizeResult NFA::determinize_impl(const AutomatonSettings& settings) const {
  PhaseTimer timer(settings.profile_tokenizer_timing);
  const Clock::time_point call_start = timer.phase;
  Profile stats;

  const std::size_t t = states.size();
  QUENLOR_INVARIANT(t > 0 && start_state < t, "NFA start state out of range");
  QUENLOR_INVARIANT(t <= 0xFFFFFFFFull, "NFA state count out of range");
  const std::uint32_t groups = nfa_group_count(states);
  const std::vector<base::BitSet> reachable = compute_reachable_groups(states, groups);
  timer.lap(stats.reachable_ms);

  if (takes_direct_route(states)) {
    return {determinize_epsilon_free_deterministic(states, start_state, groups, reachable), std::nullopt};
  }

  SubsetConstruction build(states, start_state, groups, reachable, settings, stats, timer);
  build.build_classes();
  build.flatten_transitions();
  build.flatten_epsilons();
  build.close_states();
  build.build_group_masks();
  build.seed();
  const Clock::time_point loop_start = timer.on ? Clock::now() : Clock::time_point{};
  build.run();
  if (timer.on) {
    stats.loop_ms = ms_since(loop_start);
    build.report(call_start);
  }
  return {std::move(build.dfa), std::move(build.table)};
}

DFA NFA::to_minimized_dfa() const { return to_minimized_dfa(AutomatonSettings::read()); }

DFA NFA::to_minimized_dfa(const AutomatonSettings& settings) const {
  const bool profile = settings.profile_tokenizer_timing;
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  DeterminizeResult determinized = determinize_impl(settings);
  double determinize_ms = profile ? ms_since(start) : 0;
  const std::size_t pre_states = determinized.dfa.num_states();
  const std::size_t pre_transitions = profile ? determinized.dfa.transition_count() : 0;

  const Clock::time_point minimize_start = profile ? Clock::now() : Clock::time_point{};
  DFA minimized = std::move(determinized.dfa).minimize_owned(settings);
  double minimize_ms = profile ? ms_since(minimize_start) : 0;
  const std::size_t post_states = minimized.num_states();
  const std::size_t post_class_transitions = profile ? minimized.transition_count() : 0;

  const Clock::time_point expand_start = profile ? Clock::now() : Clock::time_point{};
  if (determinized.class_table) expand_byte_class_transitions(minimized, *determinized.class_table);
  if (profile) {
    double expand_ms = ms_since(expand_start);
    diag::line("[quenlor/profile][tokenizer] class_alphabet_minimize pre_states=%zu pre_class_transitions=%zu "
               "post_states=%zu post_class_transitions=%zu post_byte_transitions=%zu determinize_ms=%.3f "
               "minimize_ms=%.3f expand_ms=%.3f total_ms=%.3f",
               pre_states, pre_transitions, post_states, post_class_transitions, minimized.transition_count(),
               determinize_ms, minimize_ms, expand_ms, ms_since(start));
  }
  return minimized;
}

}  // namespace quenlor::lexer
