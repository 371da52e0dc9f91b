#!/bin/bash
# Builds and runs every test: the normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, an i386 build, the Windows build under
# Wine with the fuzz targets run beside its tests, then the extra checks in
# tests/steps/. Safe to run again; the second run is quick.
set -uo pipefail
cd "$(dirname "$0")"
source .ci/setup.sh

failures=()
summaries=()
jobs=$(nproc)

fuzz_seconds=$(corvane_fuzz_seconds)
case $? in 0) ;; 1) fuzz_seconds=0 ;; *) exit 2 ;; esac
corvane_install_packages --i386 || { echo "cannot install the required packages" >&2; exit 1; }
corvane_install_win32_packages

# Work that waits for no one runs in the processors' idle time only.
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); else idle=(nice -n 19); fi

# OpenSSL for the Windows build, made in the idle time of the builds and
# tests before it (the Windows build's configure waits for it).
openssl_pid=""
if [ "$CORVANE_WIN32" = 1 ]; then
  mkdir -p build-win32
  "${idle[@]}" bash cmake/win32/openssl-mingw.sh build-win32/openssl "$jobs" \
    >build-win32/openssl-early.log 2>&1 &
  openssl_pid=$!
fi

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

# The checking builds below need line numbers in their reports, not full
# debug information or full optimisation: both would double their build time.
checking=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
          -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build_and_test asan build-asan "${checking[@]}" -DCORVANE_WERROR=ON \
    -DCORVANE_SANITIZE=address,undefined -DCORVANE_BENCH=OFF

if [ "$CORVANE_I386" = 1 ]; then
  build_and_test i386 build-i386 "${checking[@]}" -DCORVANE_WERROR=ON -DCORVANE_M32=ON \
    -DCORVANE_BENCH=OFF
else
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
  echo "!!! i386 libraries (${CORVANE_PACKAGES_I386[*]}) cannot be installed:"
  echo "!!! the i386 build and its tests are SKIPPED on this machine."
  summaries+=("i386: SKIPPED (libraries not installable)")
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
fi

# Fuzzing: each target for a while; any finding fails. Only the fuzz
# targets are built in that tree. The runs take the same time however much
# of the processors they get, so they go beside the tests under Wine, which
# leave more than half of them idle, in that idle time only.
#
# fuzz_one NAME SECONDS OUT: one target from its seed corpus, copied to a
# temporary directory (nothing is written into the tree); OUT.report is what
# to show, OUT.failed marks a finding.
fuzz_one() {
  local name=$1 seconds=$2 out=$3 work
  work=$(mktemp -d)
  mkdir -p "$work/corpus" "$work/artifacts"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/corpus/"
  {
    echo "--- $name for ${seconds}s"
    if "${idle[@]}" "build-fuzz/bin/$name" -max_total_time="$seconds" -print_final_stats=1 \
         -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
      grep -E "stat::number_of_executed_units" "$work/log" || true
    else
      tail -n 60 "$work/log"
      # Keep the inputs that failed, in the build tree, to reproduce with
      # build-fuzz/bin/NAME FILE.
      mkdir -p "build-fuzz/findings/$name"
      cp "$work/artifacts/"* "build-fuzz/findings/$name/" 2>/dev/null &&
        echo "failing input kept in build-fuzz/findings/$name/"
      touch "$out.failed"
    fi
  } >"$out.report"
  rm -rf "$work"
}

# fuzz_all DIR: every target, one per processor at a time.
fuzz_all() {
  local name
  for name in "${fuzz_targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$name" "$fuzz_seconds" "$1/$name" &
  done
  wait
}

clangxx=$(command -v clang++ || command -v clang++-14 || true)
clangc=$(command -v clang || command -v clang-14 || true)
fuzz_targets=()
for src in fuzz/fuzz_*.cpp; do
  [ -f "$src" ] && fuzz_targets+=("$(basename "$src" .cpp)")
