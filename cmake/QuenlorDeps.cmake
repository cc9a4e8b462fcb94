# Third-party libraries, all from the distribution's packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(absl CONFIG REQUIRED)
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
