#!/bin/bash
# One store, two keys: the Linux build's software key and the Windows
# build's under Wine (through its Z: drive) read it byte for byte alike,
# whichever of them wrote it.
#   cross_store.sh LINUX_BUILD WINDOWS_BUILD
# Keys are made with the Linux corvane-softkey and the Windows key, key
# pairs and certificates by both; after each side's writes,
# softkey-store-probe of both builds must print the same: every key file,
# container, key pair and certificate, the slots, and the signatures of a
# request (RSA's byte for byte; SM2's, which differ every time, verified).
set -euo pipefail
linux=$(realpath "$1")
windows=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
run_wine="$here/../../cmake/win32/wine-run.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
printf 'root_key = CrossStoreRoot-1\ndiversification_tag = XST1\n' >"$work/keyinf.conf"

tool() { CORVANE_KEYINF_CONF="$work/keyinf.conf" "$linux/bin/corvane-softkey" --store "$work/$1" "${@:2}"; }
probe_linux() { CORVANE_KEYINF_CONF="$work/keyinf.conf" "$linux/bin/softkey-store-probe" "$1" "$work/$2" "${@:3}"; }
probe_windows() {
  CORVANE_KEYINF_CONF="Z:$work/keyinf.conf" \
    "$run_wine" "$windows/wine" "$windows/bin/softkey-store-probe.exe" "$1" "Z:$work/$2" "${@:3}"
}
# same STORE SERIAL...: both keys print the same of the store.
same() {
  probe_linux dump "$@" >"$work/linux.txt"
  probe_windows dump "$@" >"$work/windows.txt"
  if ! diff -u "$work/linux.txt" "$work/windows.txt"; then
    echo "cross_store: the Linux and the Windows key read $1 differently" >&2
    exit 1
  fi
  echo "--- $1: $(grep -c '^key ' "$work/linux.txt") keys, $(grep -c 'container ' "$work/linux.txt") containers alike"
}

# Made on Linux: the store, its CA and keys by the tool, containers by the key.
tool store init --serial LNX-RSA1024 --device-key rsa1024 --device-number 0x01020304 >/dev/null
tool store init --serial LNX-RSA2048 --device-key rsa2048 --device-number 0x0a0b0c0d >/dev/null
tool store init --serial LNX-SM2 --device-key sm2 --device-number 7 >/dev/null
tool store init --serial LNX-UNPLUGGED --device-key sm2 --device-number 8 >/dev/null
tool store unplug --serial LNX-UNPLUGGED >/dev/null
probe_linux enrol store LNX-RSA1024 rsa rsa1024
probe_linux enrol store LNX-RSA2048 rsa rsa2048
probe_linux enrol store LNX-SM2 sm2 sm2
linux_keys=(LNX-RSA1024 LNX-RSA2048 LNX-SM2 LNX-UNPLUGGED)
same store "${linux_keys[@]}"

# Written under Wine into the Linux store: keys, key pairs, certificates.
probe_windows provision store WIN-SM2 sm2 0x51
probe_windows provision store WIN-RSA2048 rsa2048 0x52
probe_windows enrol store WIN-SM2 sm2 sm2
probe_windows enrol store WIN-RSA2048 rsa rsa1024
probe_windows enrol store LNX-RSA1024 second rsa2048
probe_windows enrol store LNX-SM2 second sm2
same store "${linux_keys[@]}" WIN-SM2 WIN-RSA2048
# The Linux tool finds what Windows wrote.
tool store list | grep -q WIN-RSA2048
tool store containers --serial LNX-RSA1024 | grep -q second

# A store the Windows key makes. Wine gives the directory it makes for this
# user alone the Unix mode of the user's group too, which the Linux key
# refuses; an administrator sets it as the access list means it.
probe_windows provision wstore WIN-RSA1024 rsa1024 0x61
probe_windows enrol wstore WIN-RSA1024 rsa rsa1024
chmod 700 "$work/wstore"
probe_linux enrol wstore WIN-RSA1024 linux sm2
same wstore WIN-RSA1024
echo "cross_store: the Linux and the Windows key read both stores alike"
