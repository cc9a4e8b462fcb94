# quenlor_component(<name> SOURCES ... DEPS ...) declares the static library
# quenlor_<name> with its public include/ folder.
# quenlor_component_tests(<name> SOURCES ... [DEPS ...]) adds one GoogleTest
# binary per component, registered with ctest. Every test runs with
# QUENLOR_LLGUIDANCE_COMPAT=0: the suites test full-JSON strings unless they
# set the mode otherwise (the user's default is on).
function(quenlor_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quenlor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quenlor_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(quenlor_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(quenlor_${name} PRIVATE -Wall -Wextra)
endfunction()

function(quenlor_component_tests name)
  if(NOT QUENLOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(quenlor_${name}_tests ${ARG_SOURCES})
  target_link_libraries(quenlor_${name}_tests PRIVATE quenlor_${name} ${ARG_DEPS} GTest::gtest_main)
  target_include_directories(quenlor_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  gtest_discover_tests(quenlor_${name}_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
                       PROPERTIES ENVIRONMENT "QUENLOR_LLGUIDANCE_COMPAT=0")
endfunction()

# quenlor_component_part(<name> [SOURCES ...] [TESTS ...]) adds one room's
# sources to quenlor_<name> and, when tests are built, its test sources to
# quenlor_<name>_tests; relative paths are read from the calling folder.
function(quenlor_component_part name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS" ${ARGN})
  if(ARG_SOURCES)
    target_sources(quenlor_${name} PRIVATE ${ARG_SOURCES})
  endif()
  if(QUENLOR_BUILD_TESTS AND ARG_TESTS)
    target_sources(quenlor_${name}_tests PRIVATE ${ARG_TESTS})
  endif()
endfunction()

# quenlor_component_env_test(<name> <test> FILTER <gtest filter> ENV <variables>)
# runs the tests of quenlor_<name>_tests that FILTER selects once more as
# ctest test <test>, under ENV (a list of NAME=value).
function(quenlor_component_env_test name test)
  if(NOT QUENLOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "FILTER" "ENV" ${ARGN})
  add_test(NAME ${test} COMMAND quenlor_${name}_tests --gtest_filter=${ARG_FILTER})
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${ARG_ENV}")
endfunction()
