# The tokenizer runtime (record, Lexer operations, runs, dispatch analysis,
# start-state isolation) and the single-expression compile with its queries
# and bounded repeats.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/expr_queries.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/bounded_repeat.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/repeat_suffix.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/repeat_horizon.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/single_group_analysis.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/single_expr.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/literal_languages.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/zero_min_repeat_suffix.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/virtual_descriptors.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/tokenizer.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/compressed_segment.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/packed_tables.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/fast_wire.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/fast_compaction.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/tokenizer_codec.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/packed_compressed_segment.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/segment_record.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/packed_artifact_serde.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/compact_artifact_serde.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/segment_wire.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/huge_wire.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/lexer_ops.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/execute.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/dispatch.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/isolate_start.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/full_determinize.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/horizon_determinize.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/subset_construction.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/projected_quotient.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/projected_quotient_record.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/observation_partition.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/disjoint_union.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/tokenizer_views.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/component_prefixes.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/possible_matches/possible_matches.cc)

if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_lexer_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/expr_queries_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/single_expr_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/literal_languages_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/zero_min_repeat_suffix_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/repeat_suffix_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/single_group_analysis_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/fast_wire_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer_layouts_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/full_determinize_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/horizon_determinize_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/projected_quotient_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/disjoint_union_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer_views_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/component_prefixes_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/possible_matches_test.cc)
endif()
