#!/usr/bin/env bash
# The precompiled headers' compiler launcher:
#   pch_sum.sh COMPILER SOURCE_DIR [LAUNCHER...] COMPILER ARGS...
# Runs the compile; when it wrote a precompiled header X.gch, it also writes
# X.gch.sum, the digest of what the header is made of: the compile's
# arguments (the build and source folders taken out) and the header's
# preprocessed text with its macros.
#
# ccache keys every user of a precompiled header on the header's bytes, and
# GCC never writes the same bytes twice (addresses and a random word), so a
# header compiled again, in another clone or the same one, made every test
# object miss. With pch_external_checksum ccache reads the .sum instead,
# which is the same wherever the same header is compiled from the same
# inputs.
set -u
compiler=$1
source_dir=$2
shift 2

# The compiler's own arguments, after the launchers.
args=("$@")
i=0
while [ $i -lt ${#args[@]} ] && [ "${args[$i]}" != "$compiler" ]; do i=$((i + 1)); done
args=("${args[@]:$((i + 1))}")

out=
pre=()
for ((j = 0; j < ${#args[@]}; j++)); do
  case "${args[$j]}" in
    -o) out=${args[$((j + 1))]}; j=$((j + 1)) ;;
    -MT | -MF) j=$((j + 1)) ;;
    -c | -MD) ;;
    *) pre+=("${args[$j]}") ;;
  esac
done
case "$out" in
  *.gch) rm -f "$out.sum" ;;
  *) exec "$@" ;;
esac
# The header itself is compiled past ccache. A cached header was seen to
# come back built from older headers than the checkout's, after a widely
# included header changed, and every user then failed with redefinitions
# across `#pragma once`. Its users stay cached through the .sum; compiling
# the four headers costs about a minute.
CCACHE_DISABLE=1 "$@" || exit $?

# A failed digest leaves no .sum, and ccache hashes the header itself.
{
  printf '%s\n' "${pre[@]}" | sed -e "s|$PWD/||g" -e "s|$source_dir/||g"
  "$compiler" "${pre[@]}" -E -P -dD
} > "$out.sum.text" 2>/dev/null &&
  sha256sum < "$out.sum.text" | cut -d' ' -f1 > "$out.sum.tmp" &&
  mv "$out.sum.tmp" "$out.sum"
rm -f "$out.sum.text" "$out.sum.tmp"
exit 0
