// Pending cells and table finishing: the last step every LR builder shares.
//
// While a builder runs, each (state, terminal) cell collects at most one
// shift, any number of reductions and the accept; a GLR table never resolves
// a conflict, so a cell with several alternatives becomes one `Split`.
// Finishing turns the per-state pending and goto maps into rows, states
// keeping their numbers; the LALR variant may first merge states whose maps
// are identical (the early identity quotient), keeping the lowest id.
#include <algorithm>
#include <type_traits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "glr/table/build/builders.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::build {

namespace {

// Sorts a cell's reductions and drops repeats; returns how many remain.
std::size_t canonicalize(std::span<ReducePair> reduces) {
  if (reduces.size() < 2) return reduces.size();
  std::sort(reduces.begin(), reduces.end());
  return static_cast<std::size_t>(std::unique(reduces.begin(), reduces.end()) - reduces.begin());
}

// The smallest action holding a cell's parts (its reductions canonical);
// none for an empty cell. `reduces` is a vector (moved into a `Split`) or a
// span (copied into one).
template <typename Reduces>
std::optional<Action> action_of_cell(const std::optional<ShiftTarget>& shift, Reduces&& reduces, bool accept) {
  const bool lone_shift = shift && reduces.empty() && !accept;
  if (lone_shift) return Action::shift(shift->target, shift->replace);
  if (!shift) {
    if (reduces.empty()) return accept ? std::optional<Action>(Action::accept()) : std::nullopt;
    if (reduces.size() == 1 && !accept) return Action::reduce(reduces[0].lhs_nt, reduces[0].pop_len);
  }
  if constexpr (std::is_same_v<std::remove_cvref_t<Reduces>, std::vector<ReducePair>>) {
    return Action::split(shift, std::forward<Reduces>(reduces), accept);
  } else {
    return Action::split(shift, std::vector<ReducePair>(reduces.begin(), reduces.end()), accept);
  }
}

}  // namespace

std::optional<Action> cell_action(const std::optional<ShiftTarget>& shift, std::span<const ReducePair> reduces,
                                  bool accept) {
  return action_of_cell(shift, reduces, accept);
}

void PendingAction::canonicalize_reduces() { reduces.resize(canonicalize(reduces)); }

std::optional<Action> PendingAction::maybe_finish() && {
  canonicalize_reduces();
  return action_of_cell(shift, std::move(reduces), accept);
}

Action PendingAction::finish() && {
  std::optional<Action> action = std::move(*this).maybe_finish();
  QUENLOR_INVARIANT(action.has_value(), "PendingAction::finish called on an empty action");
  return std::move(*action);
}

void set_table_header(GLRTable& table, const AnalyzedGrammar& grammar, GlrTableConstruction construction,
                      AdmissionPolicy policy, ForwardedShifts forwarded) {
  table.num_terminals = grammar.num_terminals;
  table.num_rules = static_cast<std::uint32_t>(grammar.rules.size());
  table.rules = grammar.rules;
  table.nonterminal_display_names = grammar.nonterminal_names;
  table.construction = construction;
  table.admission_policy = policy;
  table.forwarded_shifts = std::move(forwarded);
}

namespace {

template <typename Row>
void add_transitions(std::uint32_t i, const Row& row, PendingTables& out) {
  for (const auto& [symbol, record] : row) {
    if (symbol.is_nonterminal()) {
      out.gotos[i].insert(symbol.id, GotoTarget{record.target, record.replace});
      continue;
    }
    PendingAction& cell = out.pending[i][symbol.id];
    if (!cell.shift) cell.shift = ShiftTarget{record.target, record.replace};
    if (record.forwarded) out.forwarded.insert({i, symbol.id});
  }
}

}  // namespace

PendingTables initialize_pending_and_goto(std::span<const TransitionMap> transitions) {
  PendingTables out;
  out.pending.resize(transitions.size());
  out.gotos.resize(transitions.size());
  for (std::uint32_t i = 0; i < transitions.size(); ++i) add_transitions(i, transitions[i], out);
  return out;
}

