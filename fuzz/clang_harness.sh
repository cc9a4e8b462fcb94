#!/usr/bin/env bash
# Compiler and linker of the fuzz harnesses in the ordinary build
# (fuzz/harness/, which sets their flags): CMake calls it as the launcher of
# the build's own compiler, whose command line it runs with clang instead.
#
#   clang_harness.sh compile|link <compiler> <arguments...>
#
# clang++ from FUZZ_CLANGXX, else clang++-16, else clang++; compiles through
# ccache when installed.
set -euo pipefail
mode=$1
shift 2
clang=${FUZZ_CLANGXX:-}
if [ -z "$clang" ]; then
  for candidate in clang++-16 clang++; do
    if command -v "$candidate" >/dev/null; then clang=$candidate; break; fi
  done
fi
if [ -z "$clang" ]; then
  echo "clang_harness.sh: no clang++ (set FUZZ_CLANGXX or install clang-16)" >&2
  exit 1
fi
case $mode in
  compile)
    if command -v ccache >/dev/null; then exec ccache "$clang" "$@"; fi
    exec "$clang" "$@" ;;
  link) exec "$clang" "$@" ;;
  *)
    echo "usage: $0 compile|link <compiler> <arguments...>" >&2
    exit 2 ;;
esac
