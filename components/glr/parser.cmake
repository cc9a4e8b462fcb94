# The parser step engine: advancing every live stack by one terminal,
# control closure, acceptance and admission, and the reference advance.
list(APPEND QUENLOR_GLR_SOURCES
  src/glr/parser/utilities.cc
  src/glr/parser/stack_shifts.cc
  src/glr/parser/guarded_shifts.cc
  src/glr/parser/deterministic.cc
  src/glr/parser/nondeterministic.cc
  src/glr/parser/frontier_shortcuts.cc
  src/glr/parser/waves.cc
  src/glr/parser/bounded_paths.cc
  src/glr/parser/admission.cc
  src/glr/parser/control_closure.cc
  src/glr/parser/step.cc
  src/glr/parser/profile.cc
  src/glr/parser/reference.cc
  src/glr/parser/provider.cc
  src/glr/parser/lookahead_factor.cc)
list(APPEND QUENLOR_GLR_TEST_SOURCES
  tests/parser_test_util.cc
  tests/parser/parser_step_test.cc
  tests/parser/parser_roads_test.cc
  tests/parser/parser_parse_test.cc
  tests/parser/parser_profile_test.cc
  tests/parser/parser_provider_test.cc
  tests/parser/parser_lookahead_factor_test.cc)

# The budgets lowered so that broken tables reach them quickly.
quenlor_env_test(glr.parser_budgets quenlor_glr_tests ParserLimits.*
                 QUENLOR_GLR_MAX_ADVANCE_STEPS=1000 QUENLOR_GLR_MAX_ADMISSION_STEPS=1000)
# Every road, the wave shapes included, checked after each step against the
# stack-by-stack reference.
set(QUENLOR_GLR_ROAD_CHECKS
    QUENLOR_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE=1 QUENLOR_ASSERT_ADVANCE_DISTRIBUTIVITY=1
    QUENLOR_ENABLE_NONDET_WAVE_SPECIALIZATIONS=1)
quenlor_env_test(glr.parser_roads_asserted quenlor_glr_tests
                 ParserStep.RandomTablesMatchTheReferenceAdvance:ParserRoads.*
                 ${QUENLOR_GLR_ROAD_CHECKS})
# A budget that runs out inside waves united at once.
quenlor_env_test(glr.parser_wave_budget quenlor_glr_tests ParserWaveBudgetLimits.*
                 QUENLOR_GLR_MAX_ADVANCE_STEPS=6)
quenlor_env_test(glr.parser_profile_trace quenlor_glr_tests ParserProfile* QUENLOR_PROFILE_ADVANCE_TRACE=1)
# Stack effects worked on the plain copy of a lone stack.
list(APPEND QUENLOR_GLR_SOURCES src/glr/parser/single_path_effects.cc)
# The same with the one-stack fallbacks of stack shifts and guarded shifts
# switched off: the roads before them must still give the reference stacks.
quenlor_env_test(glr.parser_roads_asserted_no_fallbacks quenlor_glr_tests
                 ParserStep.RandomTablesMatchTheReferenceAdvance:ParserRoads.*
                 ${QUENLOR_GLR_ROAD_CHECKS} QUENLOR_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK=1
                 QUENLOR_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK=1)
# The provider step through its switches, each short cut off.
quenlor_env_test(glr.parser_provider_switches_off quenlor_glr_tests
                 ParserProvider.SideBySideTablesStepLikeEachTable:ParserProvider.LinkedChildrenAnswerLikeTheInlinedGrammar
                 QUENLOR_PROVIDER_REDUCTION_PREFIX=0 QUENLOR_PROVIDER_RESUME_REDUCTIONS=off
                 QUENLOR_PROVIDER_LIGHT_START=TRUE)
