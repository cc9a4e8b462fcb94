#include "runtime/parser_backend/template_forms.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <tuple>

#include "quenlor/glr/gss/upper.h"
#include "quenlor/glr/gss/virtual_stack.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::template_advance {

using finite_automata::DFA;
using finite_automata::DFAState;

namespace {

constexpr std::size_t kInlineRow = 8;
constexpr std::uint32_t kReadShiftMaxTops = 512;
constexpr std::uint32_t kCursorBudget = 64;
constexpr std::uint64_t kPathCap = 65;
constexpr std::uint64_t kSuffixMinPaths = 4;
constexpr std::uint64_t kSuffixMaxPaths = 64;
constexpr std::uint32_t kSuffixDepthCap = 9;
constexpr std::uint32_t kSuffixMaxDepth = 8;
constexpr std::uint64_t kSuffixMaxSymbols = 4096;

const DFA& phase_dfa(const CommitTemplateDfas& program, Phase phase) {
  return phase == Phase::Pop ? program.pop : phase == Phase::Read ? program.read : program.push;
}

// The labels of each phase in their own range and every link naming a state;
// `limit_lengths` also bounds each link vector by its phase.
bool labels_and_links_fit(const CommitTemplateDfas& program, bool limit_lengths) {
  for (const DFAState& state : program.pop.states) {
    for (const auto& [label, target] : state.transitions) {
      if (label < 0) return false;
    }
  }
  for (const DFAState& state : program.read.states) {
    for (const auto& [label, target] : state.transitions) {
      if (label < 0 || label == kDefaultLabel) return false;
    }
  }
  for (const DFAState& state : program.push.states) {
    for (const auto& [label, target] : state.transitions) {
      if (label >= 0) return false;
    }
  }
  if (limit_lengths && (program.pop_to_read.size() > program.pop.states.size() ||
                        program.pop_to_push.size() > program.pop.states.size() ||
                        program.read_to_push.size() > program.read.states.size())) {
    return false;
  }
  auto names = [](const std::vector<std::optional<std::uint32_t>>& links, const DFA& target) {
    return std::all_of(links.begin(), links.end(), [&](const auto& l) { return !l || *l < target.states.size(); });
  };
  return names(program.pop_to_read, program.read) && names(program.pop_to_push, program.push) &&
         names(program.read_to_push, program.push);
}

std::vector<std::uint32_t> as_u32(const std::vector<finite_automata::StateId>& order) {
  return std::vector<std::uint32_t>(order.begin(), order.end());
}

ParserGss isolate_top(const ParserGss& graph, std::uint32_t top) { return graph.isolate(top); }

}  // namespace

// ---- Rows and fast automata.

FastTemplateTransitionRow FastTemplateTransitionRow::from_entries(std::vector<Entry> entries) {
  FastTemplateTransitionRow row;
  if (entries.empty()) return row;
  if (entries.size() <= kInlineRow) {
    row.form_ = Form::Inline;
    row.inline_.assign(entries.begin(), entries.end());
    return row;
  }
  row.form_ = Form::Hash;
  row.hashed_.reserve(entries.size());
  for (const auto& [label, target] : entries) row.hashed_.emplace(label, target);
  return row;
}

std::optional<std::uint32_t> FastTemplateTransitionRow::find(std::int32_t label) const {
  switch (form_) {
    case Form::Empty:
      return std::nullopt;
    case Form::Inline:
      for (const auto& [l, target] : inline_) {
        if (l == label) return target;
      }
      return std::nullopt;
    case Form::Hash: {
      const auto it = hashed_.find(label);
      if (it == hashed_.end()) return std::nullopt;
      return it->second;
    }
  }
  return std::nullopt;
}

std::vector<FastTemplateTransitionRow::Entry> FastTemplateTransitionRow::entries_in_order() const {
  if (form_ != Form::Hash) return {inline_.begin(), inline_.end()};
  std::vector<Entry> entries(hashed_.begin(), hashed_.end());
  std::sort(entries.begin(), entries.end());
  return entries;
}

