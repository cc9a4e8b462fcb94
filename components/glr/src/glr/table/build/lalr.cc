// The LALR builder: the LR(0) automaton, its shifts and gotos, and the
// reductions of every completed item, handed to table finishing.
//
// Reduction lookaheads come from the SLR fast path (FOLLOW of the rule's
// left side) when that yields no conflict at all, otherwise from LALR(1)
// lookaheads propagated over a graph whose nodes are all closure items of
// all states. Remaining conflicts stay whole in `Split` cells. This file also
// holds the per-rule suffix FIRST sets that the canonical LR(1) closure uses.
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include "glr/table/build/builders.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"

namespace quenlor::glr::build {
namespace {

using Clock = std::chrono::steady_clock;


std::uint32_t terminal_of_bit(std::uint64_t bit, std::uint32_t num_terminals) {
  return bit == num_terminals ? kEndOfInput : static_cast<std::uint32_t>(bit);
}

bool completed(const AnalyzedGrammar& g, const Item& item) { return item.dot == g.rules[item.rule].rhs.size(); }

struct CompletedReduction {
  bool accept = false;
  std::uint32_t lhs = 0, depth = 0;
  friend auto operator<=>(const CompletedReduction&, const CompletedReduction&) = default;
};

// The bucket hash of a state's transitions and completed reductions.
std::uint64_t row_hash(std::span<const Lr0Transition> row, std::span<const CompletedReduction> mine) {
  std::uint64_t h = mix(row.size(), mine.size());
  for (const auto& [symbol, record] : row) {
    h = mix(mix(mix(mix(h, static_cast<std::uint64_t>(symbol.kind)), symbol.id), record.target),
            (record.replace ? 1 : 0) | (record.forwarded ? 2 : 0));
  }
  for (const CompletedReduction& r : mine) h = mix(mix(mix(h, r.accept), r.lhs), r.depth);
  return h;
}

// Whether reducing by FOLLOW sets gives a table without any conflict.
bool slr_has_conflict(const AnalyzedGrammar& g, const Lr0Automaton& a, const std::vector<std::uint32_t>& twins) {
  const std::uint64_t bits = static_cast<std::uint64_t>(g.num_terminals) + 1;
  std::vector<std::uint32_t> stamp(bits, 0), shifts(bits, 0);
  std::vector<char> accept(bits, 0);
  std::vector<ReducePair> pair(bits);
  std::uint32_t generation = 0;
  for (std::size_t s = 0; s < a.size(); ++s) {
    if (twins[s] != s) continue;
    if (++generation == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      std::fill(shifts.begin(), shifts.end(), 0);
      generation = 1;
    }
    for (const Lr0Transition& t : a.transitions(s)) {
      if (!t.symbol.is_terminal()) continue;
      const std::uint64_t b = t.symbol.id == kEndOfInput ? g.num_terminals : t.symbol.id;
      if (b < bits) shifts[b] = generation;
    }
    for (const Item& item : a.closure(s)) {
      if (!completed(g, item)) continue;
      const std::uint32_t lhs = g.rules[item.rule].lhs;
      for (std::uint64_t b : g.follow[lhs].iter_ones()) {
        if (shifts[b] == generation) return true;
        const ReducePair here{lhs, item.stack_depth};
        if (stamp[b] != generation) {
          stamp[b] = generation;
          accept[b] = item.rule == 0;
          pair[b] = here;
        } else if (item.rule == 0) {
          if (!accept[b]) return true;
        } else if (accept[b] || !(pair[b] == here)) {
          return true;
        }
      }
    }
  }
  return false;
}

// Hands state s's completed items to `add(bit, accept, reduction)` once per
// lookahead bit (its rule's FOLLOW set unless `lookaheads` is given): the
// accept for the start rule, a reduction for any other.
template <typename Add>
void for_each_completed_reduction(const AnalyzedGrammar& g, const Lr0Automaton& a,
                                  const std::vector<std::vector<base::BitSet>>* lookaheads, std::size_t s, Add&& add) {
  const std::span<const Item> items = a.closure(s);
  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    const Item& item = items[pos];
    if (!completed(g, item)) continue;
    const std::uint32_t lhs = g.rules[item.rule].lhs;
    const base::BitSet& set = lookaheads ? (*lookaheads)[s][pos] : g.follow[lhs];
    const bool accept = item.rule == 0;
    const ReducePair reduction{lhs, item.stack_depth};
    for (std::uint64_t b : set.iter_ones()) add(b, accept, reduction);
  }
}

}  // namespace

