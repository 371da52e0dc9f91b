#!/bin/bash
# The main job, on a fresh machine: build, then in a fresh store of software
# keys enrol an RSA-2048 key with SHA-1 and an SM2 key with SM3, have the bank
# check both enrolments against the manufacturer CA, issue certificates from a
# demo bank CA and write them back onto the keys. The keys are found on a HID
# device list the store keeps for them, as the kernel lists plugged keys.
# Every step is shown with its command; the first failure stops the demo with
# a non-zero exit.
#
# ./demo.sh --windows: the same through the Windows build under Wine, from its
# installed layout: CorvaneKeyInfUser.dll, corvane-key.exe and the software
# key's TzCorvaneCspV2.dll and corvane-softkey.exe. There the keys are the
# middleware's slots alone (the system's HID list has no key devices), and
# the provider is registered in the registry of a Wine prefix of the demo's
# own, build-win32/wine-demo/; the bank's CA is still the Linux openssl.
set -euo pipefail
cd "$(dirname "$0")"
source .ci/setup.sh

windows=0
case ${1:-} in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac

corvane_install_packages
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX")
root=$PWD
unset CORVANE_MIDDLEWARE CORVANE_KEYINF_CONF CORVANE_REGISTRY_ROOT CORVANE_SYSFS_ROOT
if [ "$windows" = 0 ]; then
  trap 'rm -rf "$work"' EXIT
  echo "=== build"
  mkdir -p build
  # What the demo runs; ./test.sh builds and tests everything else.
  corvane_build build -DCORVANE_WERROR=ON -- \
    --target CorvaneKeyInfUser TzCorvaneCspV2 corvane-softkey corvane-key >build/demo-build.log 2>&1 ||
    { tail -n 40 build/demo-build.log; exit 1; }
  echo "built (log: build/demo-build.log)"
  PATH="$root/build/bin:$PATH"
  # The build tree is laid out like an installed prefix: the library finds its
  # settings, its registry tree and the software key beside itself.
  export CORVANE_SOFTKEY_DIR="$work/store"
  KEY=corvane-key
  SOFTKEY=corvane-softkey
else
  corvane_install_win32_packages
  [ "$CORVANE_WIN32" = 1 ] ||
    { echo "mingw-w64 and Wine (${CORVANE_PACKAGES_WIN32[*]}) cannot be installed" >&2; exit 1; }
  wine_prefix=$root/build-win32/wine-demo
  trap '"$root"/cmake/win32/wine-session.sh stop "$wine_prefix"; rm -rf "$work"' EXIT
  echo "=== build (Windows)"
  mkdir -p build-win32
  # The same configuration as ./test.sh's; only what the package holds.
  corvane_build build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/win32/i686-w64-mingw32.cmake \
    -DCORVANE_WERROR=ON -- --target CorvaneKeyInfUser TzCorvaneCspV2 corvane-softkey corvane-key \
    >build-win32/demo-build.log 2>&1 || { tail -n 40 build-win32/demo-build.log; exit 1; }
  echo "built (log: build-win32/demo-build.log)"
  package=$work/CorvaneKeyInf
  cmake --install build-win32 --prefix "$package" >build-win32/demo-install.log 2>&1 ||
    { cat build-win32/demo-install.log; exit 1; }
  echo "installed into $package: $(cd "$package" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"
  echo "=== Wine (prefix $wine_prefix)"
  cmake/win32/wine-session.sh start "$wine_prefix"
  export WINEPREFIX=$wine_prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  # Windows paths: the Unix root is Wine's drive Z:.
  windows_path() { printf 'Z:%s' "${1//\//\\}"; }
  export CORVANE_SOFTKEY_DIR
  CORVANE_SOFTKEY_DIR=$(windows_path "$work/store")
  # The software key is not installed beside the DLL, where the maker's
  # middleware goes: the library is told where it is.
  export CORVANE_MIDDLEWARE
  CORVANE_MIDDLEWARE=$(windows_path "$package/softkey/TzCorvaneCspV2.dll")
  KEY=corvane-key.exe
  SOFTKEY=corvane-softkey.exe
  corvane-key.exe() { wine "$package/bin/corvane-key.exe" "$@"; }
  corvane-softkey.exe() { wine "$package/softkey/corvane-softkey.exe" "$@"; }
fi
cd "$work"

RSA_KEY=DEMO-RSA-0001
SM2_KEY=DEMO-SM2-0001
SM2_ID=distid:1234567812345678  # OpenSSL's SM2 user ID is empty unless told

steps=0
# step TITLE COMMAND...: runs and shows one step; stops the demo on failure.
step() {
  local title=$1
  shift
  local shown="$*"
  case $1 in
    has | refuses) shown="${*:3}"
      [ "$3" = pipe_into ] && shown="$4 | ${*:5}" ;;
    save_to) shown="${*:3} >$2" ;;
  esac
  printf '\n--- %s\n$ %s\n' "$title" "$shown"
  if "$@"; then
    steps=$((steps + 1))
    printf '[passed] %s\n' "$title"
  else
    printf '[FAILED] %s (exit %d)\n' "$title" "$?"
    exit 1
  fi
}
# save_to FILE COMMAND...: the command's output into FILE.
save_to() {
  local file=$1
  shift
  "$@" >"$file"
}
# refuses PATTERN COMMAND...: the command must answer no (exit 1) and say PATTERN.
refuses() {
  local pattern=$1 out rc=0
  shift
  out=$("$@") || rc=$?
  printf '%s\n' "$out"
  [ "$rc" = 1 ] && grep -q -- "$pattern" <<<"$out"
}
# pipe_into "PRODUCER" COMMAND...: PRODUCER's output is COMMAND's standard input.
pipe_into() {
  local producer=$1
  shift
  $producer | "$@"
}
# has PATTERN COMMAND...: runs, shows the output, and requires PATTERN in it.
has() {
  local pattern=$1 out
  shift
  out=$("$@") || return
  printf '%s\n' "$out"
  grep -q -- "$pattern" <<<"$out" || { echo "(expected: $pattern)"; return 1; }
}