FastTemplateDfa FastTemplateDfa::from_dfa(const DFA& dfa) {
  FastTemplateDfa fast;
  fast.states.reserve(dfa.states.size());
  for (const DFAState& state : dfa.states) {
    FastTemplateDfaState out;
    out.is_accepting = state.is_accepting;
    out.default_target = default_target(state);
    std::vector<FastTemplateTransitionRow::Entry> entries;
    entries.reserve(state.transitions.size());
    for (const auto& [label, target] : state.transitions) {
      if (label != kDefaultLabel) entries.emplace_back(label, target);
    }
    out.transitions = FastTemplateTransitionRow::from_entries(std::move(entries));
    fast.states.push_back(std::move(out));
  }
  fast.start_state = dfa.start_state;
  return fast;
}

// ---- Shared helpers.

void merge_into(ParserGss& output, const ParserGss& graph) {
  if (graph.is_empty()) return;
  if (output.is_empty()) {
    output = graph;
    return;
  }
  output = output.merge(graph);
}

std::optional<std::vector<std::uint32_t>> topological_order(const DFA& dfa) {
  auto order = parser_dwa::templates::topological(dfa);
  if (!order) return std::nullopt;
  return as_u32(*order);
}

// ---- Read shift.

std::unique_ptr<const PreparedReadShift> PreparedReadShift::prepare(const CommitTemplateDfas& program) {
  const std::uint32_t s0 = program.pop.start_state;
  const DFAState* pop0 = state_of(program.pop, s0);
  if (pop0 == nullptr || pop0->is_accepting || link_of(program.pop_to_push, s0)) return nullptr;
  const auto r0 = link_of(program.pop_to_read, s0);
  if (!r0) return nullptr;
  const DFAState* read0 = state_of(program.read, *r0);
  if (read0 == nullptr || read0->is_accepting || link_of(program.read_to_push, *r0)) return nullptr;
  if (read0->transitions.empty() || read0->transitions.size() > kReadShiftMaxTops) return nullptr;
  for (const auto& [label, target] : read0->transitions) {
    if (label < 0 || label == kDefaultLabel) return nullptr;
  }
  const auto pop_dead_end = [&](std::uint32_t p) {
    const DFAState* state = state_of(program.pop, p);
    return state != nullptr && !state->is_accepting && state->transitions.empty() && !link_of(program.pop_to_read, p) &&
           !link_of(program.pop_to_push, p);
  };
  std::vector<FastTemplateTransitionRow::Entry> entries;
  for (const auto& [label, rt] : read0->transitions) {
    const DFAState* read_target = state_of(program.read, rt);
    if (read_target == nullptr || read_target->is_accepting || !read_target->transitions.empty()) continue;
    const auto own = exact_target(*pop0, static_cast<std::uint32_t>(label));
    const auto consumed = own ? own : default_target(*pop0);
    if (consumed && !pop_dead_end(*consumed)) continue;
    const auto p0 = link_of(program.read_to_push, rt);
    if (!p0) continue;
    const DFAState* push0 = state_of(program.push, *p0);
    if (push0 == nullptr || push0->is_accepting || push0->transitions.size() != 1) continue;
    const auto [push_label, p1] = *push0->transitions.begin();
    const DFAState* push1 = state_of(program.push, p1);
    if (push_label >= 0 || push1 == nullptr || !push1->is_accepting || !push1->transitions.empty()) continue;
    entries.emplace_back(label, pushed_symbol(push_label));
  }
  if (entries.empty()) return nullptr;
  auto shift = std::make_unique<PreparedReadShift>();
  shift->by_top_ = FastTemplateTransitionRow::from_entries(std::move(entries));
  return shift;
}

std::optional<std::uint32_t> PreparedReadShift::symbol_for_top(std::uint32_t top) const {
  if (top & 0x80000000u) return std::nullopt;
  return by_top_.find(static_cast<std::int32_t>(top));
}

std::optional<ParserGss> apply_read_shift(const PreparedReadShift* shift, const ParserGss& graph) {
  if (shift == nullptr) return std::nullopt;
  const auto top = glr::single_child_key_without_empty(*graph.top());
  if (!top) return std::nullopt;
  const auto symbol = shift->symbol_for_top(*top);
  if (!symbol) return std::nullopt;
  return graph.push(*symbol);
}

