#!/bin/bash
# ThreadSanitizer build (build-tsan) of the tests that run the library from
# several threads at once; each test case runs as its own process, as under
# CTest. Any race report fails. The normal build directory ($1) is not
# needed here.
set -uo pipefail
cd "$(dirname "$0")/../.."
dir=build-tsan
tests=(reliability_threads_test softkey_test runtime_test runtime_curve_test keyaccess_softkey_test
       api_cert_attribute_test enrol_envelope_test keyaccess_binding_test)
mkdir -p "$dir"
# Line numbers in the reports are enough: -O1 -g1 builds in half the time.
if ! cmake -S . -B "$dir" -G Ninja -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
     -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
cmake --build "$dir" --target "${tests[@]}" -- -k 0 >"$dir/build.log" 2>&1 ||
  { tail -n 40 "$dir/build.log"; exit 1; }
# The first report ends the run with a failure.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/reliability/tsan.supp"
log=$(mktemp -d "${TMPDIR:-/tmp}/corvane-tsan.XXXXXX")
trap 'rm -rf "$log"' EXIT

# run_case BINARY NAME OUT: OUT.failed marks a race report or a failure.
run_case() {
  if ! "$dir/bin/$1" --gtest_filter="$2" >"$3.log" 2>&1; then
    { tail -n 80 "$3.log"; echo "  tsan: $1 $2 FAILED"; } >"$3.failed"
  fi
}

# One case per processor at a time.
jobs=$(nproc)
n=0
for t in "${tests[@]}"; do
  # Suite.Case names from the list: suites unindented, cases indented.
  for name in $("$dir/bin/$t" --gtest_list_tests |
                awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}'); do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    n=$((n + 1))
    run_case "$t" "$name" "$log/$t.$n" &
    echo "$t" >>"$log/cases"
  done
done
wait

status=0
for t in "${tests[@]}"; do
  count=$(grep -cx "$t" "$log/cases" || true)
  if compgen -G "$log/$t.*.failed" >/dev/null; then
    cat "$log/$t".*.failed
    status=1
  elif [ "$count" = 0 ]; then
    echo "  tsan: $t lists no cases"
    status=1
  else
    echo "  tsan: $t clean ($count cases)"
  fi
done
exit $status
