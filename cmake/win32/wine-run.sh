#!/bin/bash
# Runs a program of the Windows build under Wine in the build tree's prefix:
# wine-run.sh PREFIX PROGRAM [ARGS...]. Its output comes with Unix line ends
# (GoogleTest's list of cases is read by CMake), once it has ended: Wine's
# own processes that a program starts may hold its output open long after.
export WINEPREFIX=$1 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
shift
out=$(mktemp)
wine "$@" >"$out"
rc=$?
# Wine's own loader now and then dies of SIGSEGV as a program ends, after
# its work is done (a crash of the program itself is a Windows exception and
# ends it with another code): that run is repeated, once, and said.
if [ "$rc" = 139 ]; then
  echo "wine-run: Wine itself crashed (SIGSEGV) running $*; running it again" >&2
  wine "$@" >"$out"
  rc=$?
fi
tr -d '\r' <"$out"
rm -f "$out"
exit $rc
