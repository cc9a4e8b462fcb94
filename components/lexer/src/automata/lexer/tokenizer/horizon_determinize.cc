// Horizon determinization: the subset construction started from every
// physical state at once and cut at a byte-depth horizon. The mask walk never
// reads more bytes than the longest token, so a tokenizer exact up to that
// depth from every start serves it; states first reached at the horizon keep
// no transitions.
//
// Two variants. The fresh one numbers the closure of state 0 first, then the
// other distinct start closures in ascending source order, then expansion
// successors in queue order. The reusing one keeps the physical states as
// states 0..N-1 (state j standing for closure(j)) and only determinizes
// states whose closure is larger than themselves and the subsets those
// reach; when every byte target is its own closure it forms successors per
// byte class instead of per byte. Both are breadth-first, so a state's depth
// is its shortest distance from any start. The interning maps are looked up,
// never iterated: hash order reaches no state number.
#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "automata/lexer/tokenizer/subset_construction.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

using subset_construction::closure_of;
using subset_construction::representative_source_states;
using subset_construction::Subset;
using subset_construction::subset_metadata;
using Result = std::pair<FullTokenizerDeterminization, std::vector<std::uint32_t>>;

// Both roads' answer: the new tokenizer with each state's source subset and
// representative source state (no fallback root), and where each old start
// state went.
Result determinization_result(Tokenizer tokenizer, std::vector<Subset> subsets,
                              std::vector<std::uint32_t> source_states, std::vector<std::uint32_t> start_state_map) {
  Result result;
  result.first.tokenizer = std::move(tokenizer);
  result.first.tokenizer.invalidate_derived_caches();
  result.first.source_subsets = std::move(subsets);
  result.first.source_states = std::move(source_states);
  result.first.source_fallback_root = NO_TRANSITION;
  result.second = std::move(start_state_map);
  return result;
}

bool is_own_closure(std::span<const std::uint32_t> closure, std::uint32_t state) {
  return closure.size() == 1 && closure[0] == state;
}

bool add_work(std::size_t& work, std::size_t amount, std::size_t max_work) {
  work = amount > std::numeric_limits<std::size_t>::max() - work ? std::numeric_limits<std::size_t>::max()
                                                                  : work + amount;
  return work <= max_work;
}

// Per-byte successors of `members`: the union of the closures of every
// member's byte targets, one buffer per byte (sorted, deduplicated).
template <typename RowOf>
void per_byte_successors(const SingletonEpsilonClosures& closures, std::span<const std::uint32_t> members,
                         const RowOf& row_of, std::array<absl::InlinedVector<std::uint32_t, 8>, 256>& successors) {
  for (std::uint32_t member : members) {
    row_of(member, [&](std::uint8_t byte, std::uint32_t target) {
      const std::span<const std::uint32_t> closure = closure_of(closures, target);
      successors[byte].insert(successors[byte].end(), closure.begin(), closure.end());
    });
  }
  for (auto& buffer : successors) {
    if (buffer.size() < 2) continue;
    std::sort(buffer.begin(), buffer.end());
    buffer.erase(std::unique(buffer.begin(), buffer.end()), buffer.end());
  }
}

// The row of the successors per_byte_successors filled, emptying them: one
// unit of work per byte, each target from `target_of(subset)`. None past the
// work budget or when `target_of` gives none.
template <typename TargetOf>
std::optional<std::vector<CharTransition>> successor_row(
    std::array<absl::InlinedVector<std::uint32_t, 8>, 256>& successors, std::size_t& work, std::size_t max_work,
    const TargetOf& target_of) {
  std::vector<CharTransition> row;
  for (std::size_t byte = 0; byte < 256; ++byte) {
    auto& buffer = successors[byte];
    if (buffer.empty()) continue;
    if (!add_work(work, 1, max_work)) return std::nullopt;
    Subset subset(buffer.begin(), buffer.end());
    buffer.clear();
    const std::optional<std::uint32_t> target = target_of(std::move(subset));
    if (!target) return std::nullopt;
    row.push_back(CharTransition{static_cast<std::uint8_t>(byte), *target});
  }
  return row;
}

