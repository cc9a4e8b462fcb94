// Parser action providers: one graph-structured stack run over the tables of
// several components (a root grammar and the children linked into its slots)
// as if they were one table.
//
// Component c owns the global states offset[c] .. offset[c] + num_states(c) - 1;
// the owner of a global state is the last component whose offset is at most
// it, so a component without states owns none. Symbols name their component
// (`Terminal`), and the moves between components are control symbols:
// `Entry` pushes the parent's state after the slot terminal and then the
// child's start, `Finish` pops the child's part of the stack. A provider
// answers `action` (global state, symbol) with a `ProvidedAction` whose table
// action borrows from the component's table and keeps component-local ids;
// the traversal (provider_traversal.h) applies those answers to stacks.
//
// Providers are static interfaces: every generic operation takes a provider
// type P with `Symbol`, `kHasRelation` and, for table-backed providers,
// `action`, `goto_target`, `control_symbols` and `scope_state`; providers
// with a relation (the template composition provider) give
// `advance_relation`, `control_symbols` and `closed_admission` instead.
//
// Ownership: a provider owns nothing; it borrows its table source, links
// and offsets and must not outlive them. It is cheap to build per call and
// read-only, so any number of threads may use providers over the same
// tables at once.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::glr {

// ---- Symbols, links and answers.

namespace scoped {
struct Terminal {
  std::uint32_t component = 0;
  std::uint32_t terminal = 0;  // component-local; kEndOfInput for the end of input
  friend auto operator<=>(const Terminal&, const Terminal&) = default;
};
struct Entry {
  std::uint32_t link = 0;  // index into the provider's links
  friend auto operator<=>(const Entry&, const Entry&) = default;
};
struct Finish {
  std::uint32_t component = 0;  // the child that finishes
  friend auto operator<=>(const Finish&, const Finish&) = default;
};
}  // namespace scoped

using ScopedParserSymbol = std::variant<scoped::Terminal, scoped::Entry, scoped::Finish>;
// "Terminal { component: 0, terminal: 3 }", "Entry { link: 1 }", ...
std::string scoped_symbol_debug_string(const ScopedParserSymbol& symbol);
// The symbols a state offers without input; four inline.
template <typename Symbol>
using ControlSymbols = absl::InlinedVector<Symbol, 4>;

struct ScopedSubgrammarLink {
  std::uint32_t parent_component = 0;
  std::uint32_t slot_terminal = 0;  // parent-local terminal standing for the child
  std::uint32_t child_component = 0;
  std::uint32_t child_start = 0;  // child-local
  std::uint32_t return_pop = 0;   // entries a child finished by acceptance pops
  bool child_start_nullable = false;
};

namespace provided {
// A table action of `component`, states and nonterminals local to it.
// `forwarded`: the cell is listed in the table's forwarded shifts, so a
// split's replacing shift keeps the top (the plain step's reading).
struct Table {
  std::uint32_t component = 0;
  const Action* action = nullptr;
  bool forwarded = false;
};
struct Skip {};
// Pop one when `replace`, then push `return_state` and `child_start` (global).
struct Entry {
  bool replace = false;
  std::uint32_t return_state = 0;
  std::uint32_t child_start = 0;
};
struct Finish {
  std::uint32_t pop = 0;
};
}  // namespace provided

struct ProvidedAction {
  // Further alternatives beside the kind's own effect (states global). Only
  // the finish of a child at its nullable start fills it: pop 1.
  absl::InlinedVector<StackShift, 1> control_shifts;
  std::variant<provided::Table, provided::Skip, provided::Entry, provided::Finish> kind;
  std::uint32_t component = 0;  // owner of the state asked
};

// ---- Table sources.

// `component_table`: null when the component cannot be found.
// `component_ignore_terminal`: the component's ignore terminal unless its own
// table already skips it.
template <typename T>
concept ParserComponentTableSource = requires(const T& source, std::uint32_t c) {
  { source.component_count() } -> std::convertible_to<std::size_t>;
  { source.component_table(c) } -> std::same_as<const GLRTable*>;
  { source.component_ignore_terminal(c) } -> std::same_as<std::optional<std::uint32_t>>;
};

