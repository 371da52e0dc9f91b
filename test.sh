#!/bin/bash
# Builds and runs every test: the normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, an i386 build, the fuzz targets, then the
# extra checks in tests/steps/. Safe to run again; the second run is quick.
set -uo pipefail
cd "$(dirname "$0")"
source .ci/setup.sh

failures=()
summaries=()
jobs=$(nproc)

corvane_install_packages --i386 || { echo "cannot install the required packages" >&2; exit 1; }

# run_suite NAME DIR: the whole CTest suite of one build.
run_suite() {
  local name=$1 dir=$2 log
  log="$dir/ctest.log"
  echo "=== $name: ctest"
  if ctest --test-dir "$dir" --output-on-failure -j"$jobs" >"$log" 2>&1; then
    grep -E "tests passed|tests failed|Total Test time" "$log"
  else
    cat "$log"
    failures+=("$name tests")
  fi
  summaries+=("$name: $(grep -E "tests passed|tests failed" "$log" | tail -n 1)")
}

# build_and_test NAME DIR OPTIONS...
build_and_test() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name: build ($dir) at ${SECONDS}s"
  # -k 0: build all that can be built, so one broken target hides no others.
  if ! corvane_build "$dir" "$@" -- -- -k 0; then
    failures+=("$name build")
    # Still run what was built, to show how far it got.
    [ -f "$dir/CTestTestfile.cmake" ] || return 0
  fi
  run_suite "$name" "$dir"
}

build_and_test normal build -DCORVANE_WERROR=ON

ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build_and_test asan build-asan -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=address,undefined \
    -DCORVANE_BENCH=OFF

if [ "$CORVANE_I386" = 1 ]; then
  build_and_test i386 build-i386 -DCORVANE_WERROR=ON -DCORVANE_M32=ON -DCORVANE_BENCH=OFF
else
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
  echo "!!! i386 libraries (${CORVANE_PACKAGES_I386[*]}) cannot be installed:"
  echo "!!! the i386 build and its tests are SKIPPED on this machine."
  summaries+=("i386: SKIPPED (libraries not installable)")
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
fi

# Fuzzing: each target for a while, from its seed corpus copied to a temporary
# directory (nothing is written into the tree); any finding fails. Only the
# fuzz targets are built in that tree.
clangxx=$(command -v clang++ || command -v clang++-14 || true)
clangc=$(command -v clang || command -v clang-14 || true)
fuzz_targets=()
for src in fuzz/fuzz_*.cpp; do
  [ -f "$src" ] && fuzz_targets+=("$(basename "$src" .cpp)")
done
if [ ${#fuzz_targets[@]} -eq 0 ]; then
  echo "=== fuzz: no fuzz targets yet"
elif [ -n "$clangxx" ] && [ -n "$clangc" ]; then
  echo "=== fuzz: build (build-fuzz)"
  if corvane_build build-fuzz -DCORVANE_FUZZ=ON -DCMAKE_CXX_COMPILER="$clangxx" \
       -DCMAKE_C_COMPILER="$clangc" -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF \
       -- --target "${fuzz_targets[@]}"; then
    seconds=${CORVANE_FUZZ_SECONDS:-20}
    for name in "${fuzz_targets[@]}"; do
      target=build-fuzz/bin/$name
      work=$(mktemp -d)
      mkdir -p "$work/corpus" "$work/artifacts"
      [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/corpus/"
      echo "--- $name for ${seconds}s"
      if "$target" -max_total_time="$seconds" -print_final_stats=1 \
           -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
        grep -E "stat::number_of_executed_units" "$work/log" || true
      else
        tail -n 60 "$work/log"
        # Keep the inputs that failed, in the build tree, to reproduce with
        # build-fuzz/bin/NAME FILE.
        mkdir -p "build-fuzz/findings/$name"
        cp "$work/artifacts/"* "build-fuzz/findings/$name/" 2>/dev/null &&
          echo "failing input kept in build-fuzz/findings/$name/"
        failures+=("fuzz $name")
      fi
      rm -rf "$work"
    done
  else
    failures+=("fuzz build")
  fi
else
  echo "=== fuzz: no clang++, skipped"
fi

# Further checks other parts of the project drop in: each gets the normal
# build directory.
for step in tests/steps/*.sh; do
  [ -x "$step" ] || continue
  echo "=== step $step"
  "$step" build || failures+=("step $step")
done

echo
echo "=== summary (${SECONDS}s)"
for line in "${summaries[@]}"; do echo "$line"; done
if [ ${#failures[@]} -ne 0 ]; then
  echo "FAILED: ${failures[*]}"
  exit 1
fi
echo "all builds and tests passed"