PendingTables initialize_pending_and_goto(const Lr0Automaton& automaton, std::span<const std::uint32_t> twins) {
  PendingTables out;
  out.pending.resize(automaton.size());
  out.gotos.resize(automaton.size());
  for (std::uint32_t i = 0; i < automaton.size(); ++i) {
    if (twins.empty() || twins[i] == i) add_transitions(i, automaton.transitions(i), out);
  }
  return out;
}

namespace {

ActionRow finish_row(PendingMap pending) {
  std::vector<std::pair<std::uint32_t, PendingAction*>> cells;
  cells.reserve(pending.size());
  pending.for_each_mut([&](std::uint32_t t, PendingAction& cell) { cells.emplace_back(t, &cell); });
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ActionRow::Sparse::Entry> entries;
  entries.reserve(cells.size());
  for (auto& [t, cell] : cells) entries.emplace_back(t, std::move(*cell).finish());
  return ActionRow::from_sorted_entries(std::move(entries));
}

GLRTable assemble(const AnalyzedGrammar& grammar, std::vector<PendingMap> pending, std::vector<GotoMap> gotos,
                  ForwardedShifts forwarded, GlrTableConstruction construction, AdmissionPolicy policy) {
  GLRTable table;
  table.num_states = static_cast<std::uint32_t>(pending.size());
  table.action.reserve(pending.size());
  table.goto_.reserve(gotos.size());
  for (PendingMap& map : pending) table.action.push_back(finish_row(std::move(map)));
  for (GotoMap& map : gotos) table.goto_.push_back(GotoRow::from_hash_map(std::move(map)));
  set_table_header(table, grammar, construction, policy, std::move(forwarded));
  return table;
}

std::uint64_t combine_unordered(std::uint64_t& sum, std::uint64_t& x, std::uint64_t h) {
  sum += h;
  x ^= std::rotl(h, static_cast<int>(h >> 58));
  return h;
}

std::uint64_t state_fingerprint(const PendingMap& pending, const GotoMap& gotos) {
  std::uint64_t s1 = 0, x1 = 0, s2 = 0, x2 = 0;
  for (const auto& [t, cell] : pending) {
    std::uint64_t h = (0xeeba85f38d14f6a7ULL ^ t) * kMixMul;
    h = mix(h, cell.shift ? 1 : 0);
    if (cell.shift) h = mix(mix(h, cell.shift->target), cell.shift->replace);
    h = mix(h, cell.reduces.size());
    for (const ReducePair& r : cell.reduces) h = mix(mix(h, r.lhs_nt), r.pop_len);
    combine_unordered(s1, x1, mix(h, cell.accept));
  }
  for (const auto& [n, g] : gotos) {
    const std::uint64_t h = mix(mix((0x17d62b26b56b7355ULL ^ n) * kMixMul, g.target), g.replace);
    combine_unordered(s2, x2, h);
  }
  std::uint64_t h = pending.size() * kMixMul;
  h = mix(h, s1);
  h = mix(h, x1);
  h = mix(h, gotos.size());
  h = mix(h, s2);
  return mix(h, x2);
}

}  // namespace

GLRTable finish_table(const AnalyzedGrammar& grammar, PendingTables tables, GlrTableConstruction construction,
                      AdmissionPolicy admission_policy) {
  return assemble(grammar, std::move(tables.pending), std::move(tables.gotos), std::move(tables.forwarded),
                  construction, admission_policy);
}

namespace {

// The early identity quotient's classes: a state whose maps equal an
// earlier class's joins it, a twin joins its twin's class without a
// comparison (equal maps make one class), and the classes keep their
// lowest member, numbered densely in ascending order.
struct StateClasses {
  std::vector<std::uint32_t> rep;     // each state's lowest equal state
  std::vector<std::uint32_t> new_id;  // a kept state's new number
  std::vector<std::uint32_t> kept;    // the kept states, ascending

