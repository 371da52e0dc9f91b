#!/bin/bash
# The Wine session of a test run: wine-session.sh start|stop PREFIX.
# start makes the prefix once and starts one wineserver for it that stays
# while tests run (a program then starts in a tenth of the time); stop ends
# that wineserver and what runs in the prefix, and nothing else.
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
case $action in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wine wineboot --init </dev/null >/dev/null 2>&1
      "$wineserver" -w
    fi
    # Persistent for 60 s after the last program ends, so a run that is cut
    # short leaves nothing behind for long; stop ends it at once. One that
    # listed the test cases before is replaced.
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -p60 </dev/null >/dev/null 2>&1
    # The first program starts Wine's own services for the session.
    wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
