#!/bin/bash
# The package installs and the fuzzing time of .ci/setup.sh, against a
# stand-in apt-get on PATH that logs its calls: apt waits for a lock another
# package manager holds (and gives up after its time), the machine is told
# what an install adds, upgrades and removes before it happens, and
# CORVANE_FUZZ_SECONDS=0 means no fuzzing. The argument (a build) is unused.
set -uo pipefail
cd "$(dirname "$0")/../.."
source .ci/setup.sh

fake=$(mktemp -d "${TMPDIR:-/tmp}/corvane-ci-setup.XXXXXX")
trap 'rm -rf "$fake"' EXIT INT TERM
mkdir "$fake/bin"
cat >"$fake/bin/apt-get" <<'EOF'
#!/bin/bash
# Stand-in: `update` fails on the lists' lock while $FAKE/locked counts down;
# -s prints $FAKE/plan (no plan: an unknown package); install says so.
echo "apt-get $*" >>"$FAKE/calls"
case " $* " in
  *" update "*)
    n=$(cat "$FAKE/locked")
    if [ "$n" -gt 0 ]; then
      echo $((n - 1)) >"$FAKE/locked"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
      exit 100
    fi
    echo "Reading package lists..." ;;
  *" -s "*)
    [ -f "$FAKE/plan" ] || { echo "E: Unable to locate package $*" >&2; exit 100; }
    cat "$FAKE/plan" ;;
  *" install "*) echo "INSTALLING" ;;
esac
EOF
chmod +x "$fake/bin/apt-get"
export FAKE=$fake
PATH="$fake/bin:$PATH"

failed=0
check() {  # check WHAT COMMAND...: the command must succeed
  local what=$1
  shift
  if "$@"; then return 0; fi
  echo "  ci_setup: FAILED: $what" >&2
  failed=1
}

# install LOCKED PLAN_FILE_OR_EMPTY TIMEOUT: one corvane_apt_install of two
# packages as test.sh does it; its output in $fake/out, status in $fake/rc.
install() {
  echo "$1" >"$fake/locked"
  rm -f "$fake/calls" "$fake/plan"
  [ -n "$2" ] && cp "$2" "$fake/plan"
  corvane_apt_updated=0
  CORVANE_APT_LOCK_TIMEOUT=$3 corvane_apt_poll=1 corvane_apt_install libfoo:i386 linux-libc-dev \
    >"$fake/out" 2>&1
  echo $? >"$fake/rc"
}
before() { # before FIRST SECOND: a line matching FIRST comes before one matching SECOND
  local a b
  a=$(grep -n -m1 -e "$1" "$fake/out" | cut -d: -f1)
  b=$(grep -n -m1 -e "$2" "$fake/out" | cut -d: -f1)
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]
}

cat >"$fake/plan.txt" <<'EOF'
NOTE: This is only a simulation!
Reading package lists...
Inst linux-libc-dev [6.1.76-1] (6.1.85-1 Debian:12.5/stable [amd64])
Inst libfoo:i386 (1.2-3 Debian:12.5/stable [i386])
Remv libold
Conf linux-libc-dev (6.1.85-1 Debian:12.5/stable [amd64])
EOF

echo "  ci_setup: the lists' lock held twice, then free"
install 2 "$fake/plan.txt" 30
check "install succeeds: $(cat "$fake/out")" [ "$(cat "$fake/rc")" = 0 ]
check "update tried until the lock is free" [ "$(grep -c ' update' "$fake/calls")" = 3 ]
check "says it waits" grep -q "waiting for another package manager" "$fake/out"
check "every update and install waits for the dpkg lock" \
  bash -c '! grep -E " (update|install -y)" "$FAKE/calls" | grep -v -- "-o DPkg::Lock::Timeout=30 "'
check "new packages named before the install" before "will install: libfoo:i386$" INSTALLING
check "upgrade named before the install" before "linux-libc-dev \[6.1.76-1\] -> 6.1.85-1" INSTALLING
check "removal named before the install" before "will remove installed packages: libold" INSTALLING

echo "  ci_setup: the lists' lock held past the wait"
install 100 "$fake/plan.txt" 2
check "install fails" [ "$(cat "$fake/rc")" != 0 ]
check "no install tried" bash -c '! grep -q "install -y" "$FAKE/calls"'
check "update tried for the time given, then given up" [ "$(grep -c ' update' "$fake/calls")" = 3 ]

echo "  ci_setup: a package apt does not know"
install 0 "" 30
check "install fails" [ "$(cat "$fake/rc")" != 0 ]
check "no install tried" bash -c '! grep -q "install -y" "$FAKE/calls"'
check "apt's answer shown" grep -q "Unable to locate package" "$fake/out"

echo "  ci_setup: CORVANE_FUZZ_SECONDS"
# value | printed | status (0 run, 1 no fuzzing, 2 refused)
while IFS='|' read -r value want status; do
  got=$(CORVANE_FUZZ_SECONDS=$value corvane_fuzz_seconds 2>/dev/null)
  rc=$?
  check "CORVANE_FUZZ_SECONDS='$value' gives '$got' ($rc), not '$want' ($status)" \
    [ "$got|$rc" = "$want|$status" ]
done <<'EOF'
|20|0
0|0|1
000|0|1
45|45|0
08|8|0
-1||2
1.5||2
 3||2
ten||2
EOF

[ "$failed" = 0 ] || exit 1
echo "  ci_setup: passed"
