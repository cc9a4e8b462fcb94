#!/usr/bin/env bash
# Where a cold `make test` spends its CPU: a fresh clone of a commit, no
# compiler cache, each stage of `make test` (deps, build, test-cpp,
# test-python, fuzz-test) run alone under /usr/bin/time, then the CPU
# seconds (user + system) of every stage and the slowest compile edges of
# the build's ninja log. Wall times on a shared machine say little; the CPU
# times are what the budget counts.
#
#   bench/bench_cold_make_test.sh <repository> <commit-or-branch> <folder> [slowest]
#
# The clone goes to <folder>/clone, the logs and times beside it. pip's
# wheel cache is left on unless PIP_NO_CACHE_DIR=1: with it on, the
# llama-cpp-python wheel that an earlier install built is taken as it is.
# Parallelism follows the usual variables (CMAKE_BUILD_PARALLEL_LEVEL,
# CTEST_JOBS, PYTEST_JOBS, FUZZ_SHORT_PARALLEL), by default three of each;
# STAGES names a subset of the stages.
set -uo pipefail
[ $# -ge 3 ] || { sed -n 2,16p "$0"; exit 2; }
repo=$1; rev=$2; out=$3; slowest=${4:-20}
mkdir -p "$out" && out=$(cd "$out" && pwd)
rm -rf "$out/clone"
git clone -q "$repo" "$out/clone" && git -C "$out/clone" checkout -q "$rev" || exit 1
export CCACHE_DISABLE=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} CTEST_JOBS=${CTEST_JOBS:-3}
export PYTEST_JOBS=${PYTEST_JOBS:-3} FUZZ_SHORT_PARALLEL=${FUZZ_SHORT_PARALLEL:-3}
total=0
for stage in ${STAGES:-deps build test-cpp test-python fuzz-test}; do
  /usr/bin/time -f "%U %S %e %M" -o "$out/$stage.time" \
    make -C "$out/clone" --no-print-directory "$stage" >"$out/$stage.log" 2>&1
  rc=$?
  read -r user sys wall rss <"$out/$stage.time"
  cpu=$(echo "$user + $sys" | bc)
  total=$(echo "$total + $cpu" | bc)
  printf '%-12s rc=%d cpu %8.1f s  wall %7.1f s  peak %5d MB\n' "$stage" "$rc" "$cpu" "$wall" $((rss / 1024))
done
printf '%-12s      cpu %8.1f s = %.1f CPU-minutes\n' total "$total" "$(echo "$total / 60" | bc -l)"
log=$out/clone/build/dev/.ninja_log
[ -f "$log" ] || exit 0
echo "slowest $slowest compile edges (seconds, wall of each edge):"
awk 'NR > 1 && ($4 ~ /\.o$/ || $4 ~ /\.gch$/) {printf "%7.1f %s\n", ($2 - $1) / 1000, $4}' "$log" | sort -rn |
  head -n "$slowest"
