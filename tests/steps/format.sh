#!/bin/sh
# One code style: every C and C++ source of the project as .clang-format
# lays it out. Shows what differs and fails when a file strays.
set -eu
cd "$(dirname "$0")/../.."
format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$format" ] || { echo "  format: FAILED: no clang-format" >&2; exit 1; }
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "  format: not a git checkout, skipped"
  exit 0
fi
git ls-files -z -- 'src/*.cpp' 'src/*.h' 'include/*.h' 'softkey/*.cpp' 'softkey/*.h' \
    'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
    'fuzz/*.cpp' 'fuzz/*.h' |
  xargs -0 -r "$format" --dry-run -Werror
echo "  format: every source as .clang-format lays it out"