// A source over a list of tables, borrowed; a null entry is a missing
// component. `ignore_terminals` may be shorter than the list.
struct ParserTableList {
  std::span<const GLRTable* const> tables;
  std::span<const std::optional<std::uint32_t>> ignore_terminals;

  std::size_t component_count() const { return tables.size(); }
  const GLRTable* component_table(std::uint32_t c) const { return c < tables.size() ? tables[c] : nullptr; }
  std::optional<std::uint32_t> component_ignore_terminal(std::uint32_t c) const {
    if (c >= ignore_terminals.size() || !ignore_terminals[c] || tables[c] == nullptr) return std::nullopt;
    if (tables[c]->skip_terminals.contains(*ignore_terminals[c])) return std::nullopt;
    return ignore_terminals[c];
  }
};

// ---- The table-backed provider.

template <ParserComponentTableSource T>
class DisjointComponentActionProvider {
 public:
  using Symbol = ScopedParserSymbol;
  static constexpr bool kHasRelation = false;

  // Errors, first failure in this order: "segmented parser-state
  // offset/component count mismatch", "segmented parser-state offset {} is
  // {}, expected {}", "missing parser component {}", "scoped parser-state
  // coordinate overflow", "link {} references missing parent component",
  // "link {} references missing child component", "link {} references an
  // invalid local coordinate".
  static Expected<DisjointComponentActionProvider, std::string> with_state_offsets(
      const T& tables, std::span<const ScopedSubgrammarLink> links, std::span<const std::uint32_t> offsets) {
    const std::size_t count = tables.component_count();
    if (offsets.size() != count) return Unexpected(std::string("segmented parser-state offset/component count mismatch"));
    std::uint64_t running = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (offsets[i] != running) {
        return Unexpected("segmented parser-state offset " + std::to_string(i) + " is " + std::to_string(offsets[i]) +
                          ", expected " + std::to_string(running));
      }
      const GLRTable* table = tables.component_table(i);
      if (table == nullptr) return Unexpected("missing parser component " + std::to_string(i));
      running += table->num_states;
      if (running > 0xFFFFFFFFull) return Unexpected(std::string("scoped parser-state coordinate overflow"));
    }
    for (std::uint32_t n = 0; n < links.size(); ++n) {
      const ScopedSubgrammarLink& link = links[n];
      const GLRTable* parent = link.parent_component < count ? tables.component_table(link.parent_component) : nullptr;
      if (parent == nullptr) return Unexpected("link " + std::to_string(n) + " references missing parent component");
      const GLRTable* child = link.child_component < count ? tables.component_table(link.child_component) : nullptr;
      if (child == nullptr) return Unexpected("link " + std::to_string(n) + " references missing child component");
      if (link.slot_terminal >= parent->num_terminals || link.child_start >= child->num_states) {
        return Unexpected("link " + std::to_string(n) + " references an invalid local coordinate");
      }
    }
    return DisjointComponentActionProvider(tables, links, offsets, static_cast<std::uint32_t>(running));
  }

  std::uint32_t total_states() const { return total_states_; }
  std::span<const std::uint32_t> state_offsets() const { return offsets_; }
  std::span<const ScopedSubgrammarLink> links() const { return links_; }
  const T& tables() const { return *tables_; }

  // The component owning a global state; none past the last state.
  std::optional<std::uint32_t> owner(std::uint32_t state) const {
    if (offsets_.empty() || state >= total_states_) return std::nullopt;
    const auto at = std::upper_bound(offsets_.begin(), offsets_.end(), state);
    return static_cast<std::uint32_t>(at - offsets_.begin() - 1);
  }
  std::optional<std::uint32_t> scoped_state(std::uint32_t component, std::uint32_t local) const {
    const GLRTable* table = component_table(component);
    if (table == nullptr || local >= table->num_states || component >= offsets_.size()) return std::nullopt;
    const std::uint64_t global = std::uint64_t{offsets_[component]} + local;
    if (global > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(global);
  }
  std::optional<std::uint32_t> scope_state(std::uint32_t component, std::uint32_t local) const {
    return scoped_state(component, local);
  }
  const GLRTable* component_table(std::uint32_t component) const {
    return component < tables_->component_count() ? tables_->component_table(component) : nullptr;
  }

  std::optional<GotoTarget> goto_target(std::uint32_t component, std::uint32_t state, std::uint32_t lhs_nt) const {
    const std::optional<std::uint32_t> c = owner(state);
    if (!c || *c != component) return std::nullopt;
    const GLRTable& table = *component_table(component);
    const std::uint32_t local = state - offsets_[component];
    if (local >= table.goto_.size()) return std::nullopt;
    const GotoTarget* go = table.goto_[local].get(lhs_nt);
    if (go == nullptr || go->target >= table.num_states) return std::nullopt;
    const std::optional<std::uint32_t> target = scoped_state(component, go->target);
    if (!target) return std::nullopt;
    return GotoTarget{*target, go->replace};
  }

  std::optional<ProvidedAction> action(std::uint32_t state, const Symbol& symbol) const {
    const std::optional<std::uint32_t> c = owner(state);
    if (!c) return std::nullopt;
    const GLRTable& table = *component_table(*c);
    const std::uint32_t local = state - offsets_[*c];
    auto cell = [&](std::uint32_t terminal) -> const Action* {
      return local < table.action.size() ? table.action[local].get(terminal) : nullptr;
    };
    auto answer = [&](auto kind) { return ProvidedAction{{}, kind, *c}; };
    auto table_answer = [&](const Action* a, std::uint32_t terminal) {
      return answer(provided::Table{*c, a, table.forwarded_shifts.contains({local, terminal})});
    };
    if (const auto* t = std::get_if<scoped::Terminal>(&symbol)) {
      if (t->component != *c) return std::nullopt;
      if (tables_->component_ignore_terminal(*c) == t->terminal) return answer(provided::Skip{});
      const Action* a = cell(t->terminal);
      if (a == nullptr) return std::nullopt;
      return table_answer(a, t->terminal);
    }
    if (const auto* e = std::get_if<scoped::Entry>(&symbol)) {
      if (e->link >= links_.size() || links_[e->link].parent_component != *c) return std::nullopt;
      const ScopedSubgrammarLink& link = links_[e->link];
      const Action* a = cell(link.slot_terminal);
      if (a == nullptr) return std::nullopt;
      auto enter = [&](std::uint32_t target, bool replace) -> std::optional<ProvidedAction> {
        const auto return_state = scoped_state(*c, target);
        const auto child_start = scoped_state(link.child_component, link.child_start);
        if (!return_state || !child_start) return std::nullopt;
        return answer(provided::Entry{replace, *return_state, *child_start});
      };
      if (const auto* shift = a->as<action::Shift>()) return enter(shift->target, shift->replace);
      if (a->kind() == Action::kReduce) return table_answer(a, link.slot_terminal);
      if (const auto* split = a->as<action::Split>()) {
        if (split->accept) return std::nullopt;
        if (!split->shift && !split->reduces.empty()) return table_answer(a, link.slot_terminal);
        if (split->shift && split->reduces.empty()) return enter(split->shift->target, split->shift->replace);
      }
      return std::nullopt;
    }
    const auto& f = std::get<scoped::Finish>(symbol);
    if (f.component != *c) return std::nullopt;
    const ScopedSubgrammarLink* link = first_link_into(*c);
    if (link == nullptr) return std::nullopt;
    const bool at_start = local == link->child_start && link->child_start_nullable;
    if (const Action* eof = cell(kEndOfInput)) {
      ProvidedAction out = eof->kind() == Action::kAccept ? answer(provided::Finish{link->return_pop})
                                                          : table_answer(eof, kEndOfInput);
      if (at_start) out.control_shifts.push_back(StackShift{1, {}});
      return out;
    }
    if (at_start) return answer(provided::Finish{1});
    return std::nullopt;
  }

  // Appends, never clears: the component's control terminals, the entries
  // of links whose slot has an action here, one finish when a link into the
  // component may finish here.
  void control_symbols(std::uint32_t state, ControlSymbols<Symbol>& out) const {
    const std::optional<std::uint32_t> c = owner(state);
    if (!c) return;
    const GLRTable& table = *component_table(*c);
    const std::uint32_t local = state - offsets_[*c];
    auto has = [&](std::uint32_t terminal) {
      return local < table.action.size() && table.action[local].get(terminal) != nullptr;
    };
    for (std::uint32_t t : table.control_terminals) out.push_back(scoped::Terminal{*c, t});
    bool finishes = false;
    for (std::uint32_t n = 0; n < links_.size(); ++n) {
      const ScopedSubgrammarLink& link = links_[n];
      if (link.parent_component == *c && has(link.slot_terminal)) out.push_back(scoped::Entry{n});
      if (link.child_component == *c) {
        finishes |= has(kEndOfInput) || (link.child_start_nullable && local == link.child_start);
      }
    }
    if (finishes) out.push_back(scoped::Finish{*c});
  }

 private:
  DisjointComponentActionProvider(const T& tables, std::span<const ScopedSubgrammarLink> links,
                                  std::span<const std::uint32_t> offsets, std::uint32_t total)
      : tables_(&tables), links_(links), offsets_(offsets), total_states_(total) {}

  const ScopedSubgrammarLink* first_link_into(std::uint32_t component) const {
    for (const ScopedSubgrammarLink& link : links_) {
      if (link.child_component == component) return &link;
    }
    return nullptr;
  }

  const T* tables_;
  std::span<const ScopedSubgrammarLink> links_;
  std::span<const std::uint32_t> offsets_;
  std::uint32_t total_states_ = 0;
};

