// The sparse direct-regular runtime's walks over the automaton; the steps
// over tabled frontiers, which also read the static tables, are the
// commit's (commit/direct_regular_advance.cc).
//
// Every query runs one closure walk (`walk_closure`): an explicit work stack
// and per-thread visited marks over automaton states, so neither long
// epsilon chains nor wide frontiers reach the call stack, each state is
// expanded once per walk, and a step allocates no visited set.
#include "runtime/constraint/direct_regular/direct_regular_runtime.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/direct_regular_support.h"
#include "runtime/constraint/direct_regular/direct_regular_steps.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

using namespace direct_regular;

// How a closure walk ended.
enum class Walk : std::uint8_t { Done, Stopped, Past };

// The walks' visited marks and work stack, one set per thread, reused by
// every walk: a walk stamps the states it meets, so nothing is cleared or
// allocated per step. A walk over more than `kKeptWalkStates` states, or one
// that starts inside another, uses a scratch of its own, so what a thread
// keeps stays under about 8 MiB.
struct WalkScratch {
  static constexpr std::size_t kKeptWalkStates = std::size_t{1} << 20;
  std::vector<std::uint32_t> stamps;
  std::vector<std::uint32_t> work;
  std::uint32_t stamp = 0;
  bool busy = false;

  void begin(std::size_t n) {
    if (stamps.size() < n) stamps.resize(n, 0);
    if (++stamp == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      stamp = 1;
    }
    work.clear();
  }
  // True the first time `s` is met in this walk.
  bool mark(std::uint32_t s) {
    if (stamps[s] == stamp) return false;
    stamps[s] = stamp;
    return true;
  }
};

// The scratch of one walk over `n` states: the thread's kept scratch when it
// is free and `n` is small enough, else one of its own. The kept scratch is
// one per thread for every walk, and is freed however the walk ends.
class WalkScratchLease {
 public:
  explicit WalkScratchLease(std::size_t n)
      : scratch_(n <= WalkScratch::kKeptWalkStates && !kept().busy ? &kept() : &own_) {
    scratch_->busy = true;
    scratch_->begin(n);
  }
  ~WalkScratchLease() { scratch_->busy = false; }
  WalkScratchLease(const WalkScratchLease&) = delete;
  WalkScratchLease& operator=(const WalkScratchLease&) = delete;

  WalkScratch& operator*() const { return *scratch_; }

 private:
  static WalkScratch& kept() {
    thread_local WalkScratch scratch;
    return scratch;
  }

  WalkScratch own_;
  WalkScratch* scratch_;
};

// Visits once each state that the encoded `values` stand for (0: every start
// state) and every state their epsilon moves reach, keeping only the states
// `keep` accepts (seeds included); `visit(s)` answers false to stop the walk.
// A seed or an epsilon target past the automaton gives up the walk (Past)
// before anything reads it.
template <typename Keep, typename Visit>
Walk walk_closure(const grammar::DirectRegularAutomaton& a, std::span<const std::uint32_t> values, Keep&& keep,
                  Visit&& visit) {
  const std::size_t n = a.states.size();
  const WalkScratchLease lease(n);
  WalkScratch& scratch = *lease;
  const auto push = [&](std::uint32_t s) {
    if (s >= n) return false;
    if (keep(s) && scratch.mark(s)) scratch.work.push_back(s);
    return true;
  };
  for (const std::uint32_t v : values) {
    if (v == 0) {
      for (const std::uint32_t s : a.start_states) {
        if (!push(s)) return Walk::Past;
      }
    } else if (!push(v - 1)) {
      return Walk::Past;
    }
  }
  while (!scratch.work.empty()) {
    const std::uint32_t s = scratch.work.back();
    scratch.work.pop_back();
    if (!visit(s)) return Walk::Stopped;
    for (const std::uint32_t e : a.states[s].epsilons) {
      if (!push(e)) return Walk::Past;
    }
  }
  return Walk::Done;
}

