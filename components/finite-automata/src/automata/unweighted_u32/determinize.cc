// Subset construction for acyclic NFAs.
//
// Each DFA state stands for one epsilon-closed set of NFA states. States are
// created in the order their subsets are first produced and processed in
// index order, which is the breadth-first queue order, so the numbering
// depends only on the NFA: the hash tables below are used for lookups only.
#include "quenlor/finite_automata/determinize.h"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "quenlor/finite_automata/subset_index.h"
#include "quenlor/finite_automata/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::finite_automata {

ClosureScratch::ClosureScratch(std::size_t state_count) : stamps(state_count, 0) {}

absl::Span<const StateId> ClosureScratch::epsilon_closure(absl::Span<const NFAState> states,
                                                          absl::Span<const StateId> seeds) {
  stack.clear();
  result.clear();
  if (stamps.size() < states.size()) stamps.resize(states.size(), 0);
  if (generation == std::numeric_limits<std::uint32_t>::max()) {
    std::fill(stamps.begin(), stamps.end(), 0);
    generation = 1;
  } else {
    ++generation;
  }
  auto visit = [&](StateId s) {
    if (s < states.size() && stamps[s] != generation) {
      stamps[s] = generation;
      stack.push_back(s);
      result.push_back(s);
    }
  };
  for (StateId seed : seeds) visit(seed);
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for (StateId t : states[s].epsilons) visit(t);
  }
  std::sort(result.begin(), result.end());
  return result;
}

namespace {

// NFAs up to this many states gather the targets of each label without
// duplicates, through one bit per state. The states of a subset often share
// their targets (a template of a long nullable sequence gives every member
// the same few dozen per label), so the plain lists held each target once per
// member and the closures walked them all again.
inline constexpr std::size_t kDistinctTargetsMaxStates = 4096;

// The targets of one label over the subset being processed: how many the
// members listed (duplicates counted, as the work bound counts them), and
// each distinct target once, in the order first met.
struct TargetBucket {
  std::uint64_t listed = 0;
  std::vector<StateId> targets;
  // One bit per NFA state, set for the members of `targets`; zero between
  // subsets. Empty when the NFA is too large for it.
  std::vector<std::uint64_t> seen;
};

// Per state and label (in the transition map's order), the offset of the
// target list's bits in `words`, for lists long enough that adding a word of
// bits at a time beats adding their members one by one; kNone otherwise.
struct TargetBits {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::size_t width = 0;
  std::vector<std::vector<std::uint32_t>> offsets;
  std::vector<std::uint64_t> words;

  TargetBits(const NFA& nfa, std::size_t width_words) : width(width_words), offsets(nfa.states.size()) {
    const std::size_t n = nfa.states.size();
    for (std::size_t s = 0; s < n; ++s) {
      const auto& transitions = nfa.states[s].transitions;
      bool any = false;
      for (const auto& [label, targets] : transitions) any = any || targets.size() > 2 * width;
      if (!any) continue;
      std::vector<std::uint32_t>& row = offsets[s];
      row.reserve(transitions.size());
      for (const auto& [label, targets] : transitions) {
        if (targets.size() <= 2 * width) {
          row.push_back(kNone);
          continue;
        }
        row.push_back(static_cast<std::uint32_t>(words.size()));
        words.resize(words.size() + width, 0);
        std::uint64_t* bits = words.data() + row.back();
        for (StateId t : targets) {
          if (t < n) bits[t >> 6] |= std::uint64_t{1} << (t & 63);
        }
      }
      // Offsets are u32: past that the lists are added one member at a time.
      if (words.size() > TargetBits::kNone) {
        offsets.assign(n, {});
        words.clear();
        return;
      }
    }
  }
};

void add_targets(TargetBucket& bucket, const StateList& targets, const std::uint64_t* bits, std::size_t width,
                 std::size_t n) {
  bucket.listed += targets.size();
  if (bucket.seen.empty()) {
    bucket.targets.insert(bucket.targets.end(), targets.begin(), targets.end());
    return;
  }
  std::uint64_t* seen = bucket.seen.data();
  if (bits != nullptr) {
    for (std::size_t w = 0; w < width; ++w) {
      std::uint64_t fresh = bits[w] & ~seen[w];
      seen[w] |= fresh;
      while (fresh != 0) {
        bucket.targets.push_back(static_cast<StateId>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(fresh))));
        fresh &= fresh - 1;
      }
    }
    return;
  }
  for (StateId t : targets) {
    // Targets past the last state reach no subset.
    if (t >= n) continue;
    std::uint64_t& word = seen[t >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (t & 63);
    if ((word & bit) == 0) {
      word |= bit;
      bucket.targets.push_back(t);
    }
  }
}

