#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang configuration and runs them.
#
#   fuzz/run.sh long    each target in turn, FUZZ_SECONDS on FUZZ_JOBS workers,
#                       going on past findings
#   fuzz/run.sh short   every target's seeds and then fuzzing up to
#                       FUZZ_SECONDS in all, FUZZ_PARALLEL targets at once,
#                       each stopping at its first finding
#
# Settings from the environment: FUZZ_DIR (build/fuzz), FUZZ_TARGETS (every
# fuzz/*_fuzzer.cc), FUZZ_BUILD_JOBS, FUZZ_BUILD (0: run the programs as
# built), FUZZ_BIN (FUZZ_DIR/fuzz: where the programs are), FUZZ_SECONDS,
# FUZZ_JOBS, FUZZ_PARALLEL and FUZZ_MAX_LEN_<target> (4096). New corpus entries stay in
# FUZZ_DIR/corpus/<target>, crash, timeout, out-of-memory and leak inputs
# land in FUZZ_DIR/findings/<target>, logs in FUZZ_DIR/logs.
#
# Exits non-zero when the build fails, a target's program is missing, or a
# target records a finding or ends abnormally. Units slower than libFuzzer's
# slow-unit threshold are reported, not failed.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=${1:-long}
dir=${FUZZ_DIR:-build/fuzz}
bin=${FUZZ_BIN:-$dir/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}
build_jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
cores=$(nproc)
parallel=${FUZZ_PARALLEL:-$(( cores / 2 < 1 ? 1 : cores / 2 > 6 ? 6 : cores / 2 ))}
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for source in fuzz/*_fuzzer.cc; do
    name=${source#fuzz/}
    targets+=("${name%_fuzzer.cc}")
  done
fi
case $mode in
  long | short) ;;
  *) echo "usage: $0 [long|short]" >&2; exit 2 ;;
esac

if [ "${FUZZ_BUILD:-1}" != 0 ] && [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DQUENLOR_BUILD_FUZZ=ON \
    -DQUENLOR_BUILD_TESTS=OFF -DQUENLOR_BUILD_PYTHON=OFF >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; echo "[fuzz] configure failed"; exit 1; }
fi
mkdir -p "$dir/logs"
status=0
if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  start=$(date +%s)
  programs=()
  for t in "${targets[@]}"; do programs+=("fuzz/${t}_fuzzer"); done
  if ! ninja -C "$dir" -j "$build_jobs" -k 0 "${programs[@]}" >"$dir/logs/build.log" 2>&1; then
    grep -E '^FAILED|error:' "$dir/logs/build.log" | head -40
    echo "[fuzz] build failed (log: $dir/logs/build.log)"
    status=1
  fi
  echo "[time] fuzz build $(( $(date +%s) - start ))s"
fi
for t in "${targets[@]}"; do
  if [ ! -x "$bin/${t}_fuzzer" ]; then
    echo "[fuzz] $t: no fuzzer program $bin/${t}_fuzzer"
    status=1
  fi
done
[ $status = 0 ] || exit 1

# One target: runs it, then writes its summary line and its verdict (0 or 1)
# to logs/<target>.result.
run_target() {
  local t=$1 log=$dir/logs/$1.log stamp=$dir/logs/$1.start
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  touch "$stamp"
  local v=FUZZ_MAX_LEN_$t
  local args=("$dir/corpus/$t" "fuzz/corpus/$t" -print_funcs=0 -max_total_time="$seconds" -max_len="${!v:-4096}"
              -timeout=20 -rss_limit_mb=3072 -artifact_prefix="$dir/findings/$t/")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  [ "$mode" = long ] && args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  local TIMEFORMAT='cpu_s=%U+%S wall_s=%R' rc
  { time "$bin/${t}_fuzzer" "${args[@]}" >"$log" 2>&1; } 2>"$dir/logs/$t.time"
  rc=$?
  local execs findings slow verdict=0
  execs=$(grep -a -oE '^#[0-9]+' "$log" | tail -1)
  findings=$(find "$dir/findings/$t" -type f -newer "$stamp" ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$dir/findings/$t" -type f -newer "$stamp" -name 'slow-unit-*' | wc -l)
  local line="[fuzz] $t execs=${execs#\#} $(cat "$dir/logs/$t.time") findings=$findings slow_units=$slow"
  if [ "$findings" -gt 0 ]; then
    line+=$'\n'"[fuzz] $t: $findings finding(s) in $dir/findings/$t (log: $log)"
    verdict=1
  fi
  if [ "$rc" -ne 0 ]; then
    line+=$'\n'"[fuzz] $t: exited with status $rc (log: $log)"
    verdict=1
  fi
  [ "$slow" -gt 0 ] && line+=$'\n'"[fuzz] $t: $slow slow unit(s) in $dir/findings/$t"
  printf '%s\n%s\n' "$verdict" "$line" >"$dir/logs/$t.result"
}

start=$(date +%s)
for t in "${targets[@]}"; do
  if [ "$mode" = long ]; then
    run_target "$t"
    tail -n +2 "$dir/logs/$t.result"
  else
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
    run_target "$t" &
  fi
done
wait
failed=()
for t in "${targets[@]}"; do
  [ "$mode" = short ] && tail -n +2 "$dir/logs/$t.result"
  [ "$(head -1 "$dir/logs/$t.result")" = 0 ] || failed+=("$t")
done
echo "[time] fuzz $mode $(( $(date +%s) - start ))s (${#targets[@]} targets)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "[fuzz] failed: ${failed[*]}"
  exit 1
fi
