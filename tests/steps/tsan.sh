#!/bin/bash
# ThreadSanitizer build (build-tsan) of the tests that run the library from
# several threads at once; each test case runs as its own process, as under
# CTest. Any race report fails. The normal build directory ($1) is not
# needed here.
set -uo pipefail
cd "$(dirname "$0")/../.."
dir=build-tsan
tests=(reliability_threads_test runtime_test keyaccess_softkey_test keyaccess_cert_attribute_test
       enrol_envelope_test frame_binding_test)
mkdir -p "$dir"
if ! cmake -S . -B "$dir" -G Ninja -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
cmake --build "$dir" --target "${tests[@]}" -- -k 0 >"$dir/build.log" 2>&1 ||
  { tail -n 40 "$dir/build.log"; exit 1; }
# The first report ends the run with a failure.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/reliability/tsan.supp"
status=0
for t in "${tests[@]}"; do
  failed=0
  count=0
  # Suite.Case names from the list: suites unindented, cases indented.
  for name in $("$dir/bin/$t" --gtest_list_tests |
                awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}'); do
    count=$((count + 1))
    if ! "$dir/bin/$t" --gtest_filter="$name" >"$dir/$t.log" 2>&1; then
      tail -n 80 "$dir/$t.log"
      echo "  tsan: $t $name FAILED"
      failed=1
    fi
  done
  [ $failed = 0 ] && echo "  tsan: $t clean ($count cases)"
  [ $failed = 0 ] || status=1
done
exit $status