// A state's byte transitions grouped by target, in order of first
// appearance, and the bytes it has any transition on.
struct SuccessorGroups {
  absl::InlinedVector<std::pair<std::uint32_t, base::U8Set>, 8> groups;
  base::U8Set bytes;
};

std::uint8_t lowest_byte(const base::U8Set& set) { return *set.iter().next(); }

// The successor classes of a subset whose members' byte targets are all
// their own closures: refine the byte space by each member's target groups,
// then merge cells with the same target list. Classes come in order of their
// lowest byte, which is where a per-byte scan first meets their subset.
std::vector<std::pair<Subset, base::U8Set>> singleton_closed_successor_classes(std::span<const std::uint32_t> members,
                                                                         std::span<const SuccessorGroups> table) {
  struct Cell {
    base::U8Set bytes;
    absl::InlinedVector<std::uint32_t, 4> targets;
  };
  absl::InlinedVector<Cell, 16> cells{Cell{base::U8Set::all(), {}}};
  absl::InlinedVector<Cell, 16> next;
  for (std::uint32_t member : members) {
    const SuccessorGroups& groups = table[member];
    if (groups.groups.empty()) continue;
    next.clear();
    for (const Cell& cell : cells) {
      const base::U8Set rest = cell.bytes.intersection(groups.bytes.complement());
      if (!rest.is_empty()) next.push_back(Cell{rest, cell.targets});
      for (const auto& [target, bytes] : groups.groups) {
        const base::U8Set part = cell.bytes.intersection(bytes);
        if (part.is_empty()) continue;
        Cell split{part, cell.targets};
        split.targets.push_back(target);
        next.push_back(std::move(split));
      }
    }
    std::swap(cells, next);
  }
  std::vector<std::pair<Subset, base::U8Set>> classes;
  absl::flat_hash_map<Subset, std::size_t> index;
  for (Cell& cell : cells) {
    if (cell.targets.empty()) continue;
    std::sort(cell.targets.begin(), cell.targets.end());
    cell.targets.erase(std::unique(cell.targets.begin(), cell.targets.end()), cell.targets.end());
    Subset targets(cell.targets.begin(), cell.targets.end());
    const auto [it, fresh] = index.emplace(targets, classes.size());
    if (fresh) {
      classes.emplace_back(std::move(targets), cell.bytes);
    } else {
      classes[it->second].second.union_with(cell.bytes);
    }
  }
  std::sort(classes.begin(), classes.end(),
            [](const auto& a, const auto& b) { return lowest_byte(a.second) < lowest_byte(b.second); });
  return classes;
}

}  // namespace