constexpr auto kEveryState = [](std::uint32_t) { return true; };

// Per terminal the sorted values (t + 1) the states of `values` reach, for
// terminals `take` accepts; none when the walk gives up.
template <typename Take>
std::optional<std::map<std::uint32_t, std::vector<std::uint32_t>>> advance_lists(
    const grammar::DirectRegularAutomaton& a, std::span<const std::uint32_t> values, Take&& take) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> lists;
  const Walk walk = walk_closure(a, values, kEveryState, [&](std::uint32_t s) {
    for (const auto& [terminal, targets] : a.states[s].transitions) {
      if (!take(terminal)) continue;
      auto& list = lists[terminal];
      for (const std::uint32_t t : targets) list.push_back(t + 1);
    }
    return true;
  });
  if (walk == Walk::Past) return std::nullopt;
  for (auto& [terminal, list] : lists) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return lists;
}

std::optional<DirectRegularDynamicFrontierCacheEntry> compute_frontier(const Constraint& constraint,
                                                                       const ParserGss& stacks) {
  const std::uint32_t num_terminals = constraint.retained_table().num_terminals;
  const TopValues tops = top_values(stacks);
  auto lists = advance_lists(*constraint.direct_regular_automaton, tops,
                             [&](std::uint32_t terminal) { return terminal < num_terminals; });
  if (!lists) return std::nullopt;
  DirectRegularDynamicFrontierCacheEntry entry{stacks, base::BitSet(num_terminals), nullptr};
  auto table = std::make_shared<DirectRegularAdvanceTable>();
  for (auto& [terminal, list] : *lists) {
    if (list.empty()) continue;
    entry.actionable_terminals.set(terminal);
    table->emplace_back(terminal, std::make_shared<const std::vector<std::uint32_t>>(std::move(list)));
  }
  entry.advance_by_terminal = std::move(table);
  return entry;
}

}  // namespace