echo
echo "=== a fresh store of software keys: $CORVANE_SOFTKEY_DIR"
step "provision $RSA_KEY with an RSA-2048 device key" \
  "$SOFTKEY" init --serial "$RSA_KEY" --device-key rsa2048
step "provision $SM2_KEY with an SM2 device key" \
  "$SOFTKEY" init --serial "$SM2_KEY" --device-key sm2
step "the manufacturer CA of the store, for the bank" \
  save_to manufacturer-ca.pem "$SOFTKEY" ca

if [ "$windows" = 0 ]; then
  # Software keys are not on the USB bus: the store keeps a HID device list of
  # its plugged keys, as the kernel shows plugged keys, for the library to read.
  step "a HID device list of the plugged keys, for the library" \
    "$SOFTKEY" hid --sysfs "$work/sys"
  export CORVANE_SYSFS_ROOT="$work/sys"
  plugged="USB key devices: "
else
  # On Windows the maker's installer registers the provider; the software
  # key's tool does it (or TzCorvaneCspV2.reg). The system's HID list has no
  # software keys: the middleware's slots show them.
  step "register the provider, as the maker's installer does" "$SOFTKEY" register
  plugged="middleware slots: "
fi

echo
echo "=== the bank's client finds the keys"
step "info: what the library uses, and whether each is usable" has "store: .*: usable" "$KEY" info
step "detect: key devices and middleware slots" has "${plugged}2" "$KEY" detect
step "list: serial numbers" has "$SM2_KEY" "$KEY" list
step "unplug $SM2_KEY: one key fewer" "$SOFTKEY" unplug --serial "$SM2_KEY"
step "detect sees one key" has "${plugged}1" "$KEY" detect
step "plug $SM2_KEY back in" "$SOFTKEY" plug --serial "$SM2_KEY"

echo
echo "=== enrolment: each key generates a key pair and signs the request with its device key"
step "enrol $RSA_KEY: RSA-2048 key pair, SHA-1" \
  "$KEY" enrol --serial "$RSA_KEY" --key rsa2048 --hash sha1 \
  --request rsa.req.pem --envelope rsa.p7.pem
step "enrol $SM2_KEY: SM2 key pair, SM3" \
  "$KEY" enrol --serial "$SM2_KEY" --key sm2 --hash sm3 \
  --request sm2.req.pem --envelope sm2.p7.pem

echo
echo "=== the bank checks each enrolment against the manufacturer CA"
step "verify-enrolment of $RSA_KEY" \
  "$KEY" verify-enrolment --request rsa.req.pem --envelope rsa.p7.pem \
  --ca manufacturer-ca.pem --serial "$RSA_KEY"
step "verify-enrolment of $SM2_KEY" \
  "$KEY" verify-enrolment --request sm2.req.pem --envelope sm2.p7.pem \
  --ca manufacturer-ca.pem --serial "$SM2_KEY"

step "the bank refuses a mixed-up enrolment (RSA request, SM2 key's envelope)" \
  refuses "FAILED  device signature" "$KEY" verify-enrolment --request rsa.req.pem \
  --envelope sm2.p7.pem --ca manufacturer-ca.pem --serial "$RSA_KEY"

echo
echo "=== a demo bank CA issues the certificates"
step "the demo bank CA's key" \
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -quiet -out bank-ca.key
step "the demo bank CA's certificate" \
  openssl req -x509 -key bank-ca.key -out bank-ca.pem -days 3650 \
  -subj "/C=CN/O=Demo Bank/CN=Demo Bank CA"
step "issue the certificate of $RSA_KEY" \
  openssl x509 -req -in rsa.req.pem -CA bank-ca.pem -CAkey bank-ca.key \
  -set_serial 0x1001 -days 365 -sha256 -out rsa.cert.pem
step "issue the certificate of $SM2_KEY" \
  openssl x509 -req -in sm2.req.pem -vfyopt "$SM2_ID" -CA bank-ca.pem -CAkey bank-ca.key \
  -set_serial 0x1002 -days 365 -sha256 -out sm2.cert.pem

echo
echo "=== the certificates go back onto the keys"
for key in rsa sm2; do
  serial=$RSA_KEY
  [ $key = sm2 ] && serial=$SM2_KEY
  step "write-cert onto $serial" "$KEY" write-cert --serial "$serial" $key.cert.pem
  step "check-cert on $serial" \
    has "^present" "$KEY" check-cert --serial "$serial" --subject "CN=$serial"
  step "cert-info of the certificate of $serial, from standard input" \
    has "CN=$serial" pipe_into "openssl x509 -in $key.cert.pem" "$KEY" cert-info -
done

echo
echo "=== each enrolment took a container on its key"
step "show $RSA_KEY: its containers of the 32 it can hold" has "containers:    1 of 32" \
  "$SOFTKEY" show --serial "$RSA_KEY"

echo
echo "=== demo complete: all $steps steps passed"