// With FOLLOW-set reductions, a state's pending and goto maps and whether it
// has a conflict depend only on its transitions and on the (lhs, stack
// depth) pairs and the accept of its completed items. Each state gets the
// lowest state agreeing with it on both (itself when none): the conflict
// check, the pending maps and the reductions visit only those, and the
// early identity quotient folds the others into them as it would have
// anyway. A grammar of many prefix rules has one completing state per rule
// alternative, each reducing on the whole FOLLOW set of its rule: the cells
// would otherwise grow with alternatives times terminals.
std::vector<std::uint32_t> slr_row_twins(const AnalyzedGrammar& g, const Lr0Automaton& a) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  const std::size_t n = a.size();
  std::vector<std::uint32_t> twin(n);
  // The completed reductions of the states that are their own twin, in one
  // pool; an open-addressing table over those states by their row hash.
  std::vector<CompletedReduction> pool;
  std::vector<std::size_t> begin(n + 1, 0);
  std::vector<std::uint64_t> hashes(n, 0);
  std::vector<std::uint32_t> slots(64, kNone);
  std::size_t kept = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::size_t start = pool.size();
    for (const Item& item : a.closure(s)) {
      if (!completed(g, item)) continue;
      pool.push_back(item.rule == 0 ? CompletedReduction{true, 0, 0}
                                    : CompletedReduction{false, g.rules[item.rule].lhs, item.stack_depth});
    }
    std::sort(pool.begin() + start, pool.end());
    pool.erase(std::unique(pool.begin() + start, pool.end()), pool.end());
    const std::span<const CompletedReduction> mine(pool.data() + start, pool.size() - start);
    const std::uint64_t h = row_hash(a.transitions(s), mine);
    twin[s] = s;
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(h >> 20) & mask;
    for (; slots[i] != kNone; i = (i + 1) & mask) {
      const std::uint32_t c = slots[i];
      if (hashes[c] == h && std::ranges::equal(a.transitions(c), a.transitions(s)) &&
          std::ranges::equal(std::span<const CompletedReduction>(pool.data() + begin[c], begin[c + 1] - begin[c]), mine)) {
        twin[s] = c;
        break;
      }
    }
    if (twin[s] == s) {
      slots[i] = s;
      hashes[s] = h;
      if (++kept * 2 > slots.size()) {
        slots.assign(slots.size() * 2, kNone);
        for (std::uint32_t c = 0; c <= s; ++c) {
          if (twin[c] != c) continue;
          std::size_t j = static_cast<std::size_t>(hashes[c] >> 20) & (slots.size() - 1);
          while (slots[j] != kNone) j = (j + 1) & (slots.size() - 1);
          slots[j] = c;
        }
      }
    } else {
      pool.resize(start);
    }
    begin[s + 1] = pool.size();
  }
  return twin;
}