// Stacks the caller has already closed over control symbols: everything is
// the wrapped provider's except `control_symbols`, which offers nothing, so
// a control closure over it returns its input. Borrows the provider.
template <typename P>
struct AlreadyClosed {
  using Symbol = typename P::Symbol;
  using Inner = P;
  static constexpr bool kHasRelation = P::kHasRelation;
  const P& inner;

  template <typename S = Symbol>
  auto action(std::uint32_t state, const S& symbol) const {
    return inner.action(state, symbol);
  }
  template <typename... A>
  auto goto_target(A... args) const {
    return inner.goto_target(args...);
  }
  template <typename... A>
  auto scope_state(A... args) const {
    return inner.scope_state(args...);
  }
  template <typename S = Symbol>
  auto advance_relation(const ParserGss& gss, const S& symbol) const {
    return inner.advance_relation(gss, symbol);
  }
  template <typename S = Symbol>
  auto closed_admission(const ParserGss& gss, const S& symbol) const {
    return inner.closed_admission(gss, symbol);
  }
  void control_symbols(std::uint32_t, ControlSymbols<Symbol>&) const {}
};

// The dense global id of a component's nonterminal, in order of first use.
// Error: "scoped provider nonterminal coordinate overflow".
Expected<std::uint32_t, std::string> scoped_provider_nonterminal(
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>& ids, std::uint32_t component,
    std::uint32_t nonterminal);

// Pushes component-local states onto every stack as global ids, the last on
// top; the empty graph when one does not scope (even after valid ones).
template <typename P>
ParserGss provider_push_local_states(const P& provider, std::uint32_t component, ParserGss stacks,
                                     std::span<const std::uint32_t> states) {
  for (std::uint32_t local : states) {
    const std::optional<std::uint32_t> global = provider.scope_state(component, local);
    if (!global) return ParserGss();
    stacks = stacks.push(*global);
  }
  return stacks;
}

// ---- Switches of the provider traversal, each read once per process.

// QUENLOR_PROVIDER_REDUCTION_PREFIX and QUENLOR_PROVIDER_RESUME_REDUCTIONS:
// unset is on; set values are trimmed and ASCII-lowered, and only "1",
// "on", "yes", "true" are on (the empty value is off). Only valid UTF-8 is
// read as set.
bool provider_reduction_policy_value(const std::optional<std::string>& value);
// QUENLOR_PROVIDER_LIGHT_START: unset, exactly "1" or exactly "true" are on.
bool provider_light_start_policy(const std::optional<std::string>& value);
bool provider_reduction_prefix_enabled();
bool provider_resume_reductions_enabled();
bool provider_light_start_enabled();

}  // namespace quenlor::glr
