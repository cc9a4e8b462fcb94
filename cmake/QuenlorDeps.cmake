# Third-party libraries, all from the distribution's packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(TBB CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
# mimalloc is opened at run time, never linked: see quenlor/allocator.h.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