  bool merged() const { return kept.size() < rep.size(); }
  std::uint32_t operator()(std::uint32_t s) const {
    QUENLOR_INVARIANT(s < rep.size(), "early identity quotient: state " + std::to_string(s) + " out of range");
    return new_id[rep[s]];
  }
  ForwardedShifts forward(ForwardedShifts forwarded) const {
    if (!merged()) return forwarded;
    ForwardedShifts out;
    for (const auto& [state, terminal] : forwarded) out.insert({(*this)(state), terminal});
    return out;
  }
};

// `fingerprint(s)` only narrows the search: `equal(c, s)` decides, and at
// most one earlier class can match.
template <typename Fingerprint, typename Equal>
StateClasses quotient_classes(std::size_t n, std::span<const std::uint32_t> twins, const Fingerprint& fingerprint,
                              const Equal& equal) {
  QUENLOR_INVARIANT(twins.empty() || twins.size() == n, "early identity quotient: twins do not cover the states");
  StateClasses classes;
  classes.rep.resize(n);
  std::vector<std::uint32_t>& rep = classes.rep;
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> candidates;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!twins.empty() && twins[s] != s) {
      QUENLOR_INVARIANT(twins[s] < s, "early identity quotient: a twin must come first");
      rep[s] = rep[twins[s]];
      continue;
    }
    rep[s] = s;
    std::vector<std::uint32_t>& list = candidates[fingerprint(s)];
    for (std::uint32_t c : list) {
      if (equal(c, s)) {
        rep[s] = c;
        break;
      }
    }
    if (rep[s] == s) list.push_back(s);
  }
  classes.new_id.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rep[s] != s) continue;
    classes.new_id[s] = static_cast<std::uint32_t>(classes.kept.size());
    classes.kept.push_back(s);
  }
  return classes;
}

}  // namespace

GLRTable finish_table_with_early_identity_quotient(const AnalyzedGrammar& grammar, PendingTables tables,
                                                   std::span<const std::uint32_t> twins) {
  for (PendingMap& map : tables.pending) {
    map.for_each_mut([](std::uint32_t, PendingAction& cell) { cell.canonicalize_reduces(); });
  }
  const StateClasses classes = quotient_classes(
      tables.pending.size(), twins,
      [&](std::uint32_t s) { return state_fingerprint(tables.pending[s], tables.gotos[s]); },
      [&](std::uint32_t c, std::uint32_t s) {
        return tables.pending[c] == tables.pending[s] && tables.gotos[c] == tables.gotos[s];
      });
  if (!classes.merged()) {
    return assemble(grammar, std::move(tables.pending), std::move(tables.gotos), std::move(tables.forwarded),
                    GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation);
  }
  std::vector<PendingMap> pending;
  std::vector<GotoMap> gotos;
  pending.reserve(classes.kept.size());
  gotos.reserve(classes.kept.size());
  for (const std::uint32_t s : classes.kept) {
    tables.pending[s].for_each_mut([&](std::uint32_t, PendingAction& cell) {
      if (cell.shift) cell.shift->target = classes(cell.shift->target);
    });
    tables.gotos[s].for_each_mut([&](std::uint32_t, GotoTarget& g) { g.target = classes(g.target); });
    pending.push_back(std::move(tables.pending[s]));
    gotos.push_back(std::move(tables.gotos[s]));
  }
  return assemble(grammar, std::move(pending), std::move(gotos), classes.forward(std::move(tables.forwarded)),
                  GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation);
}

GotoRow goto_row_of(std::span<const std::pair<std::uint32_t, GotoTarget>> gotos) {
  if (gotos.size() > GotoRow::kInlineCapacity) {
    GotoMap map;
    for (const auto& [n, g] : gotos) map.insert(n, g);
    return GotoRow::from_hash_map(std::move(map));
  }
  std::vector<std::pair<std::uint32_t, GotoTarget>> ordered(gotos.begin(), gotos.end());
  GotoMap::order_as_built(ordered);
  return GotoRow::from_sorted_entries(std::move(ordered));
}