// ---- Input cursor.

std::optional<PreparedInputCursor> PreparedInputCursor::prepare(const CommitTemplateDfas& program) {
  const auto pop_order = topological_order(program.pop);
  const auto read_order = topological_order(program.read);
  const auto push_order = topological_order(program.push);
  if (!pop_order || !read_order || !push_order || !labels_and_links_fit(program, true)) return std::nullopt;
  return from_orders(program, *pop_order, *read_order, *push_order);
}

PreparedInputCursor PreparedInputCursor::from_orders(const CommitTemplateDfas& program,
                                                     std::span<const std::uint32_t> pop_order,
                                                     std::span<const std::uint32_t> read_order,
                                                     std::span<const std::uint32_t> push_order) {
  PreparedInputCursor cursor;
  for (Phase phase : {Phase::Pop, Phase::Read, Phase::Push}) {
    cursor.productive_[static_cast<int>(phase)].assign(phase_dfa(program, phase).states.size(), false);
  }
  const auto at = [](const std::vector<bool>& v, std::uint32_t s) -> bool {
    if (s >= v.size()) fail_internal_invariant("template state " + std::to_string(s) + " out of range");
    return v[s];
  };
  const auto fill = [&](Phase phase, std::span<const std::uint32_t> order, auto&& via_links) {
    const DFA& dfa = phase_dfa(program, phase);
    std::vector<bool>& own = cursor.productive_[static_cast<int>(phase)];
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const std::uint32_t s = *it;
      if (s >= dfa.states.size()) fail_internal_invariant("template state " + std::to_string(s) + " out of range");
      bool productive = dfa.states[s].is_accepting || via_links(s);
      for (const auto& [label, target] : dfa.states[s].transitions) productive = productive || at(own, target);
      own[s] = productive;
    }
  };
  const auto linked = [&](const std::vector<std::optional<std::uint32_t>>& links, std::uint32_t s, Phase to) {
    const auto l = link_of(links, s);
    return l && at(cursor.productive_[static_cast<int>(to)], *l);
  };
  fill(Phase::Push, push_order, [](std::uint32_t) { return false; });
  fill(Phase::Read, read_order, [&](std::uint32_t s) { return linked(program.read_to_push, s, Phase::Push); });
  fill(Phase::Pop, pop_order, [&](std::uint32_t s) {
    return linked(program.pop_to_read, s, Phase::Read) || linked(program.pop_to_push, s, Phase::Push);
  });
  return cursor;
}

bool PreparedInputCursor::productive(Phase phase, std::uint32_t state) const {
  const std::vector<bool>& v = productive_[static_cast<int>(phase)];
  if (state >= v.size()) fail_internal_invariant("template state " + std::to_string(state) + " out of range");
  return v[state];
}

