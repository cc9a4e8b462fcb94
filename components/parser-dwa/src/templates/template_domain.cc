// Validation of commit programs and their admission domains.
#include "quenlor/parser_dwa/templates/template_domain.h"

#include <algorithm>
#include <deque>
#include <map>

#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace quenlor::parser_dwa::templates {

namespace {

using weighted_automata::NWA;
using weighted_automata::Weight;

const char* phase_name(TemplatePhase phase) {
  switch (phase) {
    case TemplatePhase::kPop:
      return "Pop";
    case TemplatePhase::kRead:
      return "Read";
    case TemplatePhase::kPush:
      return "Push";
  }
  return "";
}

bool suits(TemplatePhase phase, Label label) {
  switch (phase) {
    case TemplatePhase::kPop:
      return label >= 0;
    case TemplatePhase::kRead:
      return label >= 0 && label != kAnyStateLabel;
    case TemplatePhase::kPush:
      return label < 0;
  }
  return false;
}

std::string str(std::uint64_t v) { return std::to_string(v); }

Expected<void, std::string> check_links(const char* pair, const std::vector<std::optional<std::uint32_t>>& links,
                                        std::size_t sources, std::size_t targets) {
  if (links.size() > sources) {
    return Unexpected(std::string(pair) + " has " + str(links.size()) + " links for " + str(sources) +
                      " source states");
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (links[i] && *links[i] >= targets) {
      return Unexpected(std::string(pair) + " at state " + str(i) + " targets missing state " + str(*links[i]));
    }
  }
  return {};
}

std::optional<std::uint32_t> link_at(const std::vector<std::optional<std::uint32_t>>& links, std::size_t i) {
  return i < links.size() ? links[i] : std::nullopt;
}

}  // namespace

Expected<PhaseOrder, std::string> phase_topological_order(const DFA& automaton, TemplatePhase phase) {
  const std::string name = phase_name(phase);
  const std::size_t n = automaton.states.size();
  const StateId start = automaton.start_state;
  if (n == 0) {
    if (start != 0) return Unexpected("empty " + name + " DFA has nonzero start " + str(start));
    return PhaseOrder{};
  }
  if (start >= n) return Unexpected(name + " start " + str(start) + " outside " + str(n) + " states");
  if (n >= 0xFFFFFFFFu) return Unexpected(name + " state count exceeds the template domain coordinate");
  PhaseOrder out;
  std::vector<std::size_t> indegree(n, 0);
  for (std::size_t q = 0; q < n; ++q) {
    for (const auto& [label, t] : automaton.states[q].transitions) {
      if (!suits(phase, label)) {
        return Unexpected(name + " state " + str(q) + " contains wrong-phase label " + std::to_string(label));
      }
      if (t >= n) return Unexpected(name + " state " + str(q) + " targets missing state " + str(t));
      if (label != kAnyStateLabel) {
        const std::uint32_t symbol = static_cast<std::uint32_t>(label) & 0x7FFFFFFFu;
        out.max_symbol = std::max(out.max_symbol.value_or(0), symbol);
      }
      ++indegree[t];
    }
  }
  std::deque<StateId> queue;
  for (StateId q = 0; q < n; ++q) {
    if (indegree[q] == 0) queue.push_back(q);
  }
  while (!queue.empty()) {
    const StateId q = queue.front();
    queue.pop_front();
    out.order.push_back(q);
    for (const auto& [label, t] : automaton.states[q].transitions) {
      if (--indegree[t] == 0) queue.push_back(t);
    }
  }
  if (out.order.size() < n) return Unexpected(name + " template is cyclic");
  return out;
}

Expected<ValidatedTemplate, std::string> ValidatedTemplate::create(const CommitTemplateDfas& program) {
  ValidatedTemplate v;
  v.program_ = &program;
  const std::pair<const DFA*, std::vector<StateId>*> phases[] = {
      {&program.pop, &v.pop_order_}, {&program.read, &v.read_order_}, {&program.push, &v.push_order_}};
  for (int i = 0; i < 3; ++i) {
    auto order = phase_topological_order(*phases[i].first, static_cast<TemplatePhase>(i));
    if (!order) return Unexpected(order.error());
    *phases[i].second = std::move(order->order);
    if (order->max_symbol) v.max_symbol_ = std::max(v.max_symbol_.value_or(0), *order->max_symbol);
  }
  const std::size_t p = program.pop.states.size(), r = program.read.states.size(), u = program.push.states.size();
  for (auto check : {check_links("POP->READ", program.pop_to_read, p, r),
                     check_links("POP->PUSH", program.pop_to_push, p, u),
                     check_links("READ->PUSH", program.read_to_push, r, u)}) {
    if (!check) return Unexpected(check.error());
  }
  return v;
}

Expected<void, std::string> ValidatedTemplate::validate_alphabet(std::uint32_t alphabet) const {
  if (max_symbol_ && *max_symbol_ >= alphabet) {
    return Unexpected("template stack symbol " + str(*max_symbol_) + " outside alphabet " + str(alphabet));
  }
  return {};
}