std::optional<Result> Tokenizer::try_horizon_determinization_all_starts(std::size_t horizon, std::size_t max_states,
                                                                        std::size_t max_work) const {
  if (has_virtual_runtime() || horizon == 0 || max_states == 0 || max_work == 0 || !has_epsilon_transitions()) {
    return std::nullopt;
  }
  const std::shared_ptr<const SingletonEpsilonClosures> closures_ref = all_singleton_epsilon_closures();
  const SingletonEpsilonClosures& closures = *closures_ref;
  if (!closures.get(0)) return std::nullopt;

  DFA out(1);
  out.ensure_group_capacity(num_terminals_);
  const std::span<const base::U8Set> groups = dfa_.group_id_to_u8set();
  for (std::uint32_t t = 0; t < num_terminals_ && t < groups.size(); ++t) out.set_group_u8set(t, groups[t]);

  std::vector<Subset> subsets;
  absl::flat_hash_map<Subset, std::uint32_t> interned;
  std::deque<std::pair<std::uint32_t, std::size_t>> queue;
  const auto add = [&](Subset subset, std::size_t depth) {
    const std::uint32_t id = subsets.empty() ? 0 : out.add_state();
    auto [finalizers, futures] = subset_metadata(*this, subset);
    out.overwrite_state_metadata(id, std::move(finalizers), std::move(futures));
    interned.emplace(subset, id);
    subsets.push_back(std::move(subset));
    queue.emplace_back(id, depth);
    return id;
  };
  const std::span<const std::uint32_t> root = closures[0];
  add(Subset(root.begin(), root.end()), 0);

  std::vector<std::uint32_t> start_state_map(closures.size(), NO_TRANSITION);
  start_state_map[0] = 0;
  for (std::size_t s = 1; s < closures.size(); ++s) {
    const std::span<const std::uint32_t> closure = closures[s];
    Subset subset(closure.begin(), closure.end());
    if (const auto found = interned.find(subset); found != interned.end()) {
      start_state_map[s] = found->second;
      continue;
    }
    if (subsets.size() >= max_states) return std::nullopt;
    start_state_map[s] = add(std::move(subset), 0);
  }

  const auto source_row = [this](std::uint32_t member, const auto& emit) {
    TokenizerTransitionsIter it = transitions_from(member);
    while (const std::optional<CharTransition> edge = it.next()) emit(edge->byte, edge->target);
  };
  std::array<absl::InlinedVector<std::uint32_t, 8>, 256> successors;
  std::size_t work = 0;
  while (!queue.empty()) {
    const auto [state, depth] = queue.front();
    queue.pop_front();
    if (depth >= horizon) continue;
    const Subset members = subsets[state];  // a copy: `subsets` grows below
    per_byte_successors(closures, members, source_row, successors);
    std::optional<std::vector<CharTransition>> row =
        successor_row(successors, work, max_work, [&](Subset subset) -> std::optional<std::uint32_t> {
          if (const auto found = interned.find(subset); found != interned.end()) return found->second;
          if (subsets.size() >= max_states) return std::nullopt;
          return add(std::move(subset), depth + 1);
        });
    if (!row) return std::nullopt;
    out.set_transitions_from_sorted_entries(state, std::move(*row));
  }

  std::vector<std::uint32_t> source_states = representative_source_states(subsets, closures);

  return determinization_result(Tokenizer::from_parts(std::move(out), num_terminals_, exprs()), std::move(subsets),
                                std::move(source_states), std::move(start_state_map));
}