std::optional<std::pair<WorkItems, ParserGss>> PreparedInputCursor::apply(const CommitTemplateDfas& program,
                                                                          const ParserGss& graph) const {
  std::uint32_t s = program.pop.start_state;
  if (s >= productive_[0].size()) return std::nullopt;
  std::pair<WorkItems, ParserGss> answer;
  auto& [pending, output] = answer;
  if (!productive_[0][s]) return answer;
  auto virtual_stack = graph.try_virtual_stack();
  if (!virtual_stack) return std::nullopt;
  auto& stack = *virtual_stack;
  std::uint32_t budget = kCursorBudget;
  std::optional<ParserGss> current = graph;
  const auto current_graph = [&]() -> const ParserGss& {
    if (!current) current = glr::VirtualStack<glr::DisallowAlternatives>(stack).into_gss();
    return *current;
  };
  const auto link_target = [&](const std::vector<std::optional<std::uint32_t>>& links, std::uint32_t from,
                               Phase to) -> std::optional<std::uint32_t> {
    const auto l = link_of(links, from);
    if (l && productive(to, *l)) return l;
    return std::nullopt;
  };
  for (;;) {
    const glr::LowerNode& below = *stack.below();
    if (!stack.pending_top() && stack.values().empty() && below.is_general() && !below.general().children.empty()) {
      pending.push_back({Phase::Pop, s, current_graph()});
      return answer;
    }
    const DFAState* pop_state = state_of(program.pop, s);
    if (pop_state == nullptr) fail_internal_invariant("template POP state " + std::to_string(s) + " out of range");
    bool merged = false;
    if (pop_state->is_accepting) {
      merge_into(output, current_graph());
      merged = true;
    }
    if (const auto p = link_target(program.pop_to_push, s, Phase::Push)) {
      pending.push_back({Phase::Push, *p, current_graph()});
    }
    --budget;
    const std::optional<std::uint32_t> top = stack.value_at_depth(0);
    if (auto r = link_target(program.pop_to_read, s, Phase::Read)) {
      for (;;) {
        if (budget == 0) {
          pending.push_back({Phase::Read, *r, current_graph()});
          break;
        }
        const DFAState* read_state = state_of(program.read, *r);
        if (read_state == nullptr) fail_internal_invariant("template READ state " + std::to_string(*r) + " out of range");
        if (read_state->is_accepting && !merged) {
          merge_into(output, current_graph());
          merged = true;
        }
        if (const auto p = link_target(program.read_to_push, *r, Phase::Push)) {
          pending.push_back({Phase::Push, *p, current_graph()});
        }
        --budget;
        if (!top) break;
        const auto next = exact_target(*read_state, *top);
        if (!next || !productive(Phase::Read, *next)) break;
        r = next;
      }
    }
    if (!top) return answer;
    auto target = exact_target(*pop_state, *top);
    if (!target) target = default_target(*pop_state);
    if (!target || !productive(Phase::Pop, *target)) return answer;
    stack.pop(1);
    current.reset();
    s = *target;
    if (budget == 0) {
      pending.push_back({Phase::Pop, s, current_graph()});
      return answer;
    }
  }
}

// ---- Push DAG.

namespace {

// Accepting PUSH paths per state, saturated at the cap, in reverse order.
std::vector<std::uint64_t> push_path_counts(const DFA& push, std::span<const std::uint32_t> order, std::uint64_t cap) {
  std::vector<std::uint64_t> count(push.states.size(), 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const DFAState& state = push.states[*it];
    std::uint64_t total = state.is_accepting ? 1 : 0;
    for (const auto& [label, target] : state.transitions) total = std::min(cap, total + count[target]);
    count[*it] = std::min(cap, total);
  }
  return count;
}

bool push_labels_fit(const DFA& push) {
  for (const DFAState& state : push.states) {
    for (const auto& [label, target] : state.transitions) {
      if (label >= 0 || target >= push.states.size()) return false;
    }
  }
  return true;
}

// Kahn's order without a condition on the start state.
std::optional<std::vector<std::uint32_t>> push_order(const DFA& push) {
  if (push.states.empty()) return std::vector<std::uint32_t>{};
  DFA copy = push;
  copy.start_state = 0;
  return topological_order(copy);
}

}  // namespace

std::optional<PreparedPushDag> PreparedPushDag::prepare(const CommitTemplateDfas& program) {
  if (!push_labels_fit(program.push)) return std::nullopt;
  const auto order = push_order(program.push);
  if (!order) return std::nullopt;
  return from_order(program, *order);
}

