// Table-build dispatch: choose the construction road, build, then run the
// optimisation passes in their fixed order (first row merge, advance rows,
// unit-reduction inlining, pruning, second row merge, the legacy tail of
// stack-shift canonicalization and recognizer suffix quotient, default rows,
// guarded-shift index), gated on the construction the builder stored.
//
// Without a construction override a grammar that carries a
// direct-regular automaton first tries the compact table (when the caller
// can read one), then the direct-regular row table; either is returned
// without any pass.
#include <chrono>
#include <string>

#include "glr/table/build/builders.h"
#include "glr/table/build/direct_regular.h"
#include "quenlor/glr/settings.h"
#include "glr/table/optimize/optimize.h"
#include "glr/table/optimize/unit_inline.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using Clock = std::chrono::steady_clock;


GlrTableConstruction apply_policy(const AnalyzedGrammar& g, GlrTableConstruction requested) {
  const std::size_t rules = g.rules.size();
  switch (requested) {
    case GlrTableConstruction::LegacyRowBisim:
      return rules >= 40000 && g.num_terminals <= 512 ? GlrTableConstruction::Lalr : requested;
    case GlrTableConstruction::Lalr:
      return requested;
    case GlrTableConstruction::ExperimentalCoreMerged: {
      if (rules < 64) return requested;
      std::size_t leading = 0;
      for (std::size_t r = 1; r < rules; ++r) {
        std::size_t nonterminals = 0;
        std::size_t at = 0;
        for (std::size_t p = 0; p < g.rules[r].rhs.size(); ++p) {
          if (g.rules[r].rhs[p].is_nonterminal()) {
            ++nonterminals;
            at = p;
          }
        }
        if (nonterminals == 0) continue;
        if (nonterminals > 1 || at != 0) return requested;
        ++leading;
      }
      return leading >= 32 ? GlrTableConstruction::LegacyRowBisim : requested;
    }
  }
  return requested;
}

}  // namespace

GLRTable build_table_with_direct_regular_policy(const AnalyzedGrammar& g, GlrTableConstruction requested,
                                                bool allow_compact_table) {
  return build_table_with_direct_regular_policy(g, requested, allow_compact_table, Settings::read());
}

