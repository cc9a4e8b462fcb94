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
  # Tests in sub-folders of tests/ include the shared helpers at its top by name.
  target_include_directories(quenlor_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  gtest_discover_tests(quenlor_${name}_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
                       PROPERTIES ENVIRONMENT "QUENLOR_LLGUIDANCE_COMPAT=0")
endfunction()

# quenlor_sources(<library> <sources>... [TESTS <test sources>...]) adds the
# sources to the library and, when the tests are built, the test sources to
# its test binary <library>_tests: one concept's code and its tests in one
# statement. Relative paths are read from the calling folder.
function(quenlor_sources library)
  cmake_parse_arguments(ARG "" "" "TESTS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    target_sources(${library} PRIVATE ${ARG_UNPARSED_ARGUMENTS})
  endif()
  if(QUENLOR_BUILD_TESTS AND ARG_TESTS)
    target_sources(${library}_tests PRIVATE ${ARG_TESTS})
  endif()
endfunction()

# quenlor_env_test(<name> <binary> <gtest filter> <VARIABLE=value>...) reruns
# the binary's tests the filter selects as ctest <name>, with those settings
# as its environment (when the tests are built).
function(quenlor_env_test name binary filter)
  if(NOT QUENLOR_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${binary} --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARGN}")
endfunction()
