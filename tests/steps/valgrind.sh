#!/bin/bash
# The end-to-end tests under valgrind memcheck: enrolment and the key
# exports on the software key, the scripted middlewares, bad input at the
# exports and the recorded sessions replayed. Any invalid read or write,
# use of uninitialised memory, or definite or indirect leak fails. The cases
# of one binary run in one process: each process sets up its own key store,
# and under valgrind that setup costs more than the cases themselves. A few
# representative cases per binary keep the run to a few minutes. $1: the
# normal build directory.
set -uo pipefail
set -f  # the filters are gtest patterns, not file names
build=$(cd "${1:?usage: valgrind.sh BUILD_DIR}" && pwd)
command -v valgrind >/dev/null || { echo "  valgrind: not installed" >&2; exit 1; }

cases=(
  "enrol_flow_test All/EnrolCombination.ThroughTheExport/Sm2Device_Key4_Hash5"
  "enrol_flow_test All/EnrolCombination.ThroughTheExport/Rsa2048Device_Key1_Hash2"
  "enrol_flow_test EnrolFlow.EachKeyOperationFailingInTurn"
  "enrol_flow_test EnrolFlow.OutputBuffers"
  "keyaccess_softkey_test CertsOnSoftKey.WriteCertChoosesTheMatchingKeyPair"
  "keyaccess_softkey_test CertsOnSoftKey.CheckCertFindsPresentCertificates"
  "keyaccess_softkey_test SerialsOnSoftKey.NoneOneAndTwoKeys"
  "keyaccess_scan_test *"
  "keyaccess_liar_test *"
  "api_cert_attribute_test CertAttribute.KnownAnswers"
  "api_cert_attribute_test CertAttribute.MalformedTextFailsAndWritesNothing"
  "reliability_bad_input_test BadInput.TzGenP10WithDevSign"
  "reliability_bad_input_test BadInput.TzWriteCert"
  "reliability_replay_fuzz_middleware *"
  "reliability_recorded_sessions_test *"
)

log=$(mktemp -d "${TMPDIR:-/tmp}/corvane-valgrind.XXXXXX")
trap 'rm -rf "$log"' EXIT

# run_case N BINARY FILTER: 0 when valgrind and the test are content.
run_case() {
  local n=$1 binary=$2 filter=$3
  if [ ! -x "$build/bin/$binary" ]; then
    echo "  valgrind: $binary not built" >"$log/$n.result"
    return 1
  fi
  if valgrind -q --error-exitcode=99 --leak-check=full \
       --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
       "$build/bin/$binary" --gtest_filter="$filter" >"$log/$n.log" 2>&1; then
    echo "  valgrind: $binary $filter clean" >"$log/$n.result"
  else
    { tail -n 80 "$log/$n.log"; echo "  valgrind: $binary $filter FAILED"; } >"$log/$n.result"
    return 1
  fi
}

jobs=$(nproc)
status=0
pids=()
# One gtest filter per binary, in the order of the list.
binaries=()
declare -A filters
for entry in "${cases[@]}"; do
  read -r binary filter <<<"$entry"
  if [ -z "${filters[$binary]+set}" ]; then
    binaries+=("$binary")
    filters[$binary]=$filter
  else
    filters[$binary]+=":$filter"
  fi
done
for i in "${!binaries[@]}"; do
  # No more than one process per processor at a time.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_case "$i" "${binaries[$i]}" "${filters[${binaries[$i]}]}" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for i in "${!binaries[@]}"; do cat "$log/$i.result"; done
exit $status