done
fuzz_runs=""
if [ ${#fuzz_targets[@]} -eq 0 ]; then
  echo "=== fuzz: no fuzz targets yet"
elif [ "$fuzz_seconds" = 0 ]; then
  echo "=== fuzz: skipped (CORVANE_FUZZ_SECONDS=0)"
  summaries+=("fuzz: SKIPPED (CORVANE_FUZZ_SECONDS=0)")
elif [ -n "$clangxx" ] && [ -n "$clangc" ]; then
  echo "=== fuzz: build (build-fuzz) at ${SECONDS}s"
  if corvane_build build-fuzz "${checking[@]}" -DCORVANE_FUZZ=ON -DCMAKE_CXX_COMPILER="$clangxx" \
       -DCMAKE_C_COMPILER="$clangc" -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF \
       -- --target "${fuzz_targets[@]}"; then
    fuzz_runs=$(mktemp -d)
  else
    failures+=("fuzz build")
  fi
else
  echo "=== fuzz: no clang++, skipped"
fi

# fuzz_start: the fuzz runs, in the background; fuzz_finish waits for them
# and shows their reports.
fuzz_pid=""
fuzz_start() {
  [ -n "$fuzz_runs" ] || return 0
  echo "=== fuzz: ${#fuzz_targets[@]} targets for ${fuzz_seconds}s each, $jobs at a time, from ${SECONDS}s"
  fuzz_all "$fuzz_runs" &
  fuzz_pid=$!
}
fuzz_finish() {
  local name
  [ -n "$fuzz_runs" ] || return 0
  [ -n "$fuzz_pid" ] || fuzz_start
  wait "$fuzz_pid"
  echo "=== fuzz: done at ${SECONDS}s"
  for name in "${fuzz_targets[@]}"; do
    cat "$fuzz_runs/$name.report"
    [ -f "$fuzz_runs/$name.failed" ] && failures+=("fuzz $name")
  done
  rm -rf "$fuzz_runs"
  fuzz_runs=""
}

# The Windows DLL, cross-built with mingw-w64; its tests run under Wine.
if [ "$CORVANE_WIN32" = 1 ]; then
  windows_start=$SECONDS
  # Should it have failed, the configure below builds it again and reports.
  wait "$openssl_pid" || tail -n 20 build-win32/openssl-early.log
  echo "=== windows: build (build-win32) at ${SECONDS}s"
  if ! corvane_build build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/win32/i686-w64-mingw32.cmake \
       -DCORVANE_WERROR=ON -- -- -k 0; then
    failures+=("windows build")
  fi
  fuzz_start
  if [ -f build-win32/CTestTestfile.cmake ]; then
    # Wine's session up before ctest lists the cases of each program under it.
    cmake/win32/wine-session.sh start "$PWD/build-win32/wine"
    run_suite windows build-win32
  fi
  # GetCertAttribute of the DLL under Wine against the Linux library.
  if [ -x build/bin/corvane-cert-dump ] && [ -f build-win32/bin/corvane-cert-dump.exe ]; then
    echo "=== windows: GetCertAttribute against the Linux library at ${SECONDS}s"
    dirs=(/etc/ssl/certs)
    [ -d ../shared/testdata/sm2-certs ] && dirs+=(../shared/testdata/sm2-certs)
    cmake/win32/wine-session.sh start "$PWD/build-win32/wine"
    python3 tests/crosscheck/crosscheck.py build build-win32 "${dirs[@]}" ||
      failures+=("windows cross-check")
  fi
  # One software-key store for the Linux key and the Windows key under Wine.
  if [ -x build/bin/softkey-store-probe ] && [ -f build-win32/bin/softkey-store-probe.exe ]; then
    echo "=== windows: one store for the Linux and the Windows software key at ${SECONDS}s"
    cmake/win32/wine-session.sh start "$PWD/build-win32/wine"
    bash tests/softkey/cross_store.sh build build-win32 || failures+=("windows store cross-check")
  fi
  # Enrolment through the DLL and corvane-key.exe under Wine, checked on Linux.
  if [ -x build/bin/keyinf-client ] && [ -f build-win32/bin/keyinf-client.exe ]; then
    echo "=== windows: end to end under Wine, checked on Linux at ${SECONDS}s"
    cmake/win32/wine-session.sh start "$PWD/build-win32/wine"
    bash tests/endtoend/end_to_end.sh build build-win32 || failures+=("windows end to end")
  fi
  # A run cut short leaves no wineserver of this prefix behind.
  cmake/win32/wine-session.sh stop "$PWD/build-win32/wine"
  echo "=== windows: $((SECONDS - windows_start))s"
else
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
  echo "!!! mingw-w64 and Wine (${CORVANE_PACKAGES_WIN32[*]}) cannot be installed:"
  echo "!!! the Windows build and its tests are SKIPPED on this machine."
  summaries+=("windows: SKIPPED (mingw-w64 or Wine not installable)")
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
fi

fuzz_finish

# Further checks other parts of the project drop in: each gets the normal
# build directory.
for step in tests/steps/*.sh; do
  [ -x "$step" ] || continue
  echo "=== step $step at ${SECONDS}s"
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
