# The lowering side of the JSON Schema front end (the Lowerer, the built-in
# JSON rules, the finish and partitions, the entry points and the text import),
# included from CMakeLists.txt.
target_sources(quenlor_json-schema PRIVATE
  src/json_schema/compat_mode.cc
  src/json_schema/lower.cc
  src/json_schema/memo.cc
  src/json_schema/builtins.cc
  src/json_schema/terminal_expr.cc
  src/json_schema/document.cc
  src/json_schema/partitions.cc
  src/json_schema/mod_entries.cc
  src/json_schema/import.cc)
target_link_libraries(quenlor_json-schema PUBLIC quenlor_grammar quenlor_lexer quenlor_invariant
                      absl::flat_hash_map absl::flat_hash_set)

if(QUENLOR_BUILD_TESTS)
  # The executable-name rule of the compatibility mode is tested on copies of
  # this probe.
  add_executable(quenlor_json-schema_compat_probe tests/compat_mode_probe.cc)
  target_link_libraries(quenlor_json-schema_compat_probe PRIVATE quenlor_json-schema)
  target_include_directories(quenlor_json-schema_compat_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

  target_sources(quenlor_json-schema_tests PRIVATE
    tests/compat_mode_test.cc
    tests/builtins_test.cc
    tests/terminal_expr_test.cc
    tests/partitions_test.cc
    tests/lower_document_test.cc)
  add_dependencies(quenlor_json-schema_tests quenlor_json-schema_compat_probe)
  target_compile_definitions(quenlor_json-schema_tests PRIVATE
    QUENLOR_COMPAT_PROBE="$<TARGET_FILE:quenlor_json-schema_compat_probe>")
  # Every suite once more in llguidance mode (the first run has it off).
  gtest_discover_tests(quenlor_json-schema_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "json-schema.compat1."
                       PROPERTIES ENVIRONMENT "QUENLOR_LLGUIDANCE_COMPAT=1")
endif()
