// Internal interfaces of table construction: pending cells, finishing, the
// LR(0)/LALR builder, canonical LR(1) item sets and the two LR(1)-based
// table constructions, and the environment rules their switches follow.
// The one public entry is `build_table_with_direct_regular_policy`.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quenlor/glr/settings.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/glr/table/int_map.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::build {

// `d` with its states renumbered by `map`, when merging states (targets
// sorted, each once).
inline DirectRegularWideFrontierDescriptor renumbered_wide_frontier(const DirectRegularWideFrontierDescriptor& d,
                                                                   const std::vector<std::uint32_t>& map) {
  DirectRegularWideFrontierDescriptor mapped{map.at(d.source_state), d.terminal, {}};
  for (std::uint32_t x : d.target_states) mapped.target_states.push_back(map.at(x));
  std::sort(mapped.target_states.begin(), mapped.target_states.end());
  mapped.target_states.erase(std::unique(mapped.target_states.begin(), mapped.target_states.end()),
                             mapped.target_states.end());
  return mapped;
}

// ---- transitions and pending cells ----

struct TransitionRecord {
  std::uint32_t target = 0;
  bool replace = false;
  bool forwarded = false;
  friend bool operator==(const TransitionRecord&, const TransitionRecord&) = default;
};
// One LR(1) state's transitions by ascending symbol, each symbol once: a
// vector, since a state of a large grammar has one or two and a tree node
// each cost more than the state's rows.
class TransitionMap {
 public:
  using value_type = std::pair<grammar::Symbol, TransitionRecord>;
  using const_iterator = std::vector<value_type>::const_iterator;

  // Symbols come in ascending order.
  void append(const grammar::Symbol& symbol, TransitionRecord record) {
    QUENLOR_INVARIANT(entries_.empty() || entries_.back().first < symbol, "LR(1) transitions must ascend by symbol");
    entries_.emplace_back(symbol, record);
  }
  // The record of `symbol`; raises std::out_of_range when there is none.
  const TransitionRecord& at(const grammar::Symbol& symbol) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), symbol,
                                     [](const value_type& e, const grammar::Symbol& x) { return e.first < x; });
    if (it == entries_.end() || it->first != symbol) throw std::out_of_range("LR(1) transition: no such symbol");
    return it->second;
  }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  friend bool operator==(const TransitionMap&, const TransitionMap&) = default;

 private:
  std::vector<value_type> entries_;
};

// Everything one cell collects while a builder fills it; finished into the
// smallest `Action` that holds it all (a `Split` when alternatives meet).
struct PendingAction {
  std::vector<ReducePair> reduces;
  std::optional<ShiftTarget> shift;
  bool accept = false;

  std::optional<Action> maybe_finish() &&;
  // Raises "PendingAction::finish called on an empty action" when empty.
  Action finish() &&;
  void canonicalize_reduces();
  friend bool operator==(const PendingAction&, const PendingAction&) = default;
};
// The smallest action holding a cell's parts, `reduces` sorted without
// repeats; none for an empty cell. `PendingAction::maybe_finish` gives the
// same once it has sorted its reductions.
std::optional<Action> cell_action(const std::optional<ShiftTarget>& shift, std::span<const ReducePair> reduces,
                                  bool accept);
// The goto row that a map filled with `gotos` in their order gives: a
// small row lists its pairs in the map's bucket order.
GotoRow goto_row_of(std::span<const std::pair<std::uint32_t, GotoTarget>> gotos);
using PendingMap = IntMap<std::uint32_t, PendingAction>;
using GotoMap = IntMap<std::uint32_t, GotoTarget>;

struct PendingTables {
  std::vector<PendingMap> pending;
  std::vector<GotoMap> gotos;
  ForwardedShifts forwarded;
};

// A finished table's fields beside its rows.
void set_table_header(GLRTable& table, const AnalyzedGrammar& grammar, GlrTableConstruction construction,
                      AdmissionPolicy policy, ForwardedShifts forwarded);
PendingTables initialize_pending_and_goto(std::span<const TransitionMap> transitions);
struct Lr0Automaton;
// The same from an LR(0) automaton; a state that `twins` (when not empty)
// maps to a lower state keeps empty maps.
PendingTables initialize_pending_and_goto(const Lr0Automaton& automaton, std::span<const std::uint32_t> twins = {});
GLRTable finish_table(const AnalyzedGrammar& grammar, PendingTables tables, GlrTableConstruction construction,
                      AdmissionPolicy admission_policy);
// `twins`, when not empty, gives each state a lower state whose maps are
// known to equal its own (itself when none); the maps of a state with a
// lower twin are not read.
GLRTable finish_table_with_early_identity_quotient(const AnalyzedGrammar& grammar, PendingTables tables,
                                                   std::span<const std::uint32_t> twins = {});