void clear_bucket(TargetBucket& bucket) {
  if (!bucket.seen.empty()) {
    for (StateId t : bucket.targets) bucket.seen[t >> 6] = 0;
  }
  bucket.targets.clear();
  bucket.listed = 0;
}

DFA determinize_bounded(const NFA& nfa, const DeterminizeTransitionLimit* limit, const Settings& settings) {
  if (!nfa.compute_is_acyclic()) fail_internal_invariant("determinize: input NFA is cyclic");
  if (nfa.states.empty() || nfa.start_states.empty()) return DFA();

  // Acyclic NFAs still blow up exponentially on some inputs (a choice of k
  // positions among n), so the size is bounded by the user-adjustable limit.
  const std::uint64_t max_states = settings.determinize_max_states;
  const std::uint64_t max_work = settings.determinize_max_work;
  std::uint64_t work = 0;
  auto spend = [&](std::uint64_t steps) {
    work += steps;
    if (work > max_work) {
      fail_compilation_resource_limit(absl::StrCat("determinize: the subset construction would exceed ", max_work,
                                                   " steps (raise ", kDeterminizeMaxWorkVariable,
                                                   " to allow more)"), {kDeterminizeMaxWorkVariable});
    }
  };

  const std::size_t n = nfa.states.size();
  ClosureScratch scratch(n);
  SubsetIndex subsets;
  DFA dfa({}, 0);

  // Subsets of one state are found by a dense index instead of the hash:
  // near-deterministic NFAs (a template of a long optional sequence) make
  // almost only those.
  constexpr StateId kNoState = std::numeric_limits<StateId>::max();
  std::vector<StateId> singleton(n, kNoState);
  auto state_of = [&](absl::Span<const StateId> subset) -> StateId {
    const bool single = subset.size() == 1;
    if (single) {
      if (singleton[subset[0]] != kNoState) return singleton[subset[0]];
    } else if (const StateId* known = subsets.find(subset)) {
      return *known;
    }
    if (dfa.states.size() >= max_states) {
      fail_determinize_state_limit("determinize", max_states);
    }
    const StateId d = dfa.add_state();
    if (single) {
      singleton[subset[0]] = d;
      subsets.add_unlisted(subset);
    } else {
      subsets.add(d, subset);
    }
    return d;
  };

  state_of(scratch.epsilon_closure(nfa.states, nfa.start_states));

  const bool distinct = n <= kDistinctTargetsMaxStates;
  const std::size_t width = (n + 63) / 64;
  std::optional<TargetBits> target_bits;
  if (distinct) target_bits.emplace(nfa, width);

  // Targets per label for the subset being processed. Buckets keep their
  // storage between subsets; only the touched ones are emptied.
  absl::flat_hash_map<Label, TargetBucket> buckets;
  std::vector<Label> touched;
  std::uint64_t transition_count = 0;
  auto count_transition = [&] {
    if (limit != nullptr && ++transition_count > limit->max_transitions) {
      fail_compilation_resource_limit(absl::StrCat(limit->what, ": the DFA would exceed ", limit->max_transitions,
                                                   " transitions (raise ", limit->variable, " to allow more)"),
                                      {limit->variable});
    }
  };

  // A one-state subset whose every label leads to one state without epsilon
  // moves steps straight to those states, in the labels' ascending order:
  // what the buckets below would gather, with the same work spent.
  auto step_deterministic = [&](StateId d, StateId s) {
    const NFAState& state = nfa.states[s];
    std::uint64_t steps = 1 + state.transitions.size();
    for (const auto& [label, targets] : state.transitions) {
      if (targets.empty()) continue;
      if (targets.size() != 1 || targets[0] >= n || !nfa.states[targets[0]].epsilons.empty()) return false;
      ++steps;
    }
    spend(steps);
    dfa.states[d].is_accepting = state.is_accepting;
    for (const auto& [label, targets] : state.transitions) {
      if (targets.empty()) continue;
      count_transition();
      const StateId target = state_of(absl::MakeConstSpan(&targets[0], 1));
      auto& transitions = dfa.states[d].transitions;
      transitions.emplace_hint(transitions.end(), label, target);
    }
    return true;
  };

  for (StateId d = 0; d < dfa.states.size(); ++d) {
    // `subset` is read only before new subsets are added below.
    const absl::Span<const StateId> subset = subsets.subset(d);
    if (subset.size() == 1 && step_deterministic(d, subset[0])) continue;
    bool accepting = false;
    for (StateId s : subset) {
      const NFAState& state = nfa.states[s];
      accepting = accepting || state.is_accepting;
      spend(1 + state.transitions.size());
      const std::vector<std::uint32_t>* offsets = distinct ? &target_bits->offsets[s] : nullptr;
      std::size_t i = 0;
      for (const auto& [label, targets] : state.transitions) {
        const std::size_t position = i++;
        if (targets.empty()) continue;
        spend(targets.size());
        TargetBucket& bucket = buckets[label];
        if (bucket.listed == 0) {
          touched.push_back(label);
          if (distinct && bucket.seen.empty()) bucket.seen.assign(width, 0);
        }
        const std::uint64_t* bits = nullptr;
        if (offsets != nullptr && !offsets->empty() && (*offsets)[position] != TargetBits::kNone) {
          bits = target_bits->words.data() + (*offsets)[position];
        }
        add_targets(bucket, targets, bits, width, n);
      }
    }
    dfa.states[d].is_accepting = accepting;
    std::sort(touched.begin(), touched.end());

    for (Label label : touched) {
      auto bucket = buckets.find(label);
      QUENLOR_INVARIANT(bucket != buckets.end(),
                        "touched determinization label must have a target bucket");
      const TargetBucket& gathered = bucket->second;
      const std::vector<StateId>& targets = gathered.targets;
      std::array<StateId, 1> single;
      absl::Span<const StateId> target_subset;
      if (gathered.listed == 1 && targets.size() == 1 && targets[0] < n && nfa.states[targets[0]].epsilons.empty()) {
        single[0] = targets[0];
        target_subset = single;
      } else {
        target_subset = scratch.epsilon_closure(nfa.states, targets);
        spend(target_subset.size());
      }
      if (target_subset.empty()) continue;
      count_transition();
      const StateId target = state_of(target_subset);
      auto& transitions = dfa.states[d].transitions;
      transitions.emplace_hint(transitions.end(), label, target);
    }

    for (Label label : touched) {
      auto bucket = buckets.find(label);
      QUENLOR_INVARIANT(bucket != buckets.end(),
                        "touched determinization label must remain allocated");
      clear_bucket(bucket->second);
    }
    touched.clear();
  }
  dfa.start_state = 0;
  return dfa;
}

}  // namespace

void fail_determinize_state_limit(const char* what, std::uint64_t max_states) {
  fail_compilation_resource_limit(absl::StrCat(what, ": the DFA would exceed ", max_states, " states (raise ",
                                               kDeterminizeMaxStatesVariable, " to allow more)"),
                                  {kDeterminizeMaxStatesVariable});
}

DFA determinize(const NFA& nfa) { return determinize_bounded(nfa, nullptr, Settings::read()); }

DFA determinize(const NFA& nfa, const Settings& settings) { return determinize_bounded(nfa, nullptr, settings); }

DFA determinize(const NFA& nfa, const DeterminizeTransitionLimit& limit) {
  return determinize_bounded(nfa, &limit, Settings::read());
}

DFA determinize(const NFA& nfa, const DeterminizeTransitionLimit& limit, const Settings& settings) {
  return determinize_bounded(nfa, &limit, settings);
}

}  // namespace quenlor::finite_automata