namespace direct_regular {

TopValues top_values(const ParserGss& stacks) {
  TopValues out;
  stacks.for_each_top_value([&](std::uint32_t v) { out.push_back(v); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ParserGss one_value_stacks(std::span<const std::uint32_t> values, const DisallowAlternatives& acc) {
  if (values.size() == 1) return ParserGss::from_single_stack({values[0]}, acc);
  std::vector<ParserGss::Stack> stacks;
  stacks.reserve(values.size());
  for (const std::uint32_t v : values) stacks.emplace_back(std::vector<std::uint32_t>{v}, acc);
  return ParserGss::from_stacks(stacks);
}

std::optional<std::vector<std::uint32_t>> targets_of(const grammar::DirectRegularAutomaton& a,
                                                     const artifact::DirectRegularTerminalSupport* support,
                                                     std::span<const std::uint32_t> values,
                                                     std::uint32_t terminal) {
  const auto keep = [&](std::uint32_t s) { return support == nullptr || support->contains(s, terminal); };
  std::vector<std::uint32_t> out;
  const Walk walk = walk_closure(a, values, keep, [&](std::uint32_t s) {
    const grammar::DirectRegularState& state = a.states[s];
    if (const auto it = state.transitions.find(terminal); it != state.transitions.end()) {
      for (const std::uint32_t t : it->second) out.push_back(t + 1);
    }
    return true;
  });
  if (walk == Walk::Past) return std::nullopt;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace direct_regular

std::optional<DirectRegularDynamicFrontierCacheEntry> direct_regular_dynamic_frontier(const Constraint& constraint,
                                                                                      const ParserGss& stacks) {
  if (!uses_sparse_direct_regular_runtime(constraint) || stacks.max_depth() != 1) return std::nullopt;
  const std::optional<std::uintptr_t> key = frontier_key(stacks);
  artifact::DirectRegularRuntimeCaches* caches = key ? chosen_caches(constraint) : nullptr;
  if (caches != nullptr) {
    if (auto hit = caches->find_frontier(*key)) return hit;
  }
  std::optional<DirectRegularDynamicFrontierCacheEntry> entry = compute_frontier(constraint, stacks);
  if (!entry || caches == nullptr) return entry;
  return caches->insert_frontier(*key, std::move(*entry));
}

std::optional<bool> sparse_direct_regular_gss_is_complete(const Constraint& constraint, const ParserGss& stacks) {
  if (!uses_sparse_direct_regular_runtime(constraint) || stacks.max_depth() != 1) return std::nullopt;
  const grammar::DirectRegularAutomaton& a = *constraint.direct_regular_automaton;
  const TopValues tops = top_values(stacks);
  switch (walk_closure(a, tops, kEveryState, [&](std::uint32_t s) { return !a.states[s].is_accepting; })) {
    case Walk::Stopped:
      return true;
    case Walk::Done:
      return false;
    case Walk::Past:
      break;
  }
  return std::nullopt;
}

std::vector<base::BitSet> direct_regular_shift_rows(const grammar::DirectRegularAutomaton& automaton,
                                                     std::uint32_t num_terminals) {
  const std::size_t n = automaton.states.size();
  std::vector<base::BitSet> rows(n + 1, base::BitSet(num_terminals));
  for (std::size_t value = 0; value <= n; ++value) {
    const std::uint32_t one[1] = {static_cast<std::uint32_t>(value)};
    base::BitSet& row = rows[value];
    const Walk walk = walk_closure(automaton, one, kEveryState, [&](std::uint32_t s) {
      for (const auto& [terminal, targets] : automaton.states[s].transitions) {
        if (terminal < num_terminals) row.set(terminal);
      }
      return true;
    });
    if (walk == Walk::Past) row = base::BitSet(num_terminals);
  }
  return rows;
}

void install_direct_regular_terminal_support(Constraint& constraint) {
  if (!uses_sparse_direct_regular_runtime(constraint)) {
    constraint.dynamic_tables.dynamic_mask_vocab.set_direct_regular_terminal_support(nullptr);
    return;
  }
  auto support = std::make_shared<const artifact::DirectRegularTerminalSupport>(
      artifact::DirectRegularTerminalSupport::build(*constraint.direct_regular_automaton,
                                                    constraint.retained_table().num_terminals));
  constraint.dynamic_tables.dynamic_mask_vocab.set_direct_regular_terminal_support(std::move(support));
}

}  // namespace quenlor::runtime

namespace quenlor::runtime {

// ---- Hot frontiers.

std::shared_ptr<const DirectRegularAdvanceTable> direct_regular_frontier_advances(
    const Constraint& constraint, const DirectRegularTargets& frontier) {
  auto out = std::make_shared<DirectRegularAdvanceTable>();
  if (!constraint.direct_regular_automaton || !frontier) return out;
  // The start marker has no place in a stored frontier.
  if (std::find(frontier->begin(), frontier->end(), 0u) != frontier->end()) return out;
  auto lists = advance_lists(*constraint.direct_regular_automaton, *frontier, kEveryState);
  if (!lists) return out;
  for (auto& [terminal, list] : *lists) {
    if (!list.empty()) out->emplace_back(terminal, std::make_shared<const std::vector<std::uint32_t>>(std::move(list)));
  }
  return out;
}

artifact::DirectRegularDynamicHotFrontier direct_regular_dynamic_hot_frontier_summary(
    const Constraint& constraint, DirectRegularTargets frontier_states,
    std::shared_ptr<const DirectRegularAdvanceTable> advance_by_terminal) {
  const std::uint32_t num_terminals = constraint.template_parser ? constraint.template_parser->terminal_count
                                                                 : constraint.retained_table().num_terminals;
  artifact::DirectRegularDynamicHotFrontier out;
  out.actionable_terminals = base::BitSet(num_terminals);
  for (const auto& [terminal, targets] : *advance_by_terminal) {
    if (terminal < num_terminals) out.actionable_terminals.set(terminal);
  }
  out.empty_acc_frontier = one_value_stacks(*frontier_states, DisallowAlternatives());
  out.frontier_states = std::move(frontier_states);
  out.advance_by_terminal = std::move(advance_by_terminal);
  return out;
}

std::vector<artifact::DirectRegularDynamicHotFrontier> compute_direct_regular_dynamic_hot_frontiers(
    const Constraint& constraint, bool profile) {
  std::vector<artifact::DirectRegularDynamicHotFrontier> out;
  if (constraint.template_parser || !constraint.direct_regular_automaton) return out;
  if (!uses_sparse_direct_regular_runtime(constraint)) return out;
  const grammar::DirectRegularAutomaton& a = *constraint.direct_regular_automaton;
  const std::size_t n = a.states.size();
  if (n < kHotFrontierMinStates) return out;
  // Work below each state, its epsilon targets first (Kahn's order).
  std::vector<std::size_t> pending(n);
  std::vector<std::vector<std::uint32_t>> dependants(n);
  std::vector<std::uint32_t> queue;
  for (std::size_t s = 0; s < n; ++s) {
    pending[s] = a.states[s].epsilons.size();
    for (const std::uint32_t e : a.states[s].epsilons) {
      if (e >= n) return out;
      dependants[e].push_back(static_cast<std::uint32_t>(s));
    }
    if (pending[s] == 0) queue.push_back(static_cast<std::uint32_t>(s));
  }
  std::vector<std::uint64_t> work(n, 0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t s = queue[head];
    std::uint64_t w = 0;
    for (const auto& [terminal, targets] : a.states[s].transitions) w += targets.size();
    for (const std::uint32_t e : a.states[s].epsilons) {
      w = work[e] > std::numeric_limits<std::uint64_t>::max() - w ? std::numeric_limits<std::uint64_t>::max()
                                                                   : w + work[e];
    }
    work[s] = w;
    for (const std::uint32_t d : dependants[s]) {
      if (--pending[d] == 0) queue.push_back(d);
    }
  }
  if (queue.size() < n) return out;  // an epsilon cycle
  const auto& support = constraint.dynamic_tables.dynamic_mask_vocab.direct_regular_terminal_support();
  const auto support_count = [&](std::uint32_t s) -> std::uint16_t {
    if (!support || s >= support->roots.size()) return 0;
    return support->node_counts[support->roots[s]];
  };
  std::uint32_t primary = 0;
  for (std::uint32_t s = 1; s < n; ++s) {
    if (std::tuple(support_count(s), work[s], s) > std::tuple(support_count(primary), work[primary], primary)) {
      primary = s;
    }
  }
  if (work[primary] < 64) return out;
  auto first = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{primary + 1});
  auto advances = direct_regular_frontier_advances(constraint, first);
  DirectRegularTargets second;
  for (const auto& [terminal, targets] : *advances) {
    if (targets->size() >= 64 && (!second || targets->size() >= second->size())) second = targets;
  }
  out.push_back(direct_regular_dynamic_hot_frontier_summary(constraint, first, advances));
  if (second && !same_frontier(second, first)) {
    out.push_back(direct_regular_dynamic_hot_frontier_summary(constraint, second,
                                                              direct_regular_frontier_advances(constraint, second)));
  }
  if (const diag::Sink lines = diag::Sink::when(profile); lines.on()) {
    std::string widths = "[";
    for (std::size_t i = 0; i < out.size(); ++i) {
      widths += (i ? ", " : "") + std::to_string(out[i].frontier_states->size());
    }
    lines.line("[quenlor/profile][dynamic_hot_frontiers] primary_state=%u primary_support=%u primary_work=%llu "
               "summaries=%zu widths=%s]",
               primary + 1, static_cast<unsigned>(support_count(primary)),
               static_cast<unsigned long long>(work[primary]), out.size(), widths.c_str());
  }
  return out;
}

}  // namespace quenlor::runtime