// One cell of the flat tables: what a `PendingAction` holds, with its
// reductions as a span [reduce_begin, reduce_begin + reduce_count) of the
// tables' shared reduction array instead of a vector of its own.
struct FlatPendingCell {
  std::uint32_t terminal = 0;
  std::uint32_t reduce_count = 0;
  std::size_t reduce_begin = 0;
  std::optional<ShiftTarget> shift;
  bool accept = false;
};

// The pending cells and gotos of every state in a few flat arrays: state s
// holds cells [cell_begin[s], cell_begin[s + 1]) by ascending terminal and
// gotos [goto_begin[s], goto_begin[s + 1]) by ascending nonterminal (the
// order its transitions insert them in); all reductions live in `reduces`.
// A grammar of tens of thousands of states otherwise spends most of its
// finish allocating two maps a state and a vector a reducing cell.
struct FlatPendingTables {
  std::vector<FlatPendingCell> cells;
  std::vector<ReducePair> reduces;
  std::vector<std::size_t> cell_begin{0};
  std::vector<std::pair<std::uint32_t, GotoTarget>> gotos;
  std::vector<std::size_t> goto_begin{0};
  ForwardedShifts forwarded;

  std::size_t size() const { return cell_begin.size() - 1; }
  std::span<FlatPendingCell> cells_of(std::size_t s) {
    return {cells.data() + cell_begin[s], cells.data() + cell_begin[s + 1]};
  }
  std::span<ReducePair> reduces_of(const FlatPendingCell& cell) {
    return {reduces.data() + cell.reduce_begin, cell.reduce_count};
  }
  std::span<std::pair<std::uint32_t, GotoTarget>> gotos_of(std::size_t s) {
    return {gotos.data() + goto_begin[s], gotos.data() + goto_begin[s + 1]};
  }
};
// The table `finish_table` (construction Lalr, exact simulation) or, with
// `early_identity_quotient`, `finish_table_with_early_identity_quotient`
// builds from the same cells held in maps.
GLRTable finish_flat_table(const AnalyzedGrammar& grammar, FlatPendingTables tables, bool early_identity_quotient,
                           std::span<const std::uint32_t> twins = {});

// ---- LR(0) and LALR ----

// An LR item; `stack_depth` is how many entries its reduction pops in this
// state (fewer than the rule length after `replace` transitions).
struct Item {
  std::uint32_t rule = 0;
  std::uint32_t dot = 0;
  std::uint32_t stack_depth = 0;
  friend auto operator<=>(const Item&, const Item&) = default;
};
using LR1ItemCore = Item;

// One transition of an LR(0) state.
struct Lr0Transition {
  grammar::Symbol symbol;
  TransitionRecord record;
  friend bool operator==(const Lr0Transition&, const Lr0Transition&) = default;
};

// A state as seen in its automaton's pools (valid while the automaton is).
struct Lr0State {
  std::span<const Item> items;   // the closure, ascending
  std::span<const Item> kernel;  // ascending; the key it is interned by
};

// The LR(0) automaton in flat pools, states by id: state s holds closure
// items [item_begin[s], item_begin[s + 1]), kernel items [kernel_begin[s],
// kernel_begin[s + 1]) and transitions [edge_begin[s], edge_begin[s + 1]),
// the latter in ascending symbol order. A few large arrays instead of
// per-state containers: a grammar of tens of thousands of states otherwise
// spends a third of its build in the allocator.
struct Lr0Automaton {
  std::vector<Item> items, kernels;
  std::vector<Lr0Transition> edges;
  std::vector<std::size_t> item_begin{0}, kernel_begin{0}, edge_begin{0};

  std::size_t size() const { return item_begin.size() - 1; }
  std::span<const Item> closure(std::size_t s) const {
    return {items.data() + item_begin[s], items.data() + item_begin[s + 1]};
  }
  std::span<const Item> kernel(std::size_t s) const {
    return {kernels.data() + kernel_begin[s], kernels.data() + kernel_begin[s + 1]};
  }
  Lr0State state(std::size_t s) const { return {closure(s), kernel(s)}; }
  std::span<const Lr0Transition> transitions(std::size_t s) const {
    return {edges.data() + edge_begin[s], edges.data() + edge_begin[s + 1]};
  }
  // The transition of state s on `symbol`, or null.
  const TransitionRecord* find(std::size_t s, const grammar::Symbol& symbol) const;
  friend bool operator==(const Lr0Automaton&, const Lr0Automaton&) = default;
};
struct Lr0ClosureWorkspace {
  std::vector<std::uint32_t> stamps;  // one per nonterminal
  std::uint32_t generation = 0;
  std::vector<std::uint32_t> queue;   // first in, first out, read by index
  std::vector<std::uint32_t> rules;   // the rules whose dot-0 items one closure adds
};