Expected<TemplateDomain, std::string> TemplateDomain::from_validated(const ValidatedTemplate& v) {
  const CommitTemplateDfas& program = v.program();
  std::vector<bool> live_push(program.push.states.size(), false);
  for (auto q = v.push_order().rbegin(); q != v.push_order().rend(); ++q) {
    const DFAState& state = program.push.states[*q];
    bool live = state.is_accepting;
    for (const auto& [label, t] : state.transitions) live = live || live_push[t];
    live_push[*q] = live;
  }
  std::vector<bool> live_read(program.read.states.size(), false);
  std::vector<std::vector<std::uint32_t>> read_symbols(program.read.states.size());
  for (auto q = v.read_order().rbegin(); q != v.read_order().rend(); ++q) {
    const DFAState& state = program.read.states[*q];
    const auto push = link_at(program.read_to_push, *q);
    live_read[*q] = state.is_accepting || (push && live_push[*push]);
    if (live_read[*q]) continue;
    // The run keeps testing one symbol until a live READ state.
    for (const auto& [label, t] : state.transitions) {
      const auto b = static_cast<std::uint32_t>(label);
      if (live_read[t] || std::binary_search(read_symbols[t].begin(), read_symbols[t].end(), b)) {
        read_symbols[*q].push_back(b);
      }
    }
  }

  TemplateDomain domain;
  domain.states_.push_back({true, kNone, 0, 0});
  std::vector<std::uint32_t> mapped(program.pop.states.size(), kNone);
  std::map<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>, std::uint32_t> rows;
  for (auto q = v.pop_order().rbegin(); q != v.pop_order().rend(); ++q) {
    const DFAState& state = program.pop.states[*q];
    const auto push = link_at(program.pop_to_push, *q);
    const auto read = link_at(program.pop_to_read, *q);
    if (state.is_accepting || (push && live_push[*push]) || (read && live_read[*read])) {
      mapped[*q] = 0;
      continue;
    }
    const auto any = state.transitions.find(kAnyStateLabel);
    const std::uint32_t fallback = any == state.transitions.end() ? kNone : mapped[any->second];
    static const std::vector<std::uint32_t> kNoSymbols;
    const auto& admitted = read ? read_symbols[*read] : kNoSymbols;
    std::map<std::uint32_t, std::uint32_t> targets;
    for (const auto& [label, t] : state.transitions) {
      if (label != kAnyStateLabel) targets[static_cast<std::uint32_t>(label)] = mapped[t];
    }
    for (std::uint32_t b : admitted) targets[b] = 0;  // the READ entry wins
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (const auto& [symbol, target] : targets) {
      if (target != fallback) edges.emplace_back(symbol, target);
    }
    if (fallback == kNone && edges.empty()) continue;
    auto [it, fresh] = rows.try_emplace({fallback, edges}, static_cast<std::uint32_t>(domain.states_.size()));
    if (fresh) {
      if (domain.states_.size() >= kNone) return Unexpected(std::string("template domain too large"));
      domain.states_.push_back({false, fallback, static_cast<std::uint32_t>(domain.edges_.size()),
                                static_cast<std::uint32_t>(edges.size())});
      domain.edges_.insert(domain.edges_.end(), edges.begin(), edges.end());
    }
    mapped[*q] = it->second;
  }

  const StateId pop_start = program.pop.start_state;
  if (pop_start >= mapped.size() || mapped[pop_start] == kNone) return TemplateDomain{};
  domain.start_ = mapped[pop_start];
  std::vector<bool> reached(domain.states_.size(), false);
  std::vector<std::uint32_t> stack{domain.start_};
  reached[domain.start_] = true;
  auto visit = [&](std::uint32_t t) {
    if (t != kNone && !reached[t]) {
      reached[t] = true;
      stack.push_back(t);
    }
  };
  while (!stack.empty()) {
    const State s = domain.states_[stack.back()];
    stack.pop_back();
    visit(s.default_target);
    for (std::uint32_t e = s.first_edge; e < s.first_edge + s.edge_count; ++e) visit(domain.edges_[e].second);
  }
  if (std::all_of(reached.begin(), reached.end(), [](bool b) { return b; })) return domain;
  std::vector<std::uint32_t> renumber(domain.states_.size(), kNone);
  TemplateDomain pruned;
  for (std::uint32_t s = 0; s < domain.states_.size(); ++s) {
    if (reached[s]) renumber[s] = static_cast<std::uint32_t>(pruned.states_.size()), pruned.states_.push_back({});
  }
  auto remap = [&](std::uint32_t t) { return t == kNone ? kNone : renumber[t]; };
  for (std::uint32_t s = 0; s < domain.states_.size(); ++s) {
    if (!reached[s]) continue;
    const State& old = domain.states_[s];
    State& now = pruned.states_[renumber[s]];
    now = {old.accepts_prefix, remap(old.default_target), static_cast<std::uint32_t>(pruned.edges_.size()),
           old.edge_count};
    for (std::uint32_t e = old.first_edge; e < old.first_edge + old.edge_count; ++e) {
      pruned.edges_.emplace_back(domain.edges_[e].first, remap(domain.edges_[e].second));
    }
  }
  pruned.start_ = renumber[domain.start_];
  return pruned;
}

