#!/bin/sh
# Peak resident size of 100,000 GetCertAttribute calls without TzInitialize
# must be that of 10,000 calls, within a small margin: nothing that a call
# allocates (runtime start and stop, decoders, texts) may stay behind.
set -eu

build=$(cd "${1:?usage: memory.sh BUILD_DIR}" && pwd)
loop=$build/bin/attr_loop
[ -x "$loop" ] || { echo "  memory: $loop not built" >&2; exit 1; }

if [ ! -x /usr/bin/time ]; then
    echo "  memory: installing the time package"
    wait_lock="-o DPkg::Lock::Timeout=${CORVANE_APT_LOCK_TIMEOUT:-600}"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get $wait_lock install -y -q time >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null &&
          DEBIAN_FRONTEND=noninteractive apt-get $wait_lock install -y -q time >/dev/null; } ||
        { echo "  memory: cannot install /usr/bin/time" >&2; exit 1; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# peak COUNT: the maximum resident size in KiB of one run.
peak() {
    /usr/bin/time -v "$loop" "$1" >"$work/out" 2>"$work/time" ||
        { cat "$work/out" "$work/time" >&2; echo "  memory: $1 calls failed" >&2; exit 1; }
    sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time"
}

small=$(peak 10000)
large=$(peak 100000)
# 512 KiB over 90,000 more calls: about 6 bytes a call.
margin=512
echo "  memory: peak resident size $small KiB after 10,000 calls, $large KiB after 100,000"
if [ "$large" -gt $((small + margin)) ]; then
    echo "  memory: FAILED: grew by $((large - small)) KiB (margin $margin KiB)" >&2
    exit 1
fi