// Appends the closure of `kernel` (ascending, no duplicates) to `out`,
// ascending and without duplicates.
void lr0_closure_append(const AnalyzedGrammar& grammar, std::span<const Item> kernel, Lr0ClosureWorkspace& workspace,
                        std::vector<Item>& out);
std::vector<Item> lr0_closure_fast(const AnalyzedGrammar& grammar, std::span<const Item> kernel,
                                   Lr0ClosureWorkspace& workspace);
Lr0Automaton build_lr0_item_sets_flat(const AnalyzedGrammar& grammar);
Lr0Automaton build_lr0_item_sets_tree(const AnalyzedGrammar& grammar);

struct RuleSuffixFirst {
  std::vector<base::BitSet> first;  // FIRST of rhs[p..], p = 0..n
  std::vector<char> nullable;        // whether rhs[p..] derives the empty string
};
std::vector<RuleSuffixFirst> rule_suffix_first_sets(const AnalyzedGrammar& grammar);
std::vector<std::vector<base::BitSet>> compute_lalr_item_lookaheads(const AnalyzedGrammar& grammar,
                                                                     const Lr0Automaton& automaton,
                                                                     const std::vector<RuleSuffixFirst>& suffixes,
                                                                     const Settings& settings);
// Each state's twin: the lowest state with the same transitions, the same
// (lhs, stack depth) pairs of completed items and the same accept (itself
// when none). Under FOLLOW-set reductions twins have equal rows.
std::vector<std::uint32_t> slr_row_twins(const AnalyzedGrammar& grammar, const Lr0Automaton& automaton);
inline constexpr const char* kLalrMaxCellsVar = "QUENLOR_LALR_TABLE_MAX_CELLS";
inline constexpr std::uint64_t kLalrMaxCellsDefault = 32'000'000;

// Skips the states that `twins` (when given) maps to a lower state. Raises
// CompilationResourceLimit once the pending maps hold more than `max_cells`
// cells (state, terminal) in all, counting `cells_elsewhere` cells that
// were left out of the maps.
void add_completed_lr0_reductions(const AnalyzedGrammar& grammar, const Lr0Automaton& automaton,
                                  const std::vector<std::vector<base::BitSet>>* lookaheads,
                                  const std::vector<std::uint32_t>* twins, std::vector<PendingMap>& pending,
                                  std::uint64_t max_cells, std::uint64_t cells_elsewhere = 0);
// Every state's shifts, gotos and completed-item reductions (on FOLLOW sets,
// or on `lookaheads` when given) in flat arrays, skipping twins as
// `add_completed_lr0_reductions` does and raising at the same cell count.
FlatPendingTables flat_lr0_pending_tables(const AnalyzedGrammar& grammar, const Lr0Automaton& automaton,
                                          const std::vector<std::vector<base::BitSet>>* lookaheads,
                                          std::span<const std::uint32_t> twins, std::uint64_t max_cells);
GLRTable build_lalr_table_impl(const AnalyzedGrammar& grammar, bool early_identity_quotient,
                               const Settings& settings);
// The same table through per-state pending and goto maps: the reference
// the flat cells are checked against.
GLRTable build_lalr_table_with_pending_maps(const AnalyzedGrammar& grammar, bool early_identity_quotient,
                                            const Settings& settings);

// ---- canonical LR(1) ----

// A closed (or kernel) item set: items ascending, each with its lookaheads
// over terminal ids 0..T (T = end of input).
using Lr1ItemSet = std::vector<std::pair<LR1ItemCore, base::BitSet>>;

// The accept (rule 0) or reduction each completed item of `items` puts in
// `cells` on every look-ahead terminal (the last one: end of input).
template <typename Cells>
void add_completed_lr1_items(const AnalyzedGrammar& g, const Lr1ItemSet& items, Cells& cells) {
  for (const auto& [core, look] : items) {
    if (core.dot != g.rules[core.rule].rhs.size()) continue;
    for (std::uint64_t b : look.iter_ones()) {
      PendingAction& cell = cells[b == g.num_terminals ? kEndOfInput : static_cast<std::uint32_t>(b)];
      if (core.rule == 0) {
        cell.accept = true;
      } else {
        cell.reduces.push_back({g.rules[core.rule].lhs, core.stack_depth});
      }
    }
  }
}

struct Lr1ItemSets {
  std::vector<Lr1ItemSet> sets;
  std::vector<TransitionMap> transitions;
};