Expected<TemplateDomain, std::string> TemplateDomain::compile(const CommitTemplateDfas& program) {
  auto validated = ValidatedTemplate::create(program);
  if (!validated) return Unexpected(validated.error());
  return from_validated(*validated);
}

std::uint32_t TemplateDomain::step(std::uint32_t state, std::uint32_t symbol) const {
  const State& s = states_[state];
  const auto first = edges_.begin() + s.first_edge, last = first + s.edge_count;
  if (s.edge_count <= 6) {
    for (auto it = first; it != last; ++it) {
      if (it->first == symbol) return it->second;
    }
    return s.default_target;
  }
  const auto it = std::lower_bound(first, last, symbol, [](const auto& e, std::uint32_t x) { return e.first < x; });
  return it != last && it->first == symbol ? it->second : s.default_target;
}

TopClass TemplateDomain::class_of(std::uint32_t state) const {
  if (!valid(state)) return TopClass::kRejected;
  return states_[state].accepts_prefix ? TopClass::kAdmitted : TopClass::kDeeper;
}

TopClass TemplateDomain::classify_top(std::uint32_t symbol) const {
  if (!valid(start_)) return TopClass::kRejected;
  if (states_[start_].accepts_prefix) return TopClass::kAdmitted;
  return class_of(step(start_, symbol));
}

ProbeOutcome TemplateDomain::probe_top_first(absl::Span<const std::uint32_t> symbols) const {
  std::uint32_t state = start_;
  for (std::size_t i = 0;; ++i) {
    if (!valid(state)) return {ProbeOutcome::kRejected, 0};
    if (states_[state].accepts_prefix) return {ProbeOutcome::kAdmitted, 0};
    if (i == symbols.size()) return {ProbeOutcome::kPending, state};
    state = step(state, symbols[i]);
  }
}

ProbeOutcome TemplateDomain::probe_from(std::uint32_t state, std::uint32_t symbol) const {
  const std::uint32_t next = step(state, symbol);
  if (!valid(next)) return {ProbeOutcome::kRejected, 0};
  if (states_[next].accepts_prefix) return {ProbeOutcome::kAdmitted, 0};
  return {ProbeOutcome::kPending, next};
}

ProbeOutcome TemplateDomain::probe_stack(absl::Span<const std::uint32_t> bottom_first) const {
  std::vector<std::uint32_t> top_first(bottom_first.rbegin(), bottom_first.rend());
  return probe_top_first(top_first);
}

TopAdmissionPartition TemplateDomain::top_admission_partition() const {
  if (!valid(start_)) return {TopClass::kRejected, {}};
  const State& s = states_[start_];
  if (s.accepts_prefix) return {TopClass::kAdmitted, {}};
  TopAdmissionPartition out{class_of(s.default_target), {}};
  for (std::uint32_t e = s.first_edge; e < s.first_edge + s.edge_count; ++e) {
    out.exceptions.emplace_back(edges_[e].first, class_of(edges_[e].second));
  }
  return out;
}

Expected<NWA, std::string> TemplateDomain::scoped_prefix_program(std::uint32_t base, std::uint32_t size,
                                                                 bool needs_symbol, PopLabelClasses& classes) const {
  const std::uint64_t end = std::uint64_t{base} + size;
  if (end > 0xFFFFFFFFu || end > classes.alphabet()) {
    return Unexpected(std::string("admission program component range overflow"));
  }
  const std::uint64_t m = states_.size();
  if (m >= (std::uint64_t{1} << 32)) return Unexpected(std::string("admission graph too large"));
  const auto dead = static_cast<std::uint32_t>(m);
  NWA nwa(std::vector<weighted_automata::NWAState>(m + 1), {});
  for (std::uint32_t k = 0; k < m; ++k) {
    const State& s = states_[k];
    if (s.accepts_prefix) {
      nwa.set_final_weight(k, Weight::all());
      continue;
    }
    std::vector<std::uint32_t> excluded;
    for (std::uint32_t e = s.first_edge; e < s.first_edge + s.edge_count; ++e) {
      const auto [x, t] = edges_[e];
      if (x >= size) return Unexpected(std::string("admission literal outside its component"));
      nwa.add_transition(k, static_cast<Label>(base + x), t == kNone ? dead : t, Weight::all());
      excluded.push_back(base + x);
    }
    if (s.default_target == kNone) continue;
    auto label = classes.intern_scoped_complement(base, static_cast<std::uint32_t>(end), excluded);
    if (!label) return Unexpected(label.error());
    if (*label) nwa.add_transition(k, **label, s.default_target, Weight::all());
  }
  std::uint32_t start = valid(start_) ? start_ : dead;
  if (needs_symbol && valid(start_) && states_[start_].accepts_prefix) {
    const std::uint32_t first = nwa.add_state();
    auto label = classes.intern_scoped_complement(base, static_cast<std::uint32_t>(end), {});
    if (!label) return Unexpected(label.error());
    if (*label) nwa.add_transition(first, **label, start, Weight::all());
    start = first;
  }
  nwa.set_start_states({start});
  return nwa;
}

}  // namespace quenlor::parser_dwa::templates