namespace {

std::uint64_t flat_state_fingerprint(FlatPendingTables& tables, std::uint32_t s) {
  const auto cells = tables.cells_of(s);
  const auto gotos = tables.gotos_of(s);
  std::uint64_t h = cells.size() * kMixMul;
  for (const FlatPendingCell& cell : cells) {
    h = mix(mix(h, cell.terminal), cell.shift ? 1 : 0);
    if (cell.shift) h = mix(mix(h, cell.shift->target), cell.shift->replace);
    h = mix(h, cell.reduce_count);
    for (const ReducePair& r : tables.reduces_of(cell)) h = mix(mix(h, r.lhs_nt), r.pop_len);
    h = mix(h, cell.accept);
  }
  h = mix(h, gotos.size());
  for (const auto& [n, g] : gotos) h = mix(mix(mix(h, n), g.target), g.replace);
  return h;
}

// Whether two states' cells hold the same parts (reductions compared by
// value, not by where they sit) and their gotos agree.
bool flat_states_equal(FlatPendingTables& tables, std::uint32_t c, std::uint32_t s) {
  return std::ranges::equal(tables.cells_of(c), tables.cells_of(s),
                            [&](const FlatPendingCell& x, const FlatPendingCell& y) {
                              return x.terminal == y.terminal && x.shift == y.shift && x.accept == y.accept &&
                                     std::ranges::equal(tables.reduces_of(x), tables.reduces_of(y));
                            }) &&
         std::ranges::equal(tables.gotos_of(c), tables.gotos_of(s));
}

void canonicalize_flat_cells(FlatPendingTables& tables) {
  for (FlatPendingCell& cell : tables.cells) {
    cell.reduce_count = static_cast<std::uint32_t>(canonicalize(tables.reduces_of(cell)));
  }
}

GLRTable assemble_flat(const AnalyzedGrammar& grammar, FlatPendingTables& tables,
                       std::span<const std::uint32_t> kept_states, ForwardedShifts forwarded) {
  GLRTable table;
  table.num_states = static_cast<std::uint32_t>(kept_states.size());
  table.action.reserve(kept_states.size());
  table.goto_.reserve(kept_states.size());
  std::vector<ActionRow::Sparse::Entry> entries;
  for (const std::uint32_t s : kept_states) {
    const auto cells = tables.cells_of(s);
    entries.clear();
    entries.reserve(cells.size());
    for (const FlatPendingCell& cell : cells) {
      std::optional<Action> action = action_of_cell(cell.shift, tables.reduces_of(cell), cell.accept);
      QUENLOR_INVARIANT(action.has_value(), "PendingAction::finish called on an empty action");
      entries.emplace_back(cell.terminal, std::move(*action));
    }
    table.action.push_back(ActionRow::from_sorted_entries(std::move(entries)));
    entries = {};
    table.goto_.push_back(goto_row_of(tables.gotos_of(s)));
  }
  set_table_header(table, grammar, GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation, std::move(forwarded));
  return table;
}

}  // namespace

GLRTable finish_flat_table(const AnalyzedGrammar& grammar, FlatPendingTables tables, bool early_identity_quotient,
                           std::span<const std::uint32_t> twins) {
  const std::size_t n = tables.size();
  canonicalize_flat_cells(tables);
  if (!early_identity_quotient) {
    QUENLOR_INVARIANT(twins.empty() || twins.size() == n, "early identity quotient: twins do not cover the states");
    std::vector<std::uint32_t> kept_states(n);
    for (std::uint32_t s = 0; s < n; ++s) kept_states[s] = s;
    ForwardedShifts forwarded = std::move(tables.forwarded);
    return assemble_flat(grammar, tables, kept_states, std::move(forwarded));
  }
  // Cells ascend by terminal and gotos by nonterminal, so equal states
  // have equal cell and goto runs, their reductions compared by value.
  const StateClasses classes = quotient_classes(
      n, twins, [&](std::uint32_t s) { return flat_state_fingerprint(tables, s); },
      [&](std::uint32_t c, std::uint32_t s) { return flat_states_equal(tables, c, s); });
  if (classes.merged()) {
    for (const std::uint32_t s : classes.kept) {
      for (FlatPendingCell& cell : tables.cells_of(s)) {
        if (cell.shift) cell.shift->target = classes(cell.shift->target);
      }
      for (auto& [nt, g] : tables.gotos_of(s)) g.target = classes(g.target);
    }
  }
  return assemble_flat(grammar, tables, classes.kept, classes.forward(std::move(tables.forwarded)));
}

}  // namespace quenlor::glr::build
