# quenlor_component(<name> SOURCES ... DEPS ...) declares the static library
# quenlor_<name> with its public include/ folder.
# quenlor_component_tests(<name> SOURCES ... [DEPS ...] [INCLUDES ...]) adds
# one GoogleTest binary per component (none without QUENLOR_BUILD_TESTS), registered with ctest. Every test runs with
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
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_executable(quenlor_${name}_tests ${ARG_SOURCES})
  target_link_libraries(quenlor_${name}_tests PRIVATE quenlor_${name} ${ARG_DEPS} GTest::gtest_main)
  target_include_directories(quenlor_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${ARG_INCLUDES})
  gtest_discover_tests(quenlor_${name}_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
                       PROPERTIES ENVIRONMENT "QUENLOR_LLGUIDANCE_COMPAT=0")
endfunction()