inline constexpr const char* kLr1MaxStatesVar = "QUENLOR_LR1_ITEM_SETS_MAX_STATES";
inline constexpr std::uint64_t kLr1MaxStatesDefault = 1'000'000;
inline constexpr const char* kLr1MaxItemsVar = "QUENLOR_LR1_ITEM_SETS_MAX_ITEMS";
inline constexpr std::uint64_t kLr1MaxItemsDefault = 20'000'000;
// Items built, compared with a known state or visited by closures while the
// sets are searched: a grammar whose states share few kernels can spend minutes there
// long before its state or item count is reached.
inline constexpr const char* kLr1MaxWorkVar = "QUENLOR_LR1_ITEM_SETS_MAX_WORK";
inline constexpr std::uint64_t kLr1MaxWorkDefault = std::uint64_t{1} << 25;
// Rules of the grammar the sets are built for, checked before any closure. A
// normalization that multiplied a few rules into hundreds of thousands (an
// ambiguous nullable cycle does) leaves a start closure of as many items,
// and every state that closes over the start again copies it: such a grammar
// spends seconds and a gibibyte before the work limit stops it. A choice of
// 100,000 alternatives, the largest grammar users write, arrives here as
// about as many rules.
inline constexpr const char* kLr1MaxRulesVar = "QUENLOR_LR1_ITEM_SETS_MAX_RULES";
inline constexpr std::uint64_t kLr1MaxRulesDefault = std::uint64_t{1} << 18;

// Raises CompilationResourceLimit past any limit above.
Lr1ItemSets build_lr1_item_sets(const AnalyzedGrammar& grammar, const Settings& settings);
// Working tables of one closure, kept by a worker from one closure to the
// next so that each closure touches only the entries it uses; every entry is
// back to kNone between closures.
struct ClosureScratch {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> item_of_rule;  // by rule: index of its dot-0 item
  std::vector<std::uint32_t> emitted_of;    // by nonterminal: slot in `emitted`
  std::vector<base::BitSet> emitted;
  std::vector<std::uint32_t> touched_rules;
  std::vector<std::uint32_t> touched_nonterminals;
  std::vector<std::pair<std::size_t, base::BitSet>> queue;
  // The one-word closure: lookaheads, queue and emission cache as words.
  std::vector<std::uint64_t> words;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> word_queue;
  std::vector<std::uint64_t> emitted_words;
  Lr1ItemSet items;
  std::vector<std::uint32_t> order;         // the added items by rule
  std::vector<std::uint32_t> kernel_order;  // the kernel items in key order
  // Successor grouping: by symbol (terminals, then nonterminals offset by
  // the terminal count), a group number or kNone.
  std::vector<std::uint32_t> group_of_symbol;
  std::vector<grammar::Symbol> symbols, ranked_symbols;
  std::vector<std::uint32_t> group_size;
  // The one-word closure's view of each rule's item before its first
  // symbol, which every added item is: read from one flat array instead of
  // the rule's right-hand side and suffix sets, which a grammar of a hundred
  // thousand rules keeps far apart. Filled by the first closure that needs it:
  // a scratch serves the closures of one grammar.
  struct RuleHead {
    std::uint64_t first_after = 0;  // FIRST of rhs[1..], one word
    std::uint32_t nonterminal = kNone;  // rhs[0] when it is one, else kNone
    bool nullable_after = false;   // whether rhs[1..] derives the empty string
  };
  std::vector<RuleHead> rule_heads;
};
// `work`, when given, grows by the items the closure visits.
Lr1ItemSet lr1_closure(Lr1ItemSet items, const AnalyzedGrammar& grammar, const std::vector<RuleSuffixFirst>& suffixes,
                       bool emission_cache, std::uint64_t* work = nullptr);
Lr1ItemSet lr1_closure(Lr1ItemSet items, const AnalyzedGrammar& grammar, const std::vector<RuleSuffixFirst>& suffixes,
                       bool emission_cache, std::uint64_t* work, ClosureScratch& scratch);
std::uint64_t lr1_item_set_fingerprint(const Lr1ItemSet& items);
bool lr1_kernel_matches_closed_state(const Lr1ItemSet& kernel, const Lr1ItemSet& closed);
std::vector<Item> lr1_core_key(const Lr1ItemSet& items);

GLRTable build_lr1_table(const AnalyzedGrammar& grammar, const Lr1ItemSets& item_sets, const Settings& settings);
// The same table through per-state pending and goto maps: the reference
// the direct rows are checked against.
GLRTable build_lr1_table_with_pending_maps(const AnalyzedGrammar& grammar, const Lr1ItemSets& item_sets);
GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& grammar, const Lr1ItemSets& item_sets,
                                      const Settings& settings);
// Nothing when the construction declines.
std::optional<GLRTable> build_experimental_core_merged_table(const AnalyzedGrammar& grammar,
                                                             const Lr1ItemSets& item_sets,
                                                             const Settings& settings);

}  // namespace quenlor::glr::build
