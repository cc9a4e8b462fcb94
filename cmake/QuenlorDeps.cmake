# Third-party libraries, all from the distribution's packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(absl CONFIG REQUIRED)

# The distribution's Abseil (LTS 20220623) sets a hash table's new capacity
# before allocating it, so an allocation that throws (an address-space limit,
# a real shortage) leaves a table whose destructor frees a pointer it never
# allocated: the process aborts where a MemoryError should reach Python.
# Every target compiles against a copy of that header which puts the
# capacity back when the allocation throws; a release without the pattern
# is taken as it is.
get_target_property(quenlor_absl_includes absl::base INTERFACE_INCLUDE_DIRECTORIES)
find_file(QUENLOR_ABSL_RAW_HASH_SET absl/container/internal/raw_hash_set.h
          HINTS ${quenlor_absl_includes} NO_CACHE REQUIRED)
file(READ ${QUENLOR_ABSL_RAW_HASH_SET} quenlor_raw_hash_set)
set(quenlor_unsafe_resize "    capacity_ = new_capacity;\n    initialize_slots();\n")
string(FIND "${quenlor_raw_hash_set}" "${quenlor_unsafe_resize}" quenlor_unsafe_at)
if(quenlor_unsafe_at GREATER_EQUAL 0)
  string(REPLACE "${quenlor_unsafe_resize}"
         "    capacity_ = new_capacity;\n    try {\n      initialize_slots();\n    } catch (...) {\n      capacity_ = old_capacity;\n      throw;\n    }\n"
         quenlor_raw_hash_set "${quenlor_raw_hash_set}")
  set(QUENLOR_ABSL_OVERRIDES ${CMAKE_BINARY_DIR}/absl-overrides)
  file(CONFIGURE OUTPUT ${QUENLOR_ABSL_OVERRIDES}/absl/container/internal/raw_hash_set.h
       CONTENT "${quenlor_raw_hash_set}" @ONLY)
  include_directories(BEFORE SYSTEM ${QUENLOR_ABSL_OVERRIDES})
endif()
find_package(TBB CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
# mimalloc is opened at run time, never linked: see quenlor/allocator.h.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)


# BLAKE3: the reference C sources of the distribution's blake3 crate package,
# built as a static library (x86-64 assembly kernels where available).
file(GLOB QUENLOR_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT QUENLOR_BLAKE3_DIRS)
list(POP_BACK QUENLOR_BLAKE3_DIRS QUENLOR_BLAKE3_DIR)
if(NOT QUENLOR_BLAKE3_DIR OR NOT EXISTS ${QUENLOR_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
set(QUENLOR_BLAKE3_SOURCES ${QUENLOR_BLAKE3_DIR}/blake3.c ${QUENLOR_BLAKE3_DIR}/blake3_dispatch.c
                           ${QUENLOR_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND QUENLOR_BLAKE3_SOURCES ${QUENLOR_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
       ${QUENLOR_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S ${QUENLOR_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
       ${QUENLOR_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(QUENLOR_BLAKE3_DEFS)
else()
  set(QUENLOR_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(quenlor_blake3 STATIC ${QUENLOR_BLAKE3_SOURCES})
target_compile_definitions(quenlor_blake3 PRIVATE ${QUENLOR_BLAKE3_DEFS})
target_include_directories(quenlor_blake3 SYSTEM PUBLIC ${QUENLOR_BLAKE3_DIR})
