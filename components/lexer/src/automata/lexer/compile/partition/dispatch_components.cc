// Cutting a partitioned tokenizer back into its dispatch components.
//
// Each component is renumbered locally: its states sorted ascending, then the
// root swapped (not rotated) into position 0; its groups are the terminals
// its root can still reach, ascending. A component is cut out only when it is
// closed: every byte and epsilon edge stays among its states and every
// finalizer and future names one of its groups; otherwise it is none.
//
// The augmented extraction first hands the states that no root reaches to
// the single-terminal components that alone can own them: by their labels
// (the terminals in their finalizers and futures), forward from those, and
// backward from states whose successors one such component owns already.
// Ownership only grows, so the backward fixpoint does not depend on the
// order in which states are visited; it runs as a worklist over the
// predecessors.
#include <algorithm>
#include <deque>
#include <limits>
#include <string>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/partition/dispatch_components.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kUnmapped = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kUnowned = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

// The successors of a state: byte-transition targets in stored order, then
// epsilon targets.
std::vector<std::uint32_t> successors_of(const Tokenizer& tokenizer, std::uint32_t state) {
  std::vector<std::uint32_t> out;
  TokenizerTransitionsIter it = tokenizer.transitions_from(state);
  while (std::optional<CharTransition> t = it.next()) out.push_back(t->target);
  for (std::uint32_t e : tokenizer.physical_epsilon_targets(state)) out.push_back(e);
  return out;
}

// The terminals in the state's finalizers and futures, sorted, distinct.
std::vector<std::uint32_t> state_labels(const Tokenizer& tokenizer, std::uint32_t state) {
  std::vector<std::uint32_t> labels = tokenizer.state_finalizers(state).to_u32_vec();
  for (std::uint32_t t : tokenizer.state_futures(state).to_u32_vec()) labels.push_back(t);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// The only terminal of a label list, checked against the terminal count.
std::optional<std::uint32_t> only_terminal(const std::vector<std::uint32_t>& labels, std::uint32_t terminals) {
  if (labels.size() != 1) return std::nullopt;
  QUENLOR_INVARIANT(labels[0] < terminals, "dispatch state label " + std::to_string(labels[0]) +
                                               " is not a terminal of the tokenizer");
  return labels[0];
}

struct Dispatch {
  std::vector<std::uint32_t> roots;
  std::vector<std::vector<std::uint32_t>> lists;
};

std::optional<Dispatch> dispatch_of(const Tokenizer& tokenizer) {
  std::optional<std::span<const std::uint32_t>> roots = tokenizer.deterministic_dispatch_roots();
  if (!roots) return std::nullopt;
  // A copy of the shared lists: the extractions grow and take them.
  const auto lists = tokenizer.shared_disjoint_dispatch_components();
  if (!*lists || (*lists)->size() != roots->size()) return std::nullopt;
  return Dispatch{std::vector<std::uint32_t>(roots->begin(), roots->end()), **lists};
}

}  // namespace