std::optional<PreparedPushDag> PreparedPushDag::from_order(const CommitTemplateDfas& program,
                                                          std::span<const std::uint32_t> order) {
  const DFA& push = program.push;
  const std::size_t n = push.states.size();
  if (order.size() != n || n > 0xFFFFFFFFu) return std::nullopt;
  const std::vector<std::uint64_t> count = push_path_counts(push, order, kPathCap);
  std::vector<std::uint32_t> rank(n, 0);
  for (std::size_t i = 0; i < n; ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
  PreparedPushDag dag;
  dag.entries_.assign(n, std::nullopt);
  bool any = false;
  for (const auto* links : {&program.pop_to_push, &program.read_to_push}) {
    for (const auto& link : *links) {
      if (!link) continue;
      if (*link >= n) return std::nullopt;
      if (count[*link] > kSuffixMaxPaths) {
        dag.entries_[*link] = rank[*link];
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  dag.states_.reserve(n);
  for (const std::uint32_t s : order) {
    State state;
    state.accepting = push.states[s].is_accepting;
    for (const auto& [label, target] : push.states[s].transitions) {
      if (count[target] != 0) state.edges.emplace_back(pushed_symbol(label), rank[target]);
    }
    std::stable_sort(state.edges.begin(), state.edges.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    dag.states_.push_back(std::move(state));
  }
  return dag;
}

std::optional<ParserGss> PreparedPushDag::apply(std::uint32_t push_state, const ParserGss& graph) const {
  const auto start = entry(push_state);
  if (!start) return std::nullopt;
  if (!graph.top()->is_interface()) {
    if (graph.is_empty()) return ParserGss();
    return std::nullopt;
  }
  absl::flat_hash_map<std::uint32_t, ParserGss> pending;
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> heap;
  pending.emplace(*start, graph);
  heap.push(*start);
  ParserGss output;
  while (!heap.empty()) {
    const std::uint32_t r = heap.top();
    heap.pop();
    const auto it = pending.find(r);
    if (it == pending.end()) fail_internal_invariant("each pending PUSH state owns its incoming language");
    const ParserGss g = std::move(it->second);
    pending.erase(it);
    const State& state = states_.at(r);
    if (state.accepting) merge_into(output, g);
    for (std::size_t i = 0; i < state.edges.size();) {
      const std::uint32_t t = state.edges[i].second;
      ParserGss pushed;
      for (; i < state.edges.size() && state.edges[i].second == t; ++i) merge_into(pushed, g.push(state.edges[i].first));
      if (auto slot = pending.find(t); slot != pending.end()) {
        merge_into(slot->second, pushed);
      } else {
        pending.emplace(t, std::move(pushed));
        heap.push(t);
      }
    }
  }
  return output;
}

// ---- Phase DAG.

namespace {

std::optional<std::vector<std::uint32_t>> ranks_from_order(std::span<const std::uint32_t> order) {
  if (order.size() > 0xFFFFFFFFu) return std::nullopt;
  std::vector<std::uint32_t> ranks(order.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) ranks.at(order[i]) = static_cast<std::uint32_t>(i);
  return ranks;
}

}  // namespace

std::optional<PreparedPhaseDag> PreparedPhaseDag::prepare(const CommitTemplateDfas& program) {
  if (!labels_and_links_fit(program, false)) return std::nullopt;
  std::array<std::vector<std::uint32_t>, 3> orders;
  for (Phase phase : {Phase::Pop, Phase::Read, Phase::Push}) {
    const DFA& dfa = phase_dfa(program, phase);
    if (dfa.start_state >= dfa.states.size()) return std::nullopt;
    auto order = topological_order(dfa);
    if (!order) return std::nullopt;
    orders[static_cast<int>(phase)] = std::move(*order);
  }
  return from_orders(orders[0], orders[1], orders[2]);
}

std::optional<PreparedPhaseDag> PreparedPhaseDag::from_orders(std::span<const std::uint32_t> pop_order,
                                                              std::span<const std::uint32_t> read_order,
                                                              std::span<const std::uint32_t> push_order) {
  if (pop_order.empty() || read_order.empty() || push_order.empty()) return std::nullopt;
  PreparedPhaseDag dag;
  const std::array<std::span<const std::uint32_t>, 3> orders{pop_order, read_order, push_order};
  for (int p = 0; p < 3; ++p) {
    auto ranks = ranks_from_order(orders[p]);
    if (!ranks) return std::nullopt;
    dag.ranks_[p] = std::move(*ranks);
  }
  return dag;
}

ParserGss PreparedPhaseDag::apply(const CommitTemplateDfas& program, std::span<WorkItem> items,
                                  ParserGss output) const {
  using Key = std::pair<Phase, std::uint32_t>;
  using Scheduled = std::tuple<Phase, std::uint32_t, std::uint32_t>;  // phase, rank, state
  absl::flat_hash_map<Key, ParserGss> pending;
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> heap;
  const auto schedule = [&](Phase phase, std::uint32_t state, ParserGss graph) {
    if (graph.is_empty()) return;
    if (auto it = pending.find(Key{phase, state}); it != pending.end()) {
      merge_into(it->second, graph);
      return;
    }
    const std::vector<std::uint32_t>& ranks = ranks_[static_cast<int>(phase)];
    if (state >= ranks.size()) fail_internal_invariant("template state " + std::to_string(state) + " has no rank");
    pending.emplace(Key{phase, state}, std::move(graph));
    heap.emplace(phase, ranks[state], state);
  };
  for (WorkItem& item : items) schedule(item.phase, item.state, std::move(item.graph));
  while (!heap.empty()) {
    const auto [phase, rank, s] = heap.top();
    heap.pop();
    const auto it = pending.find(Key{phase, s});
    if (it == pending.end()) fail_internal_invariant("a scheduled phase state owns all its incoming languages");
    const ParserGss g = std::move(it->second);
    pending.erase(it);
    const DFA& dfa = phase_dfa(program, phase);
    if (s >= dfa.states.size()) fail_internal_invariant("template state " + std::to_string(s) + " out of range");
    const DFAState& q = dfa.states[s];
    if (q.is_accepting) merge_into(output, g);
    if (phase == Phase::Push) {
      for (const auto& [label, target] : q.transitions) schedule(Phase::Push, target, g.push(pushed_symbol(label)));
      continue;
    }
    for (const std::uint32_t k : glr::children_keys(*g.top())) {
      if (phase == Phase::Read) {
        if (const auto target = exact_target(q, k)) schedule(Phase::Read, *target, isolate_top(g, k));
        continue;
      }
      auto target = exact_target(q, k);
      if (!target) target = default_target(q);
      if (target) schedule(Phase::Pop, *target, g.pop_top_value(k));
    }
    if (phase == Phase::Pop) {
      if (const auto r = link_of(program.pop_to_read, s)) schedule(Phase::Read, *r, g);
      if (const auto p = link_of(program.pop_to_push, s)) schedule(Phase::Push, *p, g);
    } else if (const auto p = link_of(program.read_to_push, s)) {
      schedule(Phase::Push, *p, g);
    }
  }
  return output;
}

// ---- Push suffixes.

PushSuffixTable prepare_push_suffixes(const CommitTemplateDfas& program) {
  const std::size_t n = program.push.states.size();
  if (!push_labels_fit(program.push)) return PushSuffixTable(n);
  const auto order = push_order(program.push);
  if (!order) return PushSuffixTable(n);
  return prepare_push_suffixes_with_order(program, *order);
}

PushSuffixTable prepare_push_suffixes_with_order(const CommitTemplateDfas& program,
                                                 std::span<const std::uint32_t> order) {
  const DFA& push = program.push;
  const std::size_t n = push.states.size();
  PushSuffixTable table(n);
  std::vector<bool> entry(n, false);
  for (const auto* links : {&program.pop_to_push, &program.read_to_push}) {
    for (const auto& link : *links) {
      if (!link) continue;
      if (*link >= n) return PushSuffixTable(n);
      entry[*link] = true;
    }
  }
  const std::vector<std::uint64_t> count = push_path_counts(push, order, kPathCap);
  std::vector<std::uint32_t> depth(n, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::uint32_t d = 0;
    for (const auto& [label, target] : push.states[*it].transitions) {
      if (count[target] != 0) d = std::max(d, std::min(kSuffixDepthCap, depth[target] + 1));
    }
    depth[*it] = d;
  }
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (!entry[k] || count[k] < kSuffixMinPaths || count[k] > kSuffixMaxPaths || depth[k] > kSuffixMaxDepth) continue;
    if (total + count[k] * depth[k] > kSuffixMaxSymbols) continue;
    PreparedPushSuffixes out;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> work{{k, {}}};
    while (!work.empty()) {
      auto [s, prefix] = std::move(work.back());
      work.pop_back();
      if (push.states[s].is_accepting) {
        if (prefix.empty()) {
          out.accepts_empty = true;
        } else {
          total += prefix.size();
          out.suffixes.push_back(prefix);
        }
      }
      for (const auto& [label, target] : push.states[s].transitions) {
        if (count[target] == 0) continue;
        std::vector<std::uint32_t> next = prefix;
        next.push_back(pushed_symbol(label));
        work.emplace_back(target, std::move(next));
      }
    }
    out.single_symbols =
        std::all_of(out.suffixes.begin(), out.suffixes.end(), [](const auto& suffix) { return suffix.size() == 1; });
    table[k] = std::move(out);
  }
  return table;
}

std::optional<ParserGss> PreparedPushSuffixes::apply(const ParserGss& graph) const {
  if (!graph.top()->is_interface()) {
    if (graph.is_empty()) return ParserGss();
    return std::nullopt;
  }
  ParserGss result;
  if (accepts_empty) result = graph;
  for (const std::vector<std::uint32_t>& suffix : suffixes) {
    ParserGss pushed = graph;
    for (const std::uint32_t symbol : suffix) pushed = pushed.push(symbol);
    merge_into(result, pushed);
  }
  return result;
}

// ---- The fast form of one template.

FastCommitTemplateDfas FastCommitTemplateDfas::from_template(const CommitTemplateDfas& program) {
  auto validated = ValidatedTemplate::create(program);
  return from_preparation(program, validated.has_value() ? &*validated : nullptr);
}

FastCommitTemplateDfas FastCommitTemplateDfas::from_preparation(const CommitTemplateDfas& program,
                                                               const ValidatedTemplate* validated) {
  FastCommitTemplateDfas fast;
  if (validated != nullptr) {
    const auto pop_order = as_u32(validated->pop_order());
    const auto read_order = as_u32(validated->read_order());
    const auto push_order = as_u32(validated->push_order());
    fast.input_cursor = PreparedInputCursor::from_orders(program, pop_order, read_order, push_order);
    fast.phase_dag = PreparedPhaseDag::from_orders(pop_order, read_order, push_order);
    fast.push_suffixes = prepare_push_suffixes_with_order(program, push_order);
    fast.push_dag = PreparedPushDag::from_order(program, push_order);
    fast.read_shift = PreparedReadShift::prepare(program);
  } else {
    fast.input_cursor = PreparedInputCursor::prepare(program);
    fast.phase_dag = PreparedPhaseDag::prepare(program);
    fast.push_suffixes = prepare_push_suffixes(program);
    fast.push_dag = PreparedPushDag::prepare(program);
  }
  fast.pop = FastTemplateDfa::from_dfa(program.pop);
  fast.read = FastTemplateDfa::from_dfa(program.read);
  fast.push = FastTemplateDfa::from_dfa(program.push);
  fast.pop_to_read = program.pop_to_read;
  fast.pop_to_push = program.pop_to_push;
  fast.read_to_push = program.read_to_push;
  return fast;
}

FastCommitTemplateDfas FastCommitTemplateDfas::from_shared_preparation(
    std::shared_ptr<const CommitTemplateDfas> program, const ValidatedTemplate& validated) {
  if (program == nullptr || &validated.program() != program.get()) {
    fail_internal_invariant("prepared fast view must describe its exact immutable source");
  }
  FastCommitTemplateDfas fast = from_preparation(*program, &validated);
  fast.source = std::move(program);
  return fast;
}

std::vector<std::shared_ptr<const FastCommitTemplateDfas>> compute_fast_template_dfas(
    std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
    std::span<const std::shared_ptr<const FastCommitTemplateDfas>> previous) {
  absl::flat_hash_map<const CommitTemplateDfas*, std::shared_ptr<const FastCommitTemplateDfas>> by_source;
  for (const auto& fast : previous) {
    if (fast && fast->source) by_source.emplace(fast->source.get(), fast);
  }
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>> out;
  out.reserve(templates.size());
  for (const auto& program : templates) {
    if (!program) {
      out.emplace_back();
      continue;
    }
    auto& slot = by_source[program.get()];
    if (!slot || slot->source != program) {
      auto fast = std::make_shared<FastCommitTemplateDfas>(FastCommitTemplateDfas::from_template(*program));
      fast->source = program;
      slot = std::move(fast);
    }
    out.push_back(slot);
  }
  return out;
}

}  // namespace quenlor::runtime::template_advance
