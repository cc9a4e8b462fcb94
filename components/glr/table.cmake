# Grammar analysis, the parse-table model and its construction.
list(APPEND QUENLOR_GLR_SOURCES
  src/glr/analysis/analyzed_grammar.cc
  src/glr/analysis/dedup_rules.cc
  src/glr/analysis/null_inlining.cc
  src/glr/analysis/dynamic_normalization.cc
  src/glr/analysis/shape_checks.cc
  src/glr/analysis/merge_identical.cc
  src/glr/normalization/rule_edit.cc
  src/glr/normalization/hidden_left_recursion.cc
  src/glr/normalization/normalizer.cc
  src/glr/normalization_reference/reference.cc
  src/glr/table/action.cc
  src/glr/table/row.cc
  src/glr/table/glr_table.cc
  src/glr/table/advance.cc
  src/glr/table/compose.cc
  src/glr/table/compact_write.cc
  src/glr/table/compact_read.cc
  src/glr/switches.cc
  src/glr/table/build/pending.cc
  src/glr/table/build/lr0_items.cc
  src/glr/table/build/lalr.cc
  src/glr/table/build/lr1_items.cc
  src/glr/table/build/lr1_table.cc
  src/glr/table/build/core_merged.cc
  src/glr/table/build/direct_regular.cc
  src/glr/table/build/direct_regular_compact.cc
  src/glr/table/build/direct_regular_rows.cc
  src/glr/table/build/dispatch.cc
  src/glr/table/optimize/remap.cc
  src/glr/table/optimize/row_merge.cc
  src/glr/table/optimize/row_merge_incremental.cc
  src/glr/table/optimize/suffix_quotient.cc
  src/glr/table/optimize/same_core_merge.cc
  src/glr/table/optimize/prune.cc
  src/glr/table/optimize/unit_inline_budget.cc
  src/glr/table/optimize/stack_effects.cc
  src/glr/table/optimize/unit_cell.cc
  src/glr/table/optimize/unit_inline_pass.cc)
list(APPEND QUENLOR_GLR_TEST_SOURCES
  tests/table/table_model_test.cc
  tests/table/table_compact_test.cc
  tests/table/table_compose_test.cc
  tests/analysis/grammar_analysis_test.cc
  tests/analysis/shape_checks_test.cc
  tests/analysis/normalization_test.cc
  tests/analysis/merge_identical_test.cc
  tests/table/table_build_test.cc
  tests/table/direct_regular_table_test.cc
  tests/table/unit_inline_test.cc
  tests/table/table_tail_test.cc)

# The advance-row copy budget lowered so that a small table reaches it.
quenlor_env_test(glr.table_compact_limits quenlor_glr_tests CompactLimits.*
                 QUENLOR_GLR_TABLE_MAX_ADVANCE_WORDS=4)