GLRTable build_table_with_direct_regular_policy(const AnalyzedGrammar& g, GlrTableConstruction requested,
                                                bool allow_compact_table, const Settings& settings) {
  const bool profile = settings.profile_compile;
  const Clock::time_point start = Clock::now();
  if (!settings.construction_override) {
    // A direct-regular table is returned as built, without any pass.
    const auto taken = [&](GLRTable& table, const char* construction) {
      if (profile) {
        diag::line("[quenlor/profile][glr_table] construction=%s construction_ms=%.3f "
                   "pre_merge_states=%u post_merge_states=%u direct_regular=true",
                   construction, ms_since(start), table.num_states, table.num_states);
      }
      return std::move(table);
    };
    if (allow_compact_table && !settings.static_direct_regular_compact_table_disabled) {
      if (std::optional<GLRTable> compact = build::try_build_compact_direct_regular_table(g, settings)) {
        return taken(*compact, "DirectRegularCompact");
      }
    }
    if (std::optional<GLRTable> direct = build::try_build_direct_regular_table(g, settings)) {
      return taken(*direct, "DirectRegular");
    }
  }
  if (g.rules.empty()) {
    fail_internal_invariant(std::string(kGlrTableConstructionVariable) +
                            " requested an LR table builder, but this grammar has only a direct-regular "
                            "representation and no CFG rules");
  }
  const GlrTableConstruction chosen =
      settings.construction_override ? *settings.construction_override : apply_policy(g, requested);

  GLRTable table;
  double item_sets_ms = 0;
  if (chosen == GlrTableConstruction::Lalr) {
    table = build::build_lalr_table_impl(g, settings.lalr_early_identity_quotient, settings);
  } else {
    const Clock::time_point t = Clock::now();
    build::Lr1ItemSets item_sets = build::build_lr1_item_sets(g, settings);
    item_sets_ms = ms_since(t);
    std::optional<GLRTable> built;
    if (chosen == GlrTableConstruction::ExperimentalCoreMerged) built = build::build_experimental_core_merged_table(g, item_sets, settings);
    table = built ? std::move(*built) : build::build_legacy_row_bisim_table(g, item_sets, settings);
  }
  const double construction_ms = ms_since(start);
  const GlrTableConstruction built = table.construction;
  const std::uint32_t pre_merge_states = table.num_states;

  const Clock::time_point merge_start = Clock::now();
  bool first_merge = false;
  const char* first_merge_skip = "none";
  double merge1_ms = 0;
  if (built == GlrTableConstruction::ExperimentalCoreMerged) {
    first_merge_skip = "construction";
  } else if (const std::uint32_t limit = settings.row_bisim_max_pre_merge_states;
             limit != 0 && pre_merge_states > limit) {
    first_merge_skip = "pre_merge_states";
  } else {
    const Clock::time_point t = Clock::now();
    optimize::merge_identical_rows(table, settings);
    merge1_ms = ms_since(t);
    first_merge = true;
  }
  table.rebuild_advance_rows_from_actions();

  const Clock::time_point unit_start = Clock::now();
  const char* unit_skip = "none";
  std::optional<optimize::UnitInlineOutcome> unit;
  if (built == GlrTableConstruction::Lalr) {
    unit_skip = "construction";
  } else if (settings.unit_reduction_inlining_disabled) {
    unit_skip = "disabled";
  } else if (const std::uint32_t limit = settings.unit_inline_max_pre_merge_states; limit != 0 && pre_merge_states > limit) {
    unit_skip = "pre_merge_states";
  } else {
    unit = optimize::collapse_sr_unit_reductions_with_compatible_gotos_except(table, g.except_terminals, settings);
    table.extend_advance_rows_from_actions();
  }
  const double unit_ms = ms_since(unit_start);

  const Clock::time_point prune_start = Clock::now();
  const std::uint32_t before_prune = table.num_states;
  optimize::prune_unreachable_states_impl(table, false);
  const bool prune_changed = table.num_states != before_prune;
  const double prune_ms = ms_since(prune_start);

  const bool merge2_needed = first_merge && (unit.has_value() || prune_changed);
  double merge2_ms = 0;
  if (merge2_needed) {
    const Clock::time_point t = Clock::now();
    if (!prune_changed && settings.incremental_row_merge && unit && !unit->aborted && unit->synthetic_states == 0 &&
        !unit->changed_states.empty()) {
      optimize::merge_identical_rows_from_dirty(table, unit->changed_states, settings);
    } else {
      optimize::merge_identical_rows(table, settings);
    }
    merge2_ms = ms_since(t);
  }
  const double merge_ms = ms_since(merge_start);

  const Clock::time_point canon_start = Clock::now();
  if (built == GlrTableConstruction::LegacyRowBisim) {
    optimize::canonicalize_stack_shift_predecessors_except(table, g.except_terminals, settings);
  }
  const double canon_ms = ms_since(canon_start);
  const Clock::time_point quotient_start = Clock::now();
  if (built == GlrTableConstruction::LegacyRowBisim) {
    optimize::quotient_recognizer_stack_suffixes_except(table, g.except_terminals, settings);
  }
  const double quotient_ms = ms_since(quotient_start);

  if (built == GlrTableConstruction::LegacyRowBisim && settings.default_action_rows) {
    table.compress_default_action_rows();
  }
  table.rebuild_guarded_shift_index();
  if (profile) {
    diag::line("[quenlor/profile][glr_table] construction=%s lr1_item_sets_ms=%.3f construction_ms=%.3f "
               "pre_merge_states=%u post_merge_states=%u row_bisim_quotient=%s row_bisim_quotient_skip_reason=%s "
               "unit_collapse=%s unit_collapse_aborted=%s unit_collapse_reason=%s "
               "unit_collapse_skip_reason=%s merge_ms=%.3f merge_identical1_ms=%.3f unit_collapse_ms=%.3f "
               "prune_ms=%.3f merge_identical2_needed=%s merge_identical2_ms=%.3f stack_shift_canon_ms=%.3f "
               "suffix_quotient_ms=%.3f",
               construction_name(built), item_sets_ms, construction_ms, pre_merge_states, table.num_states,
               first_merge ? "true" : "false", first_merge_skip, unit ? "true" : "false",
               unit && unit->aborted ? "true" : "false", unit && unit->reason ? unit->reason->c_str() : "none", unit_skip, merge_ms, merge1_ms, unit_ms, prune_ms,
               merge2_needed ? "true" : "false", merge2_ms, canon_ms, quotient_ms);
  }
  return table;
}

GLRTable GLRTable::build_with_default_construction(const grammar::GrammarDef& grammar,
                                                   GlrTableConstruction construction) {
  return build_table_with_direct_regular_policy(AnalyzedGrammar::from_grammar_def(grammar), construction, true);
}

GLRTable GLRTable::build_executable_with_default_construction(const grammar::GrammarDef& grammar,
                                                              GlrTableConstruction construction) {
  return build_table_with_direct_regular_policy(AnalyzedGrammar::from_grammar_def(grammar), construction, false);
}

}  // namespace quenlor::glr
