# The graph-structured stack: its model (nodes, value runs, child maps, the
# parser accumulator, semantic keys) and the operations on it.
list(APPEND QUENLOR_GLR_SOURCES
  src/gss/rc.cc
  src/gss/stack_vec.cc
  src/gss/terminals_disallowed.cc
  src/gss/disallow_alternatives.cc
  src/gss/lower.cc
  src/gss/lower_unique_table.cc
  src/gss/lower_set_ops.cc
  src/gss/upper_merge_into.cc
  src/gss/gss_env.cc
  src/gss/leveled_gss.cc)

list(APPEND QUENLOR_GLR_TEST_SOURCES
  tests/gss/gss_containers_test.cc
  tests/gss/gss_canonical_test.cc
  tests/gss/gss_operations_test.cc
  tests/gss/gss_top_rewrites_test.cc
  tests/gss/gss_in_place_test.cc
  tests/gss/gss_model_test.cc
  tests/gss/gss_indexed_dag_test.cc
  tests/gss/gss_prefix_projection_test.cc)

# The step budget lowered so that the limit is reached quickly.
quenlor_env_test(glr.gss_step_budget quenlor_glr_tests GssLimits.* QUENLOR_GSS_MAX_OPERATION_STEPS=1000)
