# How the targets are compiled, decided once every target is declared.
#
# Nearly every translation unit includes the same standard-library and
# Abseil headers, and parsing them was half of each compile: each kind of
# target reuses one precompiled copy. The libraries share one; the
# executables (tests and probes, compiled as position-independent
# executables at their own optimisation level) share another with
# GoogleTest added. A translation unit whose flags do not match the
# precompiled copy parses the headers as before.
#
# The test executables only drive the library, which keeps the release
# optimisation; their own code, which instantiates the mask kernels for its
# fixtures, compiles in about half the time at -O1 and runs nearly as fast.
#
# The libraries are unity builds: a few sources of one target compile as one
# translation unit, so that the project's own headers and their templates
# are parsed and instantiated once per batch instead of once per source.
# The test executables are batched the same way: most of a test source's
# time is parsing the headers and fixtures its neighbours parse too, so the
# test sources keep their file-local names distinct within each executable.
option(QUENLOR_PRECOMPILED_HEADERS "Precompile the common third-party headers once for all targets" ON)
option(QUENLOR_UNITY_BUILD "Compile the libraries' sources in batches" ON)
set(QUENLOR_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
option(QUENLOR_UNITY_TESTS "Compile the test executables' sources in batches" ON)
set(QUENLOR_UNITY_TEST_BATCH_SIZE 8 CACHE STRING "Test sources per unity batch")

# Sources compiled alone: they instantiate mask kernels (the units of the
# GLR walk constraint's kernel instances compile in parallel) and need a
# gigabyte or so each.
set(QUENLOR_UNITY_ALONE
  src/runtime/dynamic_mask/entry.cc src/runtime/dynamic_mask/full_walk/full_walk_config.cc
  src/runtime/dynamic_mask/full_walk/full_walk_flat.cc src/runtime/dynamic_mask/full_walk_dense/kernel_flat.cc
  src/runtime/dynamic_mask/full_walk_dense/kernel_subset.cc src/runtime/commit/commit.cc
  components/glr/src/gss/leveled_gss.cc)
# Test sources compiled alone: each needs 0.85-1.3 GB on its own (most
# instantiate the mask kernels or the compile pipeline for their fixtures),
# or 0.7 GB beside the components' batches that reach 1.4 GB, so batched
# together they would pass 1.5 GB. (The library's lighter tests, 0.7-0.85 GB
# alone on the constraint's precompiled header, share batches: their
# neighbours parse and instantiate most of what they do.)
set(QUENLOR_UNITY_TESTS_ALONE
  components/glr/tests/table/table_compact_test.cc components/parser-dwa/tests/parser_dwa_test.cc
  components/parser-dwa/tests/parser_nwa_test.cc components/terminal-dwa/partitions/tests/family_test.cc
  components/terminal-dwa/partitions/tests/partition_build_test.cc src/compiler/tests/static_parser_side_test.cc
  src/compiler/tests/static_tokenizer_side_test.cc src/tests/runtime/states/constraint_load_test.cc
  src/tests/runtime/states/static_rebuild_test.cc src/runtime/static_mask/tests/single_path_test.cc
  src/tests/runtime/walks/config_hot_lane_walk_test.cc src/tests/runtime/states/constraint_state_test.cc
  src/tests/runtime/walks/dense_hot_lane_test.cc src/tests/runtime/walks/dense_kernel_test.cc
  src/tests/runtime/walks/dense_master_test.cc src/tests/runtime/walks/dense_parser_cache_test.cc
  src/runtime/tests/walks/dense_steps_test.cc src/tests/runtime/walks/dispatch_roads_test.cc
  src/tests/runtime/walks/dynamic_mask_entry_test.cc src/tests/runtime/walks/dynamic_rebuild_test.cc
  src/tests/runtime/walks/eager_containment_test.cc src/tests/runtime/walks/flat16_front_door_test.cc
  src/runtime/tests/walks/full_walk_test.cc src/tests/runtime/walks/glr_walk_test.cc src/runtime/tests/walks/lazy_union_test.cc
  src/tests/runtime/walks/mask_tokenizer_test.cc src/tests/runtime/walks/master_proofs_test.cc
  src/tests/runtime/walks/scalar_dispatch_test.cc src/tests/runtime/walks/terminal_observation_test.cc)
# Compile-side libraries whose batches of eight re-parse and re-instantiate
# the same headers many times: in these larger batches they compile in
# 11-35 % less CPU time (22 % over the seven) and stay below 1.4 GB a job.
# (Larger batches make the compiler slower and take the runtime past 1.4 GB.)
# The compile pipeline (src/compiler, 91 sources) takes 19 % less CPU time
# in batches of twelve (146 s against 180 s) and stays below 1.4 GB a job;
# batches of sixteen save no more and reach 1.6 GB. The GLR library's first
# batch of 32 reached 1.6 GB as the library grew: in three batches of 21 it
# compiles in about the same CPU time (93 s against 92 s) and below 1.3 GB a
# job.
set(QUENLOR_UNITY_BATCH_SIZES
  quenlor_compiler=12 quenlor_glr=21 quenlor_grammar=32 quenlor_json-schema=32 quenlor_lexer=32
  quenlor_parser-dwa=16 quenlor_weighted-automata=16 quenlor_terminal-dwa-core=16
  quenlor_terminal-dwa-equivalence=16 quenlor_terminal-dwa-interchange=16 quenlor_terminal-dwa-l1=16
  quenlor_terminal-dwa-l2p=16 quenlor_terminal-dwa-partitions=16
  CACHE STRING "Batch sizes of single libraries (target=N)")
# Test executables whose batches of eight passed 1.5 GB (1.5-2.1 GB): each
# further source of a batch adds 0.1-0.2 GB to the 0.7-1.0 GB that one
# needs, so they compile in smaller batches (up to 1.35 GB a batch).
set(QUENLOR_UNITY_TEST_BATCH_SIZES quenlor_entry_tests=3 quenlor_compiler_tests=4 quenlor_runtime_tests=4)
set(QUENLOR_TEST_OPTIMIZATION -O1 CACHE STRING "Optimisation flag of the test and probe executables' own code")
# GoogleTest's assertions expand __FILE__, and the unity batches include
# their sources by absolute path, so every test object held the checkout's
# folder and no other clone could take it from ccache. Mapped out, a failure
# names its file from the checkout's root. The precompiled header of the
# executables is compiled without the map, which GCC would record in it:
# the map changes no declaration, and GCC still takes that header.
set(QUENLOR_EXECUTABLE_PATH_MAP -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

set(QUENLOR_PCH_HEADERS
  <algorithm> <array> <atomic> <bit> <chrono> <cmath> <compare> <concepts> <cstddef> <cstdint> <cstdlib>
  <cstring> <deque> <functional> <iostream> <iterator> <limits> <map> <memory> <mutex> <numeric>
  <optional> <ranges> <set> <span> <sstream> <string> <string_view> <tuple> <type_traits>
  <unordered_map> <unordered_set> <utility> <variant> <vector>
  <absl/container/btree_map.h> <absl/container/btree_set.h> <absl/container/flat_hash_map.h>
  <absl/container/flat_hash_set.h> <absl/container/inlined_vector.h> <absl/functional/function_ref.h>
  <absl/types/span.h>
  # About 150 of the 270 translation units reach oneTBB (through the compile
  # pool, the small-work helpers and the table builders) and a hundred the
  # thread and random headers: parsed in each, they cost about a second a
  # unit; precompiled, nothing to those that never include them.
  <cstdio> <random> <shared_mutex> <thread> <oneapi/tbb/parallel_for.h> <oneapi/tbb/task_arena.h>
  <oneapi/tbb/task_group.h>)
# Sources that instantiate the dense kernel and its hot lanes for their own
# types: with GCC's default garbage-collection thresholds they need 1.4 GB.
# A tighter collector keeps them lower for a third more compile time, with
# byte-identical objects. (The units that call the library's instances of
# the kernels stay near 1.1-1.3 GB without it.)
set(QUENLOR_LOW_MEMORY_SOURCES src/tests/runtime/walks/dense_hot_lane_test.cc)
set(QUENLOR_LOW_MEMORY_OPTIONS --param=ggc-min-expand=20 --param=ggc-min-heapsize=65536)

# Four in five of the library's own tests (those under src/) include the
# constraint's header, and with it most of the runtime's: parsing it and
# instantiating what it declares was most of each of their compiles. They
# share one more precompiled copy with that header added.
set(QUENLOR_PCH_SRC_TEST_HEADERS <runtime/constraint/constraint.h>)
# The same header precompiled at the libraries' flags for the libraries under
# src/ whose batches include it (19 of the runtime's 25, 6 of the compile
# pipeline's 8, all of the entry's and the template parser's): 3-3.5 CPU-s
# less a batch that includes it, 1-2 s more one that does not.
set(QUENLOR_PCH_SRC_LIBRARIES quenlor_runtime quenlor_compiler quenlor_entry quenlor_template_parser)

set(QUENLOR_PCH_ABSL absl::btree absl::flat_hash_map absl::flat_hash_set absl::inlined_vector
                     absl::function_ref absl::span)

# The targets defined in `dir` and below it.
function(quenlor_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quenlor_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The batch size of `target`: its entry `target=N` in `pairs`, else `default`.
function(quenlor_batch_size target default pairs out)
  set(size ${default})
  foreach(pair IN LISTS pairs)
    if(pair MATCHES "^${target}=([0-9]+)$")
      set(size ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${size} PARENT_SCOPE)
endfunction()

# Compiles `target`'s sources in batches of `size`, except the `alone` ones
# (paths relative to the project).
function(quenlor_unity_batches target size alone)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  foreach(source IN LISTS alone)
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/${source} TARGET_DIRECTORY ${target}
                 PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

function(quenlor_tune_targets)
  # The fuzz build instruments everything alike and keeps its own flags.
  if(QUENLOR_BUILD_FUZZ)
    return()
  endif()
  set(pch ${QUENLOR_PRECOMPILED_HEADERS})
  if(pch)
    add_library(quenlor_pch_library STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_host.cc)
    target_link_libraries(quenlor_pch_library PRIVATE ${QUENLOR_PCH_ABSL})
    target_precompile_headers(quenlor_pch_library PRIVATE ${QUENLOR_PCH_HEADERS})
    add_library(quenlor_pch_src_library STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_host.cc)
    target_link_libraries(quenlor_pch_src_library PRIVATE ${QUENLOR_PCH_ABSL} quenlor_runtime quenlor_internal_headers)
    target_precompile_headers(quenlor_pch_src_library PRIVATE ${QUENLOR_PCH_HEADERS} ${QUENLOR_PCH_SRC_TEST_HEADERS})
    if(QUENLOR_BUILD_TESTS)
      add_executable(quenlor_pch_executable ${PROJECT_SOURCE_DIR}/cmake/pch_host.cc)
      target_link_libraries(quenlor_pch_executable PRIVATE ${QUENLOR_PCH_ABSL} GTest::gtest_main)
      target_compile_options(quenlor_pch_executable PRIVATE ${QUENLOR_TEST_OPTIMIZATION})
      target_precompile_headers(quenlor_pch_executable PRIVATE ${QUENLOR_PCH_HEADERS} <gtest/gtest.h>)
      add_executable(quenlor_pch_src_tests ${PROJECT_SOURCE_DIR}/cmake/pch_host.cc)
      target_link_libraries(quenlor_pch_src_tests PRIVATE ${QUENLOR_PCH_ABSL} GTest::gtest_main quenlor_runtime
                                                          quenlor_internal_headers)
      target_compile_options(quenlor_pch_src_tests PRIVATE ${QUENLOR_TEST_OPTIMIZATION})
      target_precompile_headers(quenlor_pch_src_tests PRIVATE ${QUENLOR_PCH_HEADERS} <gtest/gtest.h>
                                ${QUENLOR_PCH_SRC_TEST_HEADERS})
    endif()
    # Beside each precompiled header, the digest of its inputs that ccache
    # keys the header's users on (cmake/pch_sum.sh).
    foreach(host quenlor_pch_library quenlor_pch_src_library quenlor_pch_executable quenlor_pch_src_tests)
      if(TARGET ${host})
        set(wrapped bash ${PROJECT_SOURCE_DIR}/cmake/pch_sum.sh ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR})
        get_target_property(launcher ${host} CXX_COMPILER_LAUNCHER)
        if(launcher)
          list(APPEND wrapped ${launcher})
        endif()
        set_target_properties(${host} PROPERTIES CXX_COMPILER_LAUNCHER "${wrapped}")
      endif()
    endforeach()
  endif()
  quenlor_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(target MATCHES "^quenlor_pch_|^quenlor_blake3$" OR NOT target MATCHES "^quenlor_")
      continue()
    elseif(type STREQUAL "STATIC_LIBRARY")
      if(pch AND target IN_LIST QUENLOR_PCH_SRC_LIBRARIES)
        target_precompile_headers(${target} REUSE_FROM quenlor_pch_src_library)
      elseif(pch)
        target_precompile_headers(${target} REUSE_FROM quenlor_pch_library)
      endif()
      if(QUENLOR_UNITY_BUILD)
        quenlor_batch_size(${target} ${QUENLOR_UNITY_BATCH_SIZE} "${QUENLOR_UNITY_BATCH_SIZES}" size)
        quenlor_unity_batches(${target} ${size} "${QUENLOR_UNITY_ALONE}")
      endif()
    elseif(type STREQUAL "EXECUTABLE")
      target_compile_options(${target} PRIVATE ${QUENLOR_TEST_OPTIMIZATION} ${QUENLOR_EXECUTABLE_PATH_MAP})
      if(pch AND QUENLOR_BUILD_TESTS)
        set(host quenlor_pch_executable)
        get_target_property(links ${target} LINK_LIBRARIES)
        if(source_dir MATCHES "^${PROJECT_SOURCE_DIR}/src(/|$)" AND links MATCHES "GTest::")
          set(host quenlor_pch_src_tests)
        endif()
        target_precompile_headers(${target} REUSE_FROM ${host})
      endif()
      if(QUENLOR_UNITY_TESTS)
        quenlor_batch_size(${target} ${QUENLOR_UNITY_TEST_BATCH_SIZE} "${QUENLOR_UNITY_TEST_BATCH_SIZES}" size)
        quenlor_unity_batches(${target} ${size} "${QUENLOR_UNITY_TESTS_ALONE}")
      endif()
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative IN_LIST QUENLOR_LOW_MEMORY_SOURCES)
        set_property(SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY COMPILE_OPTIONS ${QUENLOR_LOW_MEMORY_OPTIONS})
      endif()
    endforeach()
  endforeach()
endfunction()
