# Third-party libraries, all from the distribution's packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(TBB CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
# mimalloc is opened at run time, never linked: see src/allocator.h.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# BLAKE3 ships as C sources inside the Rust crate package; compile them in
# place (portable and SSE/AVX kernels with the runtime dispatcher).
set(QUENLOR_BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c" CACHE PATH
    "Directory holding blake3.c and friends")
if(NOT EXISTS "${QUENLOR_BLAKE3_DIR}/blake3.c")
  file(GLOB _blake3_candidates "/usr/share/cargo/registry/blake3-*/c/blake3.c")
  list(SORT _blake3_candidates)
  list(GET _blake3_candidates -1 _blake3_c)
  get_filename_component(_blake3_dir "${_blake3_c}" DIRECTORY)
  set(QUENLOR_BLAKE3_DIR "${_blake3_dir}" CACHE PATH "" FORCE)
endif()
add_library(quenlor_blake3 STATIC
  ${QUENLOR_BLAKE3_DIR}/blake3.c
  ${QUENLOR_BLAKE3_DIR}/blake3_dispatch.c
  ${QUENLOR_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(quenlor_blake3 PRIVATE
    ${QUENLOR_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${QUENLOR_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${QUENLOR_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${QUENLOR_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  target_compile_definitions(quenlor_blake3 PRIVATE BLAKE3_USE_NEON=0
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(quenlor_blake3 SYSTEM PUBLIC ${QUENLOR_BLAKE3_DIR})
