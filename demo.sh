#!/bin/bash
# The main job, on a fresh machine: build, then in a fresh store of software
# keys enrol an RSA-2048 key with SHA-1 and an SM2 key with SM3, have the bank
# check both enrolments against the manufacturer CA, issue certificates from a
# demo bank CA and write them back onto the keys. The keys are found on a HID
# device list the store keeps for them, as the kernel lists plugged keys.
# Every step is shown with its
# command; the first failure stops the demo with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")"
source .ci/setup.sh

corvane_install_packages
echo "=== build"
mkdir -p build
# What the demo runs; ./test.sh builds and tests everything else.
corvane_build build -DCORVANE_WERROR=ON -- \
  --target CorvaneKeyInfUser TzCorvaneCspV2 corvane-softkey corvane-key >build/demo-build.log 2>&1 ||
  { tail -n 40 build/demo-build.log; exit 1; }
echo "built (log: build/demo-build.log)"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$PWD
PATH="$root/build/bin:$PATH"
# The build tree is laid out like an installed prefix: the library finds its
# settings, its registry tree and the software key beside itself.
unset CORVANE_MIDDLEWARE CORVANE_KEYINF_CONF CORVANE_REGISTRY_ROOT
export CORVANE_SOFTKEY_DIR="$work/store"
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
  corvane-softkey init --serial "$RSA_KEY" --device-key rsa2048
step "provision $SM2_KEY with an SM2 device key" \
  corvane-softkey init --serial "$SM2_KEY" --device-key sm2
step "the manufacturer CA of the store, for the bank" \
  save_to manufacturer-ca.pem corvane-softkey ca

# Software keys are not on the USB bus: the store keeps a HID device list of
# its plugged keys, as the kernel shows plugged keys, for the library to read.
step "a HID device list of the plugged keys, for the library" \
  corvane-softkey hid --sysfs "$work/sys"
export CORVANE_SYSFS_ROOT="$work/sys"

echo
echo "=== the bank's client finds the keys"
step "info: what the library uses, and whether each is usable" has "store: .*: usable" corvane-key info
step "detect: key devices and middleware slots" has "USB key devices: 2" corvane-key detect
step "list: serial numbers" has "$SM2_KEY" corvane-key list
step "unplug $SM2_KEY: one key device fewer" corvane-softkey unplug --serial "$SM2_KEY"
step "detect sees one key" has "USB key devices: 1" corvane-key detect
step "plug $SM2_KEY back in" corvane-softkey plug --serial "$SM2_KEY"

echo
echo "=== enrolment: each key generates a key pair and signs the request with its device key"
step "enrol $RSA_KEY: RSA-2048 key pair, SHA-1" \
  corvane-key enrol --serial "$RSA_KEY" --key rsa2048 --hash sha1 \
  --request rsa.req.pem --envelope rsa.p7.pem
step "enrol $SM2_KEY: SM2 key pair, SM3" \
  corvane-key enrol --serial "$SM2_KEY" --key sm2 --hash sm3 \
  --request sm2.req.pem --envelope sm2.p7.pem

echo
echo "=== the bank checks each enrolment against the manufacturer CA"
step "verify-enrolment of $RSA_KEY" \
  corvane-key verify-enrolment --request rsa.req.pem --envelope rsa.p7.pem \
  --ca manufacturer-ca.pem --serial "$RSA_KEY"
step "verify-enrolment of $SM2_KEY" \
  corvane-key verify-enrolment --request sm2.req.pem --envelope sm2.p7.pem \
  --ca manufacturer-ca.pem --serial "$SM2_KEY"

step "the bank refuses a mixed-up enrolment (RSA request, SM2 key's envelope)" \
  refuses "FAILED  device signature" corvane-key verify-enrolment --request rsa.req.pem \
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
  step "write-cert onto $serial" corvane-key write-cert --serial "$serial" $key.cert.pem
  step "check-cert on $serial" \
    has "^present" corvane-key check-cert --serial "$serial" --subject "CN=$serial"
  step "cert-info of the certificate of $serial, from standard input" \
    has "CN=$serial" pipe_into "openssl x509 -in $key.cert.pem" corvane-key cert-info -
done

echo
echo "=== each enrolment took a container on its key"
step "show $RSA_KEY: its containers of the 32 it can hold" has "containers:    1 of 32" \
  corvane-softkey show --serial "$RSA_KEY"

echo
echo "=== demo complete: all $steps steps passed"
