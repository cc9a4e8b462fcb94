// LR(1) table emission and the legacy row-bisimulation build.
//
// The canonical table has one state per LR(1) item set: shifts and gotos come
// straight from the transition maps, reductions (popping the item's
// `stack_depth`, not the rule length) and the accept from completed items
// on their lookaheads; every conflict stays in a `Split`. Each state's rows
// are built on their own, one state per task, from a sorted list of its
// cells' parts: a per-state hash map of cells, later copied into a sorted
// row, cost more than the item sets at hundreds of thousands of states.
// The legacy build
// then merges states of equal LR(0) core where their rows agree modulo the
// partition, unless the canonical table is above its size limit.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "glr/table/build/builders.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "glr/table/optimize/optimize.h"

namespace quenlor::glr::build {
namespace {

using Clock = std::chrono::steady_clock;


template <typename F>
void parallel_states(std::size_t n, F&& body) {
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
  });
}

// One part of a cell: a shift (a = target, b = replace), a reduction
// (a = lhs, b = pops) or the accept. Sorted, a state's parts list each cell's
// shift first and its reductions in `ReducePair` order, so a cell is read off
// in one run without a map.
struct CellPart {
  enum Kind : std::uint32_t { kShift = 0, kReduce = 1, kAccept = 2 };
  std::uint32_t terminal;
  Kind kind;
  std::uint32_t a;
  std::uint32_t b;
  friend auto operator<=>(const CellPart&, const CellPart&) = default;
};

struct RowScratch {
  std::vector<CellPart> parts;
  std::vector<ReducePair> reduces;
  std::vector<std::pair<std::uint32_t, GotoTarget>> gotos;
};

// State s's rows, as the pending maps finish them: cells by ascending
// terminal (end of input last), each reduction once, gotos in transition
// order.
void build_state_rows(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets, std::size_t s, RowScratch& scratch,
                      ActionRow& action_row, GotoRow& goto_row) {
  auto& parts = scratch.parts;
  parts.clear();
  scratch.gotos.clear();
  for (const auto& [symbol, record] : item_sets.transitions[s]) {
    if (symbol.is_nonterminal()) {
      scratch.gotos.emplace_back(symbol.id, GotoTarget{record.target, record.replace});
    } else {
      parts.push_back({symbol.id, CellPart::kShift, record.target, record.replace});
    }
  }
  for (const auto& [core, look] : item_sets.sets[s]) {
    const auto& rule = g.rules[core.rule];
    if (core.dot != rule.rhs.size()) continue;
    for (std::uint64_t b : look.iter_ones()) {
      const std::uint32_t t = b == g.num_terminals ? kEndOfInput : static_cast<std::uint32_t>(b);
      if (core.rule == 0) {
        parts.push_back({t, CellPart::kAccept, 0, 0});
      } else {
        parts.push_back({t, CellPart::kReduce, rule.lhs, core.stack_depth});
      }
    }
  }
  std::sort(parts.begin(), parts.end());
  std::vector<ActionRow::Sparse::Entry> entries;
  for (std::size_t i = 0; i < parts.size();) {
    const std::uint32_t terminal = parts[i].terminal;
    std::optional<ShiftTarget> shift;
    bool accept = false;
    scratch.reduces.clear();
    for (; i < parts.size() && parts[i].terminal == terminal; ++i) {
      const CellPart& p = parts[i];
      if (p.kind == CellPart::kShift) {
        if (!shift) shift = ShiftTarget{p.a, p.b != 0};
      } else if (p.kind == CellPart::kAccept) {
        accept = true;
      } else if (scratch.reduces.empty() || scratch.reduces.back() != ReducePair{p.a, p.b}) {
        scratch.reduces.push_back({p.a, p.b});
      }
    }
    std::optional<Action> action = cell_action(shift, scratch.reduces, accept);
    QUENLOR_INVARIANT(action.has_value(), "LR(1) row: a cell without an action");
    entries.emplace_back(terminal, std::move(*action));
  }
  action_row = ActionRow::from_sorted_entries(std::move(entries));
  goto_row = goto_row_of(scratch.gotos);
}

}  // namespace

GLRTable build_lr1_table(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets, const Settings& settings) {
  const bool profile = settings.profile_compile;
  const Clock::time_point t = Clock::now();
  QUENLOR_INVARIANT(item_sets.transitions.size() == item_sets.sets.size(),
                    "LR(1) table: transitions do not cover the item sets");
  const std::size_t n = item_sets.sets.size();
  GLRTable table;
  table.num_states = static_cast<std::uint32_t>(n);
  table.action.resize(n);
  table.goto_.resize(n);
  fork_safe::PerThread<RowScratch> scratch;
  parallel_states(n, [&](std::size_t s) {
    build_state_rows(g, item_sets, s, scratch.local(), table.action[s], table.goto_[s]);
  });
  ForwardedShifts forwarded;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [symbol, record] : item_sets.transitions[s]) {
      if (record.forwarded && symbol.is_terminal()) forwarded.insert({s, symbol.id});
    }
  }
  set_table_header(table, g, GlrTableConstruction::LegacyRowBisim, AdmissionPolicy::RowPresenceExact,
                   std::move(forwarded));
  if (profile) {
    diag::line("[quenlor/profile][lr1_table] rows_ms=%.3f states=%u", ms_since(t), table.num_states);
  }
  return table;
}

GLRTable build_lr1_table_with_pending_maps(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets) {
  PendingTables tables = initialize_pending_and_goto(item_sets.transitions);
  for (std::size_t s = 0; s < item_sets.sets.size(); ++s) add_completed_lr1_items(g, item_sets.sets[s], tables.pending[s]);
  return finish_table(g, std::move(tables), GlrTableConstruction::LegacyRowBisim, AdmissionPolicy::RowPresenceExact);
}

GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets,
                                      const Settings& settings) {
  const bool profile = settings.profile_compile;
  Clock::time_point t = Clock::now();
  GLRTable canonical = build_lr1_table(g, item_sets, settings);
  const double canonical_ms = profile ? ms_since(t) : 0;
  const std::uint32_t limit = settings.same_core_max_pre_merge_states;
  const std::size_t pre_merge = item_sets.sets.size();
  if (limit != 0 && canonical.num_states > limit) {
    if (profile) {
      diag::line("[quenlor/profile][glr_legacy_build] canonical_table_ms=%.3f core_keys_ms=0.000 "
                 "same_core_merge_ms=0.000 pre_merge_states=%zu post_core_states=%u "
                 "same_core_skip_reason=pre_merge_states",
                 canonical_ms, pre_merge, canonical.num_states);
    }
    return canonical;
  }
  t = Clock::now();
  std::vector<std::vector<Item>> keys(item_sets.sets.size());
  parallel_states(keys.size(), [&](std::size_t s) { keys[s] = lr1_core_key(item_sets.sets[s]); });
  const double keys_ms = profile ? ms_since(t) : 0;
  t = Clock::now();
  GLRTable merged = optimize::merge_same_core_lr1_states(std::move(canonical), keys, settings);
  if (profile) {
    diag::line("[quenlor/profile][glr_legacy_build] canonical_table_ms=%.3f core_keys_ms=%.3f "
               "same_core_merge_ms=%.3f pre_merge_states=%zu post_core_states=%u same_core_skip_reason=none",
               canonical_ms, keys_ms, ms_since(t), pre_merge, merged.num_states);
  }
  return merged;
}

}  // namespace quenlor::glr::build