std::optional<ExtractedDispatchComponent> extract_dispatch_component_from_states(const Tokenizer& tokenizer,
                                                                                 std::uint32_t root,
                                                                                 std::vector<std::uint32_t> states) {
  std::sort(states.begin(), states.end());
  if (states.empty()) return std::nullopt;
  const auto found = std::find(states.begin(), states.end(), root);
  if (found == states.end()) return std::nullopt;
  std::iter_swap(states.begin(), found);

  const std::uint32_t n = tokenizer.num_states();
  const std::uint32_t m = tokenizer.num_terminals();
  QUENLOR_INVARIANT(root < n, "dispatch root " + std::to_string(root) + " is not a tokenizer state");
  std::vector<std::uint64_t> terminals;
  for (std::uint32_t t : tokenizer.state_futures(root).to_u32_vec()) terminals.push_back(t);
  if (terminals.empty()) return std::nullopt;
  if (terminals.back() >= m) return std::nullopt;

  // Both maps are sorted lists searched by halving: a component is small
  // next to its tokenizer, and every component of a tokenizer is cut out.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> local_of;  // (tokenizer state, local state)
  local_of.reserve(states.size());
  for (std::uint32_t k = 0; k < states.size(); ++k) {
    QUENLOR_INVARIANT(states[k] < n, "dispatch component state " + std::to_string(states[k]) +
                                         " is not a tokenizer state");
    if (tokenizer.state_is_virtual_runtime(states[k])) return std::nullopt;
    local_of.emplace_back(states[k], k);
  }
  std::sort(local_of.begin(), local_of.end());
  const auto local_state = [&](std::uint32_t s) -> std::uint32_t {
    const auto it = std::lower_bound(local_of.begin(), local_of.end(), std::make_pair(s, std::uint32_t{0}));
    return it != local_of.end() && it->first == s ? it->second : kUnmapped;
  };
  const auto local_set = [&](const base::BitSet& set) -> std::optional<base::BitSet> {
    base::BitSet out(terminals.size());
    for (std::uint32_t t : set.to_u32_vec()) {
      if (t >= m) return std::nullopt;
      const auto it = std::lower_bound(terminals.begin(), terminals.end(), std::uint64_t{t});
      if (it == terminals.end() || *it != t) return std::nullopt;
      out.set(static_cast<std::uint64_t>(it - terminals.begin()));
    }
    return out;
  };

  DFA dfa(static_cast<std::uint32_t>(states.size()));
  dfa.ensure_group_capacity(static_cast<std::uint32_t>(terminals.size()));
  for (std::uint32_t j = 0; j < terminals.size(); ++j) {
    dfa.set_group_u8set(j, tokenizer.terminal_byte_support(static_cast<std::uint32_t>(terminals[j])).value_or(base::U8Set{}));
  }
  for (std::uint32_t k = 0; k < states.size(); ++k) {
    const std::uint32_t s = states[k];
    std::vector<CharTransition> entries;
    TokenizerTransitionsIter it = tokenizer.transitions_from(s);
    while (std::optional<CharTransition> t = it.next()) {
      const std::uint32_t target = t->target < n ? local_state(t->target) : kUnmapped;
      if (target == kUnmapped) return std::nullopt;
      entries.push_back({t->byte, target});
    }
    dfa.set_transitions_from_sorted_entries(k, std::move(entries));
    for (std::uint32_t e : tokenizer.physical_epsilon_targets(s)) {
      const std::uint32_t target = e < n ? local_state(e) : kUnmapped;
      if (target == kUnmapped) return std::nullopt;
      dfa.add_epsilon_transition(k, target);
    }
    std::optional<base::BitSet> finalizers = local_set(tokenizer.state_finalizers(s));
    std::optional<base::BitSet> futures = local_set(tokenizer.state_futures(s));
    if (!finalizers || !futures) return std::nullopt;
    dfa.overwrite_state_metadata(k, std::move(*finalizers), std::move(*futures));
  }
  return ExtractedDispatchComponent{std::move(terminals), std::move(states), std::move(dfa)};
}

std::optional<std::vector<ExtractedDispatchComponent>> extract_dispatch_components(const Tokenizer& tokenizer) {
  std::optional<Dispatch> dispatch = dispatch_of(tokenizer);
  if (!dispatch) return std::nullopt;
  std::vector<ExtractedDispatchComponent> out;
  out.reserve(dispatch->roots.size());
  for (std::size_t i = 0; i < dispatch->roots.size(); ++i) {
    std::optional<ExtractedDispatchComponent> component =
        extract_dispatch_component_from_states(tokenizer, dispatch->roots[i], std::move(dispatch->lists[i]));
    if (!component) return std::nullopt;
    out.push_back(std::move(*component));
  }
  return out;
}