std::vector<RuleSuffixFirst> rule_suffix_first_sets(const AnalyzedGrammar& g) {
  const std::uint64_t bits = static_cast<std::uint64_t>(g.num_terminals) + 1;
  std::vector<RuleSuffixFirst> out;
  out.reserve(g.rules.size());
  for (const grammar::Rule& rule : g.rules) {
    const std::size_t n = rule.rhs.size();
    RuleSuffixFirst s{std::vector<base::BitSet>(n + 1, base::BitSet(bits)), std::vector<char>(n + 1, 0)};
    s.nullable[n] = 1;
    for (std::size_t p = n; p-- > 0;) {
      const grammar::Symbol& x = rule.rhs[p];
      if (x.is_terminal()) {
        s.first[p].set(x.id == kEndOfInput ? g.num_terminals : x.id);
        continue;
      }
      if (x.id < g.first.size()) s.first[p] = g.first[x.id];
      if (g.is_nullable(x.id)) {
        s.first[p].union_with(s.first[p + 1]);
        s.nullable[p] = s.nullable[p + 1];
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::vector<base::BitSet>> compute_lalr_item_lookaheads(const AnalyzedGrammar& g, const Lr0Automaton& a,
                                                                     const std::vector<RuleSuffixFirst>& suffixes,
                                                                     const Settings& settings) {
  const bool profile = settings.profile_compile;
  const Clock::time_point total_start = Clock::now();
  Clock::time_point t = total_start;
  const std::uint64_t bits = static_cast<std::uint64_t>(g.num_terminals) + 1;
  const std::size_t states = a.size();
  const std::vector<std::size_t>& offset = a.item_begin;
  const std::size_t nodes = offset[states];
  auto node_of = [&](std::size_t s, const Item& item) {
    const std::span<const Item> items = a.closure(s);
    auto it = std::lower_bound(items.begin(), items.end(), item);
    QUENLOR_INVARIANT(it != items.end() && *it == item, "LALR lookahead: item missing from its state");
    return offset[s] + static_cast<std::size_t>(it - items.begin());
  };
  const double index_ms = profile ? ms_since(t) : 0;
  t = Clock::now();
  std::vector<base::BitSet> look(nodes, base::BitSet(bits));
  // Propagation edges as (from, to) pairs, then sorted into one array by
  // source: each node's successors ascending and distinct.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<char> queued(nodes, 0);
  std::deque<std::uint32_t> work;
  const double alloc_ms = profile ? ms_since(t) : 0;
  const auto seed = static_cast<std::uint32_t>(node_of(0, Item{0, 0, static_cast<std::uint32_t>(g.rules[0].rhs.size())}));
  look[seed].set(g.num_terminals);
  queued[seed] = 1;
  work.push_back(seed);
  t = Clock::now();
  std::size_t spontaneous = 0;
  for (std::size_t s = 0; s < states; ++s) {
    const std::span<const Item> items = a.closure(s);
    for (std::size_t pos = 0; pos < items.size(); ++pos) {
      const Item& item = items[pos];
      const auto& rhs = g.rules[item.rule].rhs;
      if (item.dot >= rhs.size()) continue;
      const auto n = static_cast<std::uint32_t>(offset[s] + pos);
      const grammar::Symbol x = rhs[item.dot];
      const TransitionRecord* found = a.find(s, x);
      QUENLOR_INVARIANT(found != nullptr, "LALR lookahead: an item's next symbol has no transition");
      const TransitionRecord& tr = *found;
      const std::uint32_t depth = tr.replace && item.stack_depth > 0 ? item.stack_depth - 1 : item.stack_depth;
      pairs.emplace_back(n, static_cast<std::uint32_t>(node_of(tr.target, Item{item.rule, item.dot + 1, depth})));
      if (!x.is_nonterminal()) continue;
      const base::BitSet& f = suffixes[item.rule].first[item.dot + 1];
      const bool passes = suffixes[item.rule].nullable[item.dot + 1];
      for (std::uint32_t r : g.rules_of(x.id)) {
        const auto m = static_cast<std::uint32_t>(
            node_of(s, Item{r, 0, static_cast<std::uint32_t>(g.rules[r].rhs.size())}));
        if (!f.is_empty() && look[m].union_with_changed(f)) {
          ++spontaneous;
          if (!queued[m]) {
            queued[m] = 1;
            work.push_back(m);
          }
        }
        if (passes) pairs.emplace_back(n, m);
      }
    }
  }
  const double graph_ms = profile ? ms_since(t) : 0;
  t = Clock::now();
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::size_t> edge_begin(nodes + 1, 0);
  std::vector<std::uint32_t> edges(pairs.size());
  for (const auto& [from, to] : pairs) ++edge_begin[from + 1];
  for (std::size_t n = 0; n < nodes; ++n) edge_begin[n + 1] += edge_begin[n];
  for (std::size_t e = 0; e < pairs.size(); ++e) edges[e] = pairs[e].second;
  const std::size_t edge_count = edges.size();
  pairs = {};
  const double dedup_ms = profile ? ms_since(t) : 0;
  t = Clock::now();
  std::size_t pops = 0, updates = 0;
  while (!work.empty()) {
    const std::uint32_t n = work.front();
    work.pop_front();
    ++pops;
    queued[n] = 0;
    for (std::size_t e = edge_begin[n]; e < edge_begin[n + 1]; ++e) {
      const std::uint32_t m = edges[e];
      if (m == n || !look[m].union_with_changed(look[n])) continue;
      ++updates;
      if (!queued[m]) {
        queued[m] = 1;
        work.push_back(m);
      }
    }
  }
  const double propagation_ms = profile ? ms_since(t) : 0;
  t = Clock::now();
  std::vector<std::vector<base::BitSet>> out(states);
  for (std::size_t s = 0; s < states; ++s) {
    out[s].assign(std::make_move_iterator(look.begin() + offset[s]), std::make_move_iterator(look.begin() + offset[s + 1]));
  }
  if (profile) {
    diag::line("[quenlor/profile][lalr_lookahead] states=%zu total_nodes=%zu edges=%zu spontaneous_updates=%zu "
               "propagation_pops=%zu propagation_updates=%zu suffix_ms=%.3f index_ms=%.3f alloc_ms=%.3f "
               "graph_ms=%.3f dedup_ms=%.3f propagation_ms=%.3f collect_ms=%.3f total_ms=%.3f",
               states, nodes, edge_count, spontaneous, pops, updates, 0.0, index_ms, alloc_ms, graph_ms, dedup_ms,
               propagation_ms, ms_since(t), ms_since(total_start));
  }
  return out;
}

void add_completed_lr0_reductions(const AnalyzedGrammar& g, const Lr0Automaton& a,
                                  const std::vector<std::vector<base::BitSet>>* lookaheads,
                                  const std::vector<std::uint32_t>* twins, std::vector<PendingMap>& pending,
                                  std::uint64_t max_cells, std::uint64_t cells_elsewhere) {
  // A state reduces each completed item on its rule's whole lookahead set,
  // so the cells can grow as states times terminals (n prefix rules, each
  // followed by any later one, give about n^3 / 6 when no twins are
  // skipped); they are counted state by state against the limit.
  std::uint64_t cells = cells_elsewhere;
  for (const PendingMap& map : pending) cells += map.size();
  for (std::size_t s = 0; s < a.size(); ++s) {
    if (twins && (*twins)[s] != s) continue;
    const std::size_t before = pending[s].size();
    for_each_completed_reduction(g, a, lookaheads, s, [&](std::uint64_t b, bool accept, ReducePair reduction) {
      PendingAction& cell = pending[s][terminal_of_bit(b, g.num_terminals)];
      if (accept) {
        cell.accept = true;
      } else {
        cell.reduces.push_back(reduction);
      }
    });
    cells += pending[s].size() - before;
    if (cells > max_cells) {
      fail_compilation_resource_limit("LALR table exceeds " + std::to_string(max_cells) + " action cells at LR(0) state " +
                                      std::to_string(s) + " of " + std::to_string(a.size()) + " (" +
                                      kLalrMaxCellsVar + ")", {kLalrMaxCellsVar});
    }
    memory::throw_if_memory_exhausted();
  }
}

FlatPendingTables flat_lr0_pending_tables(const AnalyzedGrammar& g, const Lr0Automaton& a,
                                          const std::vector<std::vector<base::BitSet>>* lookaheads,
                                          std::span<const std::uint32_t> twins, std::uint64_t max_cells) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  const std::size_t n = a.size();
  QUENLOR_INVARIANT(twins.empty() || twins.size() == n, "LALR pending cells: twins do not cover the states");
  // Cells are indexed by lookahead bit (the end of input after the
  // terminals), widened for any terminal id a shift names beyond them.
  std::uint64_t cells = 0;
  std::size_t bits = static_cast<std::size_t>(g.num_terminals) + 1;
  std::size_t gotos = 0;
  for (std::size_t s = 0; s < n; ++s) {
    for (const Lr0Transition& t : a.transitions(s)) {
      if (!t.symbol.is_terminal()) {
        ++gotos;
        continue;
      }
      ++cells;
      if (t.symbol.id != kEndOfInput) bits = std::max<std::size_t>(bits, std::size_t{t.symbol.id} + 1);
    }
  }
  auto bit_of = [&](std::uint32_t terminal) -> std::size_t {
    return terminal == kEndOfInput ? g.num_terminals : terminal;
  };
  FlatPendingTables out;
  out.cell_begin.reserve(n + 1);
  out.goto_begin.reserve(n + 1);
  out.cells.reserve(static_cast<std::size_t>(cells));
  out.gotos.reserve(gotos);
  std::vector<std::uint32_t> slot(bits, kNone);
  // One state's cells in the order they appear, its reductions as (cell,
  // reduction) in the order they come, and its cells by ascending terminal;
  // the reductions are then laid out cell by cell in that order.
  std::vector<FlatPendingCell> row;
  std::vector<std::pair<std::uint32_t, ReducePair>> row_reduces;
  std::vector<std::uint32_t> order;
  auto cell_at = [&](std::size_t bit, std::uint32_t terminal) -> std::uint32_t {
    std::uint32_t& at = slot[bit];
    if (at == kNone) {
      at = static_cast<std::uint32_t>(row.size());
      row.push_back(FlatPendingCell{terminal});
    }
    return at;
  };
  for (std::size_t s = 0; s < n; ++s) {
    if (!twins.empty() && twins[s] != s) {
      out.cell_begin.push_back(out.cells.size());
      out.goto_begin.push_back(out.gotos.size());
      continue;
    }
    row.clear();
    row_reduces.clear();
    for (const auto& [symbol, record] : a.transitions(s)) {
      if (symbol.is_nonterminal()) {
        out.gotos.emplace_back(symbol.id, GotoTarget{record.target, record.replace});
        continue;
      }
      FlatPendingCell& cell = row[cell_at(bit_of(symbol.id), symbol.id)];
      if (!cell.shift) cell.shift = ShiftTarget{record.target, record.replace};
      if (record.forwarded) out.forwarded.insert({static_cast<std::uint32_t>(s), symbol.id});
    }
    const std::size_t shifts = row.size();
    for_each_completed_reduction(g, a, lookaheads, s, [&](std::uint64_t b, bool accept, ReducePair reduction) {
      const std::uint32_t at = cell_at(b, terminal_of_bit(b, g.num_terminals));
      if (accept) {
        row[at].accept = true;
      } else {
        ++row[at].reduce_count;
        row_reduces.emplace_back(at, reduction);
      }
    });
    cells += row.size() - shifts;
    for (const FlatPendingCell& cell : row) slot[bit_of(cell.terminal)] = kNone;
    if (cells > max_cells) {
      fail_compilation_resource_limit("LALR table exceeds " + std::to_string(max_cells) + " action cells at LR(0) state " +
                                      std::to_string(s) + " of " + std::to_string(n) + " (" + kLalrMaxCellsVar + ")",
                                      {kLalrMaxCellsVar});
    }
    order.resize(row.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return row[x].terminal < row[y].terminal; });
    std::size_t next = out.reduces.size();
    for (const std::uint32_t i : order) {
      row[i].reduce_begin = next;
      next += row[i].reduce_count;
    }
    out.reduces.resize(next);
    // reduce_begin serves as each cell's fill cursor, then is restored.
    for (const auto& [at, reduction] : row_reduces) out.reduces[row[at].reduce_begin++] = reduction;
    for (const std::uint32_t i : order) {
      FlatPendingCell& cell = row[i];
      cell.reduce_begin -= cell.reduce_count;
      out.cells.push_back(cell);
    }
    out.cell_begin.push_back(out.cells.size());
    out.goto_begin.push_back(out.gotos.size());
    memory::throw_if_memory_exhausted();
  }
  return out;
}

namespace {

struct LalrStart {
  Lr0Automaton automaton;
  std::vector<std::uint32_t> twins;
  bool selected_slr = false;
  bool slr_conflict = false;
  double lr0_ms = 0;
  double reduce_ms = 0;
};

// The LR(0) automaton and the choice between FOLLOW-set and LALR(1)
// reductions, with the twins the early identity quotient may skip.
LalrStart start_lalr(const AnalyzedGrammar& g, bool early_identity_quotient, const Settings& settings) {
  const bool profile = settings.profile_compile;
  LalrStart out;
  const Clock::time_point total_start = Clock::now();
  if (settings.flat_lr0_kernels_disabled) {
    out.automaton = build_lr0_item_sets_tree(g);
  } else {
    out.automaton = build_lr0_item_sets_flat(g);
    if (settings.flat_lr0_kernels_asserted) {
      QUENLOR_INVARIANT(build_lr0_item_sets_tree(g) == out.automaton,
                        "assertion failed: flat and tree LR(0) kernels differ");
    }
  }
  out.lr0_ms = profile ? ms_since(total_start) : 0;
  const Clock::time_point reduce_start = Clock::now();
  if (settings.slr_fast_path) {
    out.twins = slr_row_twins(g, out.automaton);
    out.selected_slr = !slr_has_conflict(g, out.automaton, out.twins);
    out.slr_conflict = !out.selected_slr;
  }
  if (!out.selected_slr || !early_identity_quotient) out.twins.clear();
  out.reduce_ms = profile ? ms_since(reduce_start) : 0;
  return out;
}

}  // namespace

GLRTable build_lalr_table_with_pending_maps(const AnalyzedGrammar& g, bool early_identity_quotient,
                                            const Settings& settings) {
  LalrStart start = start_lalr(g, early_identity_quotient, settings);
  const Lr0Automaton& automaton = start.automaton;
  const std::vector<std::uint32_t>& twins = start.twins;
  PendingTables tables = initialize_pending_and_goto(automaton, twins);
  std::uint64_t twin_cells = 0;
  for (std::size_t s = 0; s < twins.size(); ++s) {
    if (twins[s] == s) continue;
    for (const Lr0Transition& edge : automaton.transitions(s)) twin_cells += edge.symbol.is_terminal() ? 1 : 0;
  }
  const std::uint64_t max_cells = settings.lalr_table_max_cells;
  if (start.selected_slr) {
    add_completed_lr0_reductions(g, automaton, nullptr, twins.empty() ? nullptr : &twins, tables.pending, max_cells,
                                 twin_cells);
  } else {
    const auto lookaheads = compute_lalr_item_lookaheads(g, automaton, rule_suffix_first_sets(g), settings);
    add_completed_lr0_reductions(g, automaton, &lookaheads, nullptr, tables.pending, max_cells);
  }
  start.automaton = Lr0Automaton{};
  return early_identity_quotient
             ? finish_table_with_early_identity_quotient(g, std::move(tables), twins)
             : finish_table(g, std::move(tables), GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation);
}

GLRTable build_lalr_table_impl(const AnalyzedGrammar& g, bool early_identity_quotient, const Settings& settings) {
  const bool profile = settings.profile_compile;
  const Clock::time_point total_start = Clock::now();
  LalrStart start = start_lalr(g, early_identity_quotient, settings);
  const Lr0Automaton& automaton = start.automaton;
  // A twin's cells are never read, so they are not filled; its shift cells
  // still count towards the cell limit, which a build with them reached.
  Clock::time_point t = Clock::now();
  double lookahead_ms = 0;
  std::optional<std::vector<std::vector<base::BitSet>>> lookaheads;
  if (!start.selected_slr) {
    lookaheads = compute_lalr_item_lookaheads(g, automaton, rule_suffix_first_sets(g), settings);
    lookahead_ms = profile ? ms_since(t) : 0;
  }
  t = Clock::now();
  FlatPendingTables tables = flat_lr0_pending_tables(g, automaton, lookaheads ? &*lookaheads : nullptr, start.twins,
                                                     settings.lalr_table_max_cells);
  const double cells_ms = profile ? ms_since(t) : 0;
  lookaheads.reset();
  t = Clock::now();
  const std::size_t states = automaton.size();
  start.automaton = Lr0Automaton{};
  GLRTable table = finish_flat_table(g, std::move(tables), early_identity_quotient, start.twins);
  if (profile) {
    const double finish_ms = ms_since(t);
    diag::line("[quenlor/profile][lalr_detail] try_slr=%s selected_slr=%s slr_conflict=%s lr0_ms=%.3f "
               "lookahead_ms=%.3f init_ms=%.3f reduce_ms=%.3f finish_ms=%.3f total_ms=%.3f states=%zu "
               "transitions=%zu",
               settings.slr_fast_path ? "true" : "false", start.selected_slr ? "true" : "false",
               start.slr_conflict ? "true" : "false", start.lr0_ms, lookahead_ms, 0.0, start.reduce_ms + cells_ms,
               finish_ms, ms_since(total_start), states, states);
  }
  return table;
}

}  // namespace quenlor::glr::build
