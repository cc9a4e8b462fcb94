// The compact direct-regular table: presence sets and wide-frontier
// descriptors of an automaton whose epsilon edges are acyclic, and no action
// rows. What a shift does stays in the automaton, which whoever reads the
// table walks itself; the numbering is the row table's (state 0 the start,
// state i + 1 automaton state i), so presence sets and descriptors mean the
// same in both.
//
// Every state is finished after its epsilon targets, so both its presence
// set and its frontier on a terminal are unions of finished results.
// Frontiers live in the persistent target sets: equal sets share one id and
// carry their size, so recording one costs no walk over its members.
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/settings.h"
#include "glr/table/build/direct_regular.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"

namespace quenlor::glr::build {
namespace {

using Clock = std::chrono::steady_clock;

// Singletons of table state ids, built once per id.
class SingletonSets {
 public:
  explicit SingletonSets(DirectRegularPersistentTargetSets& sets, std::size_t universe)
      : sets_(sets), cache_(universe, kNone) {}

  std::uint32_t of(std::uint32_t x) {
    std::uint32_t& slot = cache_[x];
    if (slot != kNone) return slot;
    std::uint32_t node = sets_.intern_leaf(std::uint64_t{1} << (x % 64));
    const std::uint64_t word = x / 64;
    for (std::uint32_t k = 1; k <= sets_.levels(); ++k) {
      const std::uint32_t empty = sets_.empty_root(k - 1);
      node = (word >> (k - 1)) & 1 ? sets_.intern_branch(k, empty, node) : sets_.intern_branch(k, node, empty);
    }
    slot = node;
    return node;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  DirectRegularPersistentTargetSets& sets_;
  std::vector<std::uint32_t> cache_;
};

}  // namespace

std::optional<GLRTable> try_build_compact_direct_regular_table(const AnalyzedGrammar& grammar,
                                                               const Settings& settings) {
  if (!grammar.direct_regular_automaton) return std::nullopt;
  const grammar::DirectRegularAutomaton& a = *grammar.direct_regular_automaton;
  if (a.states.empty() || a.start_states.empty()) return std::nullopt;
  const Clock::time_point start = Clock::now();
  const std::size_t n = a.states.size();
  const std::uint32_t num_terminals = grammar.num_terminals;

  std::vector<std::vector<std::uint32_t>> predecessors(n);
  std::vector<std::size_t> remaining(n);
  std::vector<std::uint64_t> target_counts(num_terminals, 0);
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < n; ++s) {
    const grammar::DirectRegularState& state = a.states[s];
    remaining[s] = state.epsilons.size();
    if (remaining[s] == 0) queue.push_back(static_cast<std::uint32_t>(s));
    for (std::uint32_t e : state.epsilons) {
      if (e >= n) return std::nullopt;
      predecessors[e].push_back(static_cast<std::uint32_t>(s));
    }
    for (const auto& [t, targets] : state.transitions) {
      if (t >= num_terminals) return std::nullopt;
      for (std::uint32_t u : targets) {
        if (u >= n) return std::nullopt;
      }
      std::uint64_t& count = target_counts[t];
      count = targets.size() > std::numeric_limits<std::uint64_t>::max() - count
                  ? std::numeric_limits<std::uint64_t>::max()
                  : count + targets.size();
    }
  }

  const std::uint64_t presence_len = static_cast<std::uint64_t>(num_terminals) + 1;
  std::vector<base::BitSet> presence(n, base::BitSet(presence_len));
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    const grammar::DirectRegularState& state = a.states[s];
    base::BitSet& bits = presence[s];
    for (const auto& [t, targets] : state.transitions) bits.set(t);
    if (state.is_accepting) bits.set(num_terminals);
    for (std::uint32_t e : state.epsilons) bits.union_with(presence[e]);
    order.push_back(s);
    for (std::uint32_t p : predecessors[s]) {
      if (--remaining[p] == 0) queue.push_back(p);
    }
  }
  if (order.size() < n) return std::nullopt;  // an epsilon cycle: the row builder takes it

  base::BitSet start_presence(presence_len);
  for (std::uint32_t s : a.start_states) {
    if (s >= n) return std::nullopt;
    start_presence.union_with(presence[s]);
  }
  if (n >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  std::vector<std::uint32_t> candidates;
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    if (target_counts[t] >= kWideFrontierThreshold) candidates.push_back(t);
  }
  DirectRegularPersistentTargetSets sets(n + 1);
  SingletonSets singletons(sets, n + 1);
  const std::uint32_t top = sets.levels();
  std::size_t max_frontier = 0;
  // Keyed by set id, so a set keeps the first (source, terminal) that
  // reached it; the descriptors are sorted afterwards, so the map's order
  // never shows.
  absl::flat_hash_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> frontiers;
  auto record = [&](std::uint32_t set, std::uint32_t source, std::uint32_t terminal) {
    const std::size_t size = sets.nodes()[set].count;
    if (size > max_frontier) {
      max_frontier = size;
      frontiers.clear();
    }
    if (size >= kWideFrontierThreshold && size == max_frontier) frontiers.try_emplace(set, source, terminal);
  };
  std::vector<std::uint32_t> set_of(n);
  for (std::uint32_t t : candidates) {
    std::fill(set_of.begin(), set_of.end(), sets.empty_root(top));
    for (std::uint32_t s : order) {
      const grammar::DirectRegularState& state = a.states[s];
      std::uint32_t set = sets.empty_root(top);
      if (auto it = state.transitions.find(t); it != state.transitions.end()) {
        for (std::uint32_t u : it->second) set = sets.set_union(top, set, singletons.of(u + 1));
      }
      for (std::uint32_t e : state.epsilons) set = sets.set_union(top, set, set_of[e]);
      set_of[s] = set;
      record(set, s + 1, t);
    }
    std::uint32_t start_set = sets.empty_root(top);
    for (std::uint32_t s : a.start_states) start_set = sets.set_union(top, start_set, set_of[s]);
    record(start_set, 0, t);
  }

  std::vector<DirectRegularWideFrontierDescriptor> descriptors;
  descriptors.reserve(frontiers.size());
  for (const auto& [set, origin] : frontiers) {
    descriptors.push_back({origin.first, origin.second, sets.materialize(set)});
  }
  std::sort(descriptors.begin(), descriptors.end(), [](const auto& x, const auto& y) {
    return std::pair(x.source_state, x.terminal) < std::pair(y.source_state, y.terminal);
  });

  GLRTable table = direct_regular_table_shell(n, num_terminals);
  table.advance.reserve(n + 1);
  table.advance.push_back(std::move(start_presence));
  for (base::BitSet& bits : presence) table.advance.push_back(std::move(bits));
  table.direct_regular_wide_frontiers = std::move(descriptors);

  if (settings.profile_compile) {
    std::size_t support_words = 0;
    for (const base::BitSet& bits : table.advance) support_words += bits.word_count();
    std::size_t union_memo = 0;
    for (std::uint32_t k = 0; k <= top; ++k) union_memo += sets.memo_size(k);
    diag::line("[quenlor/profile][direct_regular_compact_table] states=%u support_words=%zu "
               "wide_candidate_terminals=%zu maximum_frontier=%zu wide_frontiers=%zu persistent_nodes=%zu "
               "union_memo=%zu total_ms=%.3f",
               table.num_states, support_words, candidates.size(), max_frontier,
               table.direct_regular_wide_frontiers.size(), sets.nodes().size(), union_memo, ms_since(start));
  }
  return table;
}

}  // namespace quenlor::glr::build