std::optional<std::vector<ExtractedDispatchComponent>> extract_augmented_singleton_dispatch_components(
    const Tokenizer& tokenizer) {
  const bool report = Settings::read().definition_physical_report;
  std::optional<Dispatch> dispatch = dispatch_of(tokenizer);
  if (!dispatch) return std::nullopt;
  std::vector<std::vector<std::uint32_t>>& lists = dispatch->lists;
  const std::uint64_t r = dispatch->roots.size();
  const std::uint32_t n = tokenizer.num_states();
  const std::uint32_t m = tokenizer.num_terminals();
  QUENLOR_INVARIANT(n > 0, "dispatch components need state 0");

  std::vector<std::uint64_t> owner(n, kUnowned);
  owner[0] = r;
  std::vector<std::uint64_t> singleton_of_terminal(m, kUnset);
  std::vector<std::uint64_t> terminal_of_singleton(r, kUnset);
  std::vector<bool> seeded(n, false);
  std::uint64_t singleton_components = 0;
  for (std::uint64_t k = 0; k < r; ++k) {
    for (std::uint32_t s : lists[k]) {
      QUENLOR_INVARIANT(s < n, "dispatch component state " + std::to_string(s) + " is not a tokenizer state");
      owner[s] = k;
      seeded[s] = true;
    }
    const std::uint32_t root = dispatch->roots[k];
    QUENLOR_INVARIANT(root < n, "dispatch root " + std::to_string(root) + " is not a tokenizer state");
    if (std::optional<std::uint32_t> t = only_terminal(tokenizer.state_futures(root).to_u32_vec(), m)) {
      singleton_of_terminal[*t] = k;
      terminal_of_singleton[k] = *t;
      ++singleton_components;
    }
  }
  const auto is_singleton_owner = [&](std::uint64_t o) { return o < r && terminal_of_singleton[o] != kUnset; };
  const std::uint64_t initially_unowned =
      static_cast<std::uint64_t>(std::count(owner.begin(), owner.end(), kUnowned));

  // Labels of unowned states only: the others never need them.
  std::vector<std::vector<std::uint32_t>> labels(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (owner[s] == kUnowned) labels[s] = state_labels(tokenizer, s);
  }

  std::uint64_t label_assigned = 0;
  std::deque<std::uint32_t> queue;
  for (std::uint32_t j = 0; j < n; ++j) {
    if (owner[j] != kUnowned) continue;
    const std::optional<std::uint32_t> t = only_terminal(labels[j], m);
    if (!t || singleton_of_terminal[*t] == kUnset) continue;
    owner[j] = singleton_of_terminal[*t];
    ++label_assigned;
    queue.push_back(j);
  }

  std::uint64_t forward_propagated = 0;
  while (!queue.empty()) {
    const std::uint32_t o = queue.front();
    queue.pop_front();
    const std::uint64_t c = owner[o];
    const std::uint32_t t = static_cast<std::uint32_t>(terminal_of_singleton[c]);
    for (std::uint32_t x : successors_of(tokenizer, o)) {
      QUENLOR_INVARIANT(x < n, "dispatch successor " + std::to_string(x) + " is not a tokenizer state");
      if (owner[x] != kUnowned) continue;
      if (!labels[x].empty() && !(labels[x].size() == 1 && labels[x][0] == t)) continue;
      owner[x] = c;
      ++forward_propagated;
      queue.push_back(x);
    }
  }

  // Backward: an unowned state whose successors (at least one) all belong to
  // one singleton component joins it.
  std::vector<std::vector<std::uint32_t>> succ(n);
  std::vector<std::vector<std::uint32_t>> pred(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (owner[s] != kUnowned) continue;
    succ[s] = successors_of(tokenizer, s);
    for (std::uint32_t x : succ[s]) {
      QUENLOR_INVARIANT(x < n, "dispatch successor " + std::to_string(x) + " is not a tokenizer state");
      pred[x].push_back(s);
    }
  }
  const auto joins = [&](std::uint32_t k) -> std::optional<std::uint64_t> {
    if (succ[k].empty()) return std::nullopt;
    const std::uint64_t c = owner[succ[k][0]];
    if (!is_singleton_owner(c)) return std::nullopt;
    for (std::uint32_t x : succ[k]) {
      if (owner[x] != c) return std::nullopt;
    }
    return c;
  };
  std::uint64_t propagated = 0;
  std::vector<std::uint32_t> work;
  for (std::uint32_t k = n; k-- > 0;) {
    if (owner[k] == kUnowned) work.push_back(k);
  }
  while (!work.empty()) {
    const std::uint32_t k = work.back();
    work.pop_back();
    if (owner[k] != kUnowned) continue;
    const std::optional<std::uint64_t> c = joins(k);
    if (!c) continue;
    owner[k] = *c;
    ++propagated;
    for (std::uint32_t p : pred[k]) {
      if (owner[p] == kUnowned) work.push_back(p);
    }
  }

  for (std::uint32_t l = 0; l < n; ++l) {
    if (owner[l] < r && !seeded[l]) lists[owner[l]].push_back(l);
  }
  const std::uint64_t remaining_unowned =
      static_cast<std::uint64_t>(std::count(owner.begin(), owner.end(), kUnowned));

  std::vector<ExtractedDispatchComponent> out;
  std::uint64_t build_failures = 0;
  for (std::uint64_t i = 0; i < r; ++i) {
    if (terminal_of_singleton[i] == kUnset) continue;
    std::optional<ExtractedDispatchComponent> component =
        extract_dispatch_component_from_states(tokenizer, dispatch->roots[i], std::move(lists[i]));
    if (component) {
      out.push_back(std::move(*component));
    } else {
      ++build_failures;
    }
  }
  if (report) {
    std::uint64_t augmented_states = 0;
    for (const ExtractedDispatchComponent& c : out) augmented_states += c.source_states.size();
    diag::line("[quenlor/profile][definition_dispatch_augmented] states=%u roots=%llu singleton_components=%llu "
               "initially_unowned=%llu label_assigned=%llu forward_propagated=%llu propagated=%llu "
               "remaining_unowned=%llu extracted_singletons=%zu build_failures=%llu augmented_states=%llu",
               n, static_cast<unsigned long long>(r), static_cast<unsigned long long>(singleton_components),
               static_cast<unsigned long long>(initially_unowned), static_cast<unsigned long long>(label_assigned),
               static_cast<unsigned long long>(forward_propagated), static_cast<unsigned long long>(propagated),
               static_cast<unsigned long long>(remaining_unowned), out.size(),
               static_cast<unsigned long long>(build_failures), static_cast<unsigned long long>(augmented_states));
  }
  return out;
}

}  // namespace quenlor::lexer
