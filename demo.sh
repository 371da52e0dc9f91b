#!/bin/bash
# Builds the project and shows the library binding a middleware: the software
# key when it is built (a key provisioned in a temporary store), else the
# test middleware.
set -euo pipefail
cd "$(dirname "$0")"
source .ci/setup.sh

corvane_install_packages
echo "=== build"
corvane_build build -DCORVANE_WERROR=ON >build/demo-build.log 2>&1 ||
  { tail -n 40 build/demo-build.log; exit 1; }

store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
export CORVANE_SOFTKEY_DIR="$store"

if [ -f build/lib/libTzCorvaneCspV2.so ]; then
  echo "=== middleware: the software key (store $store)"
  unset CORVANE_MIDDLEWARE  # found beside the library
  if [ -x build/bin/corvane-softkey ]; then
    build/bin/corvane-softkey init || echo "(could not provision a key)"
    build/bin/corvane-softkey list || true
  fi
else
  echo "=== middleware: the test middleware (software key not built yet)"
  export CORVANE_MIDDLEWARE="$PWD/build/lib/libcorvane_testmw.so"
fi

if [ -x build/bin/corvane-key ]; then
  echo "=== corvane-key list"
  build/bin/corvane-key list || echo "corvane-key list: failed (code $?)"
  echo "=== corvane-key detect"
  build/bin/corvane-key detect || echo "corvane-key detect: failed (code $?)"
fi
