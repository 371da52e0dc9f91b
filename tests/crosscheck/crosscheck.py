#!/usr/bin/env python3
"""GetCertAttribute of the Windows DLL under Wine against the Linux library,
over the same certificates, in several time zones.

    crosscheck.py LINUX_BUILD WINDOWS_BUILD DIR...

Both builds' corvane-cert-dump run with the same TZ (Wine takes the zone of
a Windows program from it). A line that differs must be explained, else the
check fails. The one known cause: Windows converts every time with the bias
in force now (FileTimeToLocalFileTime), Linux with the offset of that time
(localtime_r), so in a zone with summer time the times of the other season
are an hour apart, and days left may be one apart.
"""
import datetime
import os
import subprocess
import sys
from zoneinfo import ZoneInfo

ZONES = ["UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York"]
TIME = "%Y%m%d %H%M%S"


def dump(command, zone):
    env = dict(os.environ, TZ=zone)
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        fields = line.split("\t")
        rows[fields[0]] = fields[1:]
    return rows


def shifted(utc_text, offset):
    t = datetime.datetime.strptime(utc_text, TIME) + offset
    return t.strftime(TIME) if t.year <= 9999 else None


def explain(zone, name, linux, windows, utc):
    """The cause of one difference, or None."""
    if linux[0] != windows[0] or linux[0] != "00000000" or len(linux) != 7 or len(windows) != 7:
        return None
    if linux[:4] != windows[:4] or utc is None:
        return None
    tz = ZoneInfo(zone)
    now = datetime.datetime.now(datetime.timezone.utc).astimezone(tz).utcoffset()
    for i in (4, 5):
        at = datetime.datetime.strptime(utc[i], TIME).replace(tzinfo=datetime.timezone.utc)
        try:
            then = at.astimezone(tz).utcoffset()
        except OverflowError:
            then = None
        # A local time past the year 9999 is shown as the UTC digits.
        if windows[i] != (shifted(utc[i], now) or utc[i]):
            return None
        if linux[i] != ((then is not None and shifted(utc[i], then)) or utc[i]):
            return None
    if abs(int(linux[6]) - int(windows[6])) > 1:
        return None
    return "bias in force now (Windows) against the offset of that time (Linux)"


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    linux_build, windows_build, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
    linux = [os.path.join(linux_build, "bin", "corvane-cert-dump")] + dirs
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "win32", "wine-run.sh")
    windows = [run, os.path.join(os.path.abspath(windows_build), "wine"),
               os.path.join(windows_build, "bin", "corvane-cert-dump.exe")] + ["Z:" + os.path.abspath(d) for d in dirs]
    failed = False
    utc = None
    for zone in ZONES:
        lin, win = dump(linux, zone), dump(windows, zone)
        if zone == "UTC":
            utc = lin
        causes = {}
        unexplained = []
        for name in sorted(set(lin) | set(win)):
            if lin.get(name) == win.get(name):
                continue
            cause = None
            if name in lin and name in win:
                cause = explain(zone, name, lin[name], win[name], utc.get(name))
            if cause:
                causes[cause] = causes.get(cause, 0) + 1
            else:
                unexplained.append((name, lin.get(name), win.get(name)))
        same = sum(1 for n in lin if lin.get(n) == win.get(n))
        print(f"{zone}: {len(lin)} certificates, {same} the same"
              + "".join(f", {n} differ: {c}" for c, n in causes.items()))
        for name, a, b in unexplained:
            failed = True
            print(f"  UNEXPLAINED {name}\n    linux:   {a}\n    windows: {b}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