std::optional<Result> Tokenizer::try_reusing_horizon_determinization_all_starts(std::size_t horizon,
                                                                                std::size_t max_states,
                                                                                std::size_t max_work) const {
  if (has_virtual_runtime() || horizon == 0 || max_states == 0 || max_work == 0 || !has_epsilon_transitions()) {
    return std::nullopt;
  }
  const std::uint32_t n = num_states();
  if (n == 0 || max_states < n) return std::nullopt;
  const std::shared_ptr<const SingletonEpsilonClosures> closures_ref = all_singleton_epsilon_closures();
  const SingletonEpsilonClosures& closures = *closures_ref;
  if (closures.size() != n) return std::nullopt;
  DFA work_dfa = materialized_dfa();
  if (work_dfa.num_states() != n) return std::nullopt;
  work_dfa.ensure_group_capacity(num_terminals_);
  for (DFAState& state : work_dfa.states_mut()) state.epsilon_targets.clear();

  std::vector<Subset> subsets;
  std::vector<std::uint32_t> source_states;
  absl::flat_hash_map<Subset, std::uint32_t> interned;
  std::deque<std::pair<std::uint32_t, std::size_t>> queue;
  subsets.reserve(n);
  source_states.reserve(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::span<const std::uint32_t> closure = closures[j];
    subsets.emplace_back(closure.begin(), closure.end());
    source_states.push_back(j);
    interned.emplace(subsets.back(), j);  // the lowest j keeps a shared closure
    if (!is_own_closure(closure, j)) {
      auto [finalizers, futures] = subset_metadata(*this, closure);
      work_dfa.overwrite_state_metadata(j, std::move(finalizers), std::move(futures));
      queue.emplace_back(j, 0);
    }
  }

  // The groups table exists only when every byte target is its own closure.
  std::vector<SuccessorGroups> groups_table(n);
  bool grouped = true;
  for (std::uint32_t k = 0; k < n && grouped; ++k) {
    SuccessorGroups& entry = groups_table[k];
    for (const CharTransition& edge : work_dfa.transitions(k)) {
      const auto closure = closures.get(edge.target);
      if (!closure || !is_own_closure(*closure, edge.target)) {
        grouped = false;
        break;
      }
      auto it = std::find_if(entry.groups.begin(), entry.groups.end(),
                             [&](const auto& g) { return g.first == edge.target; });
      if (it == entry.groups.end()) {
        entry.groups.emplace_back(edge.target, base::U8Set());
        it = entry.groups.end() - 1;
      }
      it->second.insert(edge.byte);
      entry.bytes.insert(edge.byte);
    }
  }
  if (!grouped) groups_table.clear();

  struct Pending {
    std::uint32_t id;
    base::BitSet finalizers;
    base::BitSet futures;
  };
  std::vector<Pending> pending;
  std::vector<std::pair<std::uint32_t, std::vector<CharTransition>>> deferred;
  std::size_t work = 0;
  // Rows of reused states are read as source rows while the construction
  // runs: they change only at the very end.
  const auto source_row = [&work_dfa](std::uint32_t member, const auto& emit) {
    for (const CharTransition& edge : work_dfa.transitions(member)) emit(edge.byte, edge.target);
  };
  std::array<absl::InlinedVector<std::uint32_t, 8>, 256> successors;
  while (!queue.empty()) {
    const auto [state, depth] = queue.front();
    queue.pop_front();
    if (depth >= horizon) continue;
    const Subset members = subsets[state];  // a copy: `subsets` grows below
    const auto lookup_or_create = [&](Subset subset) -> std::optional<std::uint32_t> {
      if (const auto found = interned.find(subset); found != interned.end()) return found->second;
      if (subsets.size() >= max_states) return std::nullopt;
      const auto id = static_cast<std::uint32_t>(subsets.size());
      auto [finalizers, futures] = subset_metadata(*this, subset);
      pending.push_back(Pending{id, std::move(finalizers), std::move(futures)});
      interned.emplace(subset, id);
      subsets.push_back(std::move(subset));
      source_states.push_back(NO_TRANSITION);
      queue.emplace_back(id, depth + 1);
      return id;
    };
    std::vector<CharTransition> row;
    if (!grouped) {
      per_byte_successors(closures, members, source_row, successors);
      std::optional<std::vector<CharTransition>> read = successor_row(successors, work, max_work, lookup_or_create);
      if (!read) return std::nullopt;
      row = std::move(*read);
    } else {
      std::array<std::uint32_t, 256> targets;
      targets.fill(NO_TRANSITION);
      for (auto& [subset, bytes] : singleton_closed_successor_classes(members, groups_table)) {
        if (!add_work(work, static_cast<std::size_t>(bytes.count()), max_work)) return std::nullopt;
        const std::optional<std::uint32_t> target = lookup_or_create(std::move(subset));
        if (!target) return std::nullopt;
        base::U8SetIter it = bytes.iter();
        while (const std::optional<std::uint8_t> byte = it.next()) targets[*byte] = *target;
      }
      for (std::size_t byte = 0; byte < 256; ++byte) {
        if (targets[byte] != NO_TRANSITION) {
          row.push_back(CharTransition{static_cast<std::uint8_t>(byte), targets[byte]});
        }
      }
    }
    for (Pending& created : pending) {
      const std::uint32_t id = work_dfa.add_state();
      QUENLOR_INVARIANT(id == created.id, "horizon determinization created states out of order");
      work_dfa.overwrite_state_metadata(id, std::move(created.finalizers), std::move(created.futures));
    }
    pending.clear();
    if (state >= n) {
      work_dfa.set_transitions_from_sorted_entries(state, std::move(row));
    } else {
      deferred.emplace_back(state, std::move(row));
    }
  }
  for (auto& [state, row] : deferred) work_dfa.set_transitions_from_sorted_entries(state, std::move(row));

  std::vector<std::uint32_t> start_state_map(n);
  for (std::uint32_t j = 0; j < n; ++j) start_state_map[j] = j;
  return determinization_result(Tokenizer::from_parts(std::move(work_dfa), num_terminals_, exprs()),
                                std::move(subsets), std::move(source_states), std::move(start_state_map));
}

}  // namespace quenlor::lexer
