#!/bin/bash
# Builds the fuzz targets (build-fuzz, clang) and runs each for MINUTES
# minutes (default 10), one after another, from its seeds in
# fuzz/corpus/<target>/. New inputs go to a work directory, never into the
# tree; a finding leaves its input there and fails the run.
#   fuzz/run-all.sh [MINUTES] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
shift || true
case $minutes in '' | *[!0-9]* | 0) echo "usage: $0 [MINUTES] [TARGET...]" >&2; exit 2 ;; esac

clangxx=$(command -v clang++ || command -v clang++-14) || { echo "no clang++" >&2; exit 1; }
clangc=$(command -v clang || command -v clang-14) || { echo "no clang" >&2; exit 1; }
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON -DCMAKE_CXX_COMPILER="$clangxx" \
  -DCMAKE_C_COMPILER="$clangc" -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null &&
  cmake --build build-fuzz --target "${targets[@]}" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz.XXXXXX")
echo "work directory: $work"
failed=()
for name in "${targets[@]}"; do
  mkdir -p "$work/$name/corpus" "$work/$name/findings"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/corpus/"
  echo "--- $name for $minutes min"
  # One job per processor; every job stops at the first finding.
  if build-fuzz/bin/"$name" -max_total_time=$((minutes * 60)) -print_final_stats=1 \
       -fork="$(nproc)" -artifact_prefix="$work/$name/findings/" "$work/$name/corpus" \
       >"$work/$name/log" 2>&1 && [ -z "$(ls -A "$work/$name/findings")" ]; then
    grep -E "stat::number_of_executed_units|INFO: exiting|#[0-9]+: cov" "$work/$name/log" | tail -n 1
  else
    tail -n 40 "$work/$name/log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "FINDINGS in: ${failed[*]} (inputs under $work/<target>/findings/)"
  exit 1
fi
echo "no findings"
rm -rf "$work"
