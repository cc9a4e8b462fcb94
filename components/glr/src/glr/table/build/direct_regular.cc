// The direct-regular table builder: the closure road, assembly, profile lines
// and the persistent target sets.
#include "glr/table/build/direct_regular.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "quenlor/base/topological_peel.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::build {
namespace {

using Clock = std::chrono::steady_clock;


// Whether some epsilon edge leaves the state range; checked up front only
// when profiling, so the statistics never index past the states.
bool has_bad_epsilon(const grammar::DirectRegularAutomaton& a) {
  for (const grammar::DirectRegularState& s : a.states) {
    for (std::uint32_t e : s.epsilons) {
      if (e >= a.states.size()) return true;
    }
  }
  return false;
}

void print_topology(const grammar::DirectRegularAutomaton& a) {
  const std::size_t n = a.states.size();
  std::size_t accepting = 0, edges = 0, forward = 0, backward = 0, self = 0;
  std::size_t out0 = 0, out1 = 0, out_many = 0, max_out = 0, terminal_edges = 0, terminal_targets = 0;
  for (std::size_t s = 0; s < n; ++s) {
    const grammar::DirectRegularState& st = a.states[s];
    accepting += st.is_accepting ? 1 : 0;
    edges += st.epsilons.size();
    for (std::uint32_t e : st.epsilons) {
      forward += e > s ? 1 : 0;
      backward += e < s ? 1 : 0;
      self += e == s ? 1 : 0;
    }
    const std::size_t out = st.epsilons.size();
    (out == 0 ? out0 : out == 1 ? out1 : out_many) += 1;
    max_out = std::max(max_out, out);
    terminal_edges += st.transitions.size();
    for (const auto& [t, targets] : st.transitions) terminal_targets += targets.size();
  }
  const std::size_t placed = base::topological_peel_count(n, [&](std::size_t s, auto visit) {
    for (const std::uint32_t e : a.states[s].epsilons) visit(e);
  });
  diag::line("[quenlor/profile][direct_regular_topology] states=%zu start_states=%zu accepting=%zu "
             "epsilon_edges=%zu epsilon_forward=%zu epsilon_backward=%zu epsilon_self=%zu "
             "epsilon_outdegree_zero=%zu epsilon_outdegree_one=%zu epsilon_outdegree_many=%zu "
             "max_epsilon_outdegree=%zu terminal_edges=%zu terminal_targets=%zu epsilon_topological_states=%zu "
             "epsilon_dag=%s",
             n, a.start_states.size(), accepting, edges, forward, backward, self, out0, out1, out_many, max_out,
             terminal_edges, terminal_targets, placed, placed == n ? "true" : "false");
}

void print_shape(const std::vector<ActionRow>& rows, std::size_t max_frontier) {
  std::size_t entries = 0, targets = 0, stack_shift_actions = 0, accepts = 0;
  for (const ActionRow& row : rows) {
    for (auto it = row.begin(); it != row.end(); ++it) {
      const Action& a = *(*it).second;
      ++entries;
      if (a.as<action::Shift>() != nullptr) {
        ++targets;
      } else if (const auto* r = a.as<action::ReplaceShifts>()) {
        targets += r->list().size();
      } else if (const auto* s = a.as<action::StackShifts>()) {
        targets += s->shifts.size();
        ++stack_shift_actions;
      } else if (a.as<action::Accept>() != nullptr) {
        ++accepts;
      }
    }
  }
  diag::line("[quenlor/profile][direct_regular_table_shape] rows=%zu action_entries=%zu shift_targets=%zu "
             "stack_shift_actions=%zu accept_actions=%zu max_frontier=%zu",
             rows.size(), entries, targets, stack_shift_actions, accepts, max_frontier);
}

// Closure rows of automaton states [0, N) on the compile pool, one workspace
// per task; nothing when any closure declines.
std::optional<std::vector<DirectRegularRow>> closure_state_rows(const grammar::DirectRegularAutomaton& a,
                                                                std::uint32_t num_terminals) {
  const std::size_t n = a.states.size();
  std::vector<std::optional<DirectRegularRow>> rows(n);
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    DirectRegularClosureWorkspace workspace(n);
    std::vector<std::uint32_t> seed(1);
    for (std::size_t s = r.begin(); s != r.end(); ++s) {
      seed[0] = static_cast<std::uint32_t>(s);
      rows[s] = direct_regular_closure_row(a, num_terminals, seed, workspace, true);
    }
  });
  std::vector<DirectRegularRow> out;
  out.reserve(n);
  for (std::optional<DirectRegularRow>& row : rows) {
    if (!row) return std::nullopt;
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

SharedTargets DirectRegularClosureWorkspace::intern_replace_targets(std::size_t start, std::size_t end) {
  QUENLOR_INVARIANT(start <= end && end <= pairs.size(),
                    "direct-regular replace targets: pair range " + std::to_string(start) + ".." +
                        std::to_string(end) + " outside " + std::to_string(pairs.size()) + " pairs");
  scratch.clear();
  for (std::size_t i = start; i < end; ++i) scratch.push_back(pairs[i].second);
  return intern_target_list(lists, scratch);
}

std::optional<DirectRegularRow> direct_regular_closure_row(const grammar::DirectRegularAutomaton& automaton,
                                                           std::uint32_t num_terminals,
                                                           const std::vector<std::uint32_t>& seeds,
                                                           DirectRegularClosureWorkspace& w, bool advance_stamp) {
  const std::size_t n = automaton.states.size();
  if (advance_stamp) {
    if (w.stamp == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(w.stamps.begin(), w.stamps.end(), 0);
      w.stamp = 1;
    } else {
      ++w.stamp;
    }
  }
  w.stack.clear();
  w.pairs.clear();
  w.stack.assign(seeds.begin(), seeds.end());
  bool accepting = false;
  while (!w.stack.empty()) {
    const std::uint32_t s = w.stack.back();
    w.stack.pop_back();
    if (s >= n) return std::nullopt;
    if (w.stamps[s] == w.stamp) continue;
    w.stamps[s] = w.stamp;
    const grammar::DirectRegularState& state = automaton.states[s];
    accepting = accepting || state.is_accepting;
    w.stack.insert(w.stack.end(), state.epsilons.begin(), state.epsilons.end());
    for (const auto& [t, targets] : state.transitions) {
      if (t >= num_terminals) return std::nullopt;
      for (std::uint32_t u : targets) {
        if (u >= n) return std::nullopt;
        w.pairs.emplace_back(t, u + 1);
      }
    }
  }
  std::sort(w.pairs.begin(), w.pairs.end());
  w.pairs.erase(std::unique(w.pairs.begin(), w.pairs.end()), w.pairs.end());

  std::vector<std::pair<std::uint32_t, Action>> entries;
  base::BitSet presence(static_cast<std::uint64_t>(num_terminals) + 1);
  WidestTerminal widest;
  for (std::size_t i = 0; i < w.pairs.size();) {
    std::size_t j = i + 1;
    while (j < w.pairs.size() && w.pairs[j].first == w.pairs[i].first) ++j;
    Action action = j - i == 1 ? Action::shift(w.pairs[i].second, true)
                               : Action(action::ReplaceShifts{w.intern_replace_targets(i, j)});
    push_direct_regular_row_entry(entries, presence, widest, num_terminals, w.pairs[i].first, std::move(action));
    i = j;
  }
  if (accepting) push_direct_regular_row_entry(entries, presence, widest, num_terminals, kEndOfInput, Action::accept());
  return DirectRegularRow{ActionRow::from_sorted_entries(std::move(entries)), std::move(presence), widest};
}

GLRTable direct_regular_table_shell(std::size_t states, std::uint32_t num_terminals) {
  GLRTable table;
  table.num_states = static_cast<std::uint32_t>(states + 1);
  table.num_terminals = num_terminals;
  table.num_rules = 0;
  table.construction = GlrTableConstruction::LegacyRowBisim;
  table.admission_policy = AdmissionPolicy::RowPresenceExact;
  table.goto_.resize(states + 1);
  return table;
}

std::optional<GLRTable> try_build_direct_regular_table(const AnalyzedGrammar& grammar, const Settings& settings) {
  if (!grammar.direct_regular_automaton) return std::nullopt;
  const grammar::DirectRegularAutomaton& a = *grammar.direct_regular_automaton;
  if (a.states.empty() || a.start_states.empty()) return std::nullopt;
  const std::uint32_t num_terminals = grammar.num_terminals;
  const std::size_t n = a.states.size();

  const bool profile = settings.direct_regular_profile;
  const Clock::time_point start = Clock::now();
  if (profile) {
    if (has_bad_epsilon(a)) return std::nullopt;
    print_topology(a);
  }
  const Clock::time_point rows_start = Clock::now();

  std::vector<DirectRegularRow> state_rows;
  DirectRegularRow start_row;
  std::optional<DirectRegularDagRows> dag;
  if (settings.direct_regular_dag_rows) dag = direct_regular_dag_rows(a, num_terminals);
  if (dag) {
    state_rows = std::move(dag->state_rows);
    start_row = std::move(dag->start_row);
  } else {
    DirectRegularClosureWorkspace own(n, 1);
    std::optional<DirectRegularRow> first = direct_regular_closure_row(a, num_terminals, a.start_states, own, false);
    if (!first) return std::nullopt;
    start_row = std::move(*first);
    std::optional<std::vector<DirectRegularRow>> rows = closure_state_rows(a, num_terminals);
    if (!rows) return std::nullopt;
    state_rows = std::move(*rows);
  }

  const double rows_ms = ms_since(rows_start);
  const Clock::time_point descriptor_start = Clock::now();
  std::vector<WideFrontierCandidate> candidates;
  std::vector<const ActionRow*> row_refs;
  row_refs.reserve(n + 1);
  row_refs.push_back(&start_row.row);
  for (const DirectRegularRow& r : state_rows) row_refs.push_back(&r.row);
  auto add_candidate = [&](std::uint32_t state, const DirectRegularRow& r) {
    if (r.widest) candidates.push_back({state, r.widest->first, r.widest->second});
  };
  add_candidate(0, start_row);
  for (std::size_t i = 0; i < n; ++i) add_candidate(static_cast<std::uint32_t>(i + 1), state_rows[i]);
  std::size_t max_frontier = 0;
  for (const WideFrontierCandidate& c : candidates) max_frontier = std::max(max_frontier, c.width);
  std::vector<DirectRegularWideFrontierDescriptor> descriptors = select_wide_frontier_descriptors(candidates, row_refs);
  const double descriptor_ms = ms_since(descriptor_start);

  if (n >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  GLRTable table = direct_regular_table_shell(n, num_terminals);
  table.action.reserve(n + 1);
  table.advance.reserve(n + 1);
  table.action.push_back(std::move(start_row.row));
  table.advance.push_back(std::move(start_row.presence));
  for (DirectRegularRow& r : state_rows) {
    table.action.push_back(std::move(r.row));
    table.advance.push_back(std::move(r.presence));
  }
  table.direct_regular_wide_frontiers = std::move(descriptors);
  if (profile) {
    print_shape(table.action, max_frontier);
    diag::line("[quenlor/profile][direct_regular_table_detail] automaton_states=%zu table_states=%zu rows_ms=%.3f "
               "descriptor_ms=%.3f total_ms=%.3f",
               n, n + 1, rows_ms, descriptor_ms, ms_since(start));
  }
  return table;
}

// ---- persistent target sets ----

DirectRegularPersistentTargetSets::DirectRegularPersistentTargetSets(std::size_t universe) {
  const std::size_t words = (universe + 63) / 64;
  levels_ = universe <= 64 ? 0 : static_cast<std::uint32_t>(std::bit_width(words - 1));
  branches_.resize(levels_ + 1);
  unions_.resize(levels_ + 1);
  empty_.push_back(intern_leaf(0));
  for (std::uint32_t k = 1; k <= levels_; ++k) empty_.push_back(intern_branch(k, empty_[k - 1], empty_[k - 1]));
}

std::uint32_t DirectRegularPersistentTargetSets::append(Node node) {
  QUENLOR_INVARIANT(nodes_.size() < std::numeric_limits<std::uint32_t>::max(),
                    "persistent target sets: node ids exhausted");
  nodes_.push_back(node);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t DirectRegularPersistentTargetSets::intern_leaf(std::uint64_t bits) {
  auto it = leaves_.find(bits);
  if (it != leaves_.end()) return it->second;
  const std::uint32_t id = append(Node{true, 0, 0, static_cast<std::uint32_t>(std::popcount(bits)), bits});
  leaves_.emplace(bits, id);
  return id;
}

std::uint32_t DirectRegularPersistentTargetSets::intern_branch(std::uint32_t level, std::uint32_t left,
                                                               std::uint32_t right) {
  QUENLOR_INVARIANT(level < branches_.size() && left < nodes_.size() && right < nodes_.size(),
                    "persistent target sets: branch of unknown nodes or level");
  auto& index = branches_[level];
  auto it = index.find(IdPair{left, right});
  if (it != index.end()) return it->second;
  const std::uint32_t id = append(Node{false, left, right, nodes_[left].count + nodes_[right].count, 0});
  index.emplace(IdPair{left, right}, id);
  return id;
}

std::uint32_t DirectRegularPersistentTargetSets::set_union(std::uint32_t level, std::uint32_t a, std::uint32_t b) {
  QUENLOR_INVARIANT(level <= levels_ && a < nodes_.size() && b < nodes_.size(),
                    "persistent target sets: union of unknown nodes or level");
  if (a == b || b == empty_[level]) return a;
  if (a == empty_[level]) return b;
  const IdPair key{std::min(a, b), std::max(a, b)};
  if (auto it = unions_[level].find(key); it != unions_[level].end()) return it->second;
  const Node x = nodes_[a];
  const Node y = nodes_[b];
  std::uint32_t result = 0;
  if (level > 0) {
    if (x.leaf || y.leaf) {
      fail_internal_invariant("internal error: entered unreachable code: persistent target node level mismatch");
    }
    const std::uint32_t left = set_union(level - 1, x.left, y.left);
    const std::uint32_t right = set_union(level - 1, x.right, y.right);
    result = intern_branch(level, left, right);
  } else {
    if (!x.leaf || !y.leaf) {
      fail_internal_invariant(
          "internal error: entered unreachable code: level-zero persistent target node must be a leaf");
    }
    result = intern_leaf(x.bits | y.bits);
  }
  unions_[level].emplace(key, result);
  return result;
}

std::vector<std::uint32_t> DirectRegularPersistentTargetSets::materialize(std::uint32_t root) const {
  QUENLOR_INVARIANT(root < nodes_.size(), "persistent target sets: unknown root " + std::to_string(root));
  std::vector<std::uint32_t> out;
  out.reserve(nodes_[root].count);
  // Explicit stack, right child pushed first so the left half comes out first.
  struct Frame {
    std::uint32_t id;
    std::uint32_t level;
    std::uint64_t base;
  };
  std::vector<Frame> stack{{root, levels_, 0}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    QUENLOR_INVARIANT(f.id < nodes_.size(), "persistent target sets: unknown node " + std::to_string(f.id));
    const Node& node = nodes_[f.id];
    if (node.leaf) {
      for (std::uint64_t bits = node.bits; bits != 0; bits &= bits - 1) {
        out.push_back(static_cast<std::uint32_t>(f.base * 64 + std::countr_zero(bits)));
      }
      continue;
    }
    if (f.level == 0) continue;
    const std::uint64_t half = std::uint64_t{1} << (f.level - 1);
    stack.push_back({node.right, f.level - 1, f.base + half});
    stack.push_back({node.left, f.level - 1, f.base});
  }
  return out;
}

}  // namespace quenlor::glr::build
