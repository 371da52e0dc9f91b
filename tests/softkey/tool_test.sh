#!/bin/bash
# corvane-softkey in a fresh store: init, show --json, the device certificate
# verified against the store's CA; usage errors exit with 2, failures with 3.
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store=$work/store
fail() { echo "FAIL: $*" >&2; exit 1; }

for kind in rsa2048 sm2; do
  serial="TOOL-$kind"
  "$tool" --store "$store" init --serial "$serial" --device-key $kind --device-number 0x01020304 \
    >/dev/null || fail "init $kind"
  "$tool" --store "$store" show "$serial" --json >"$work/show.json" || fail "show $kind"
  [ "$(jq -r .serial "$work/show.json")" = "$serial" ] || fail "show serial $kind"
  [ "$(jq -r .device_key "$work/show.json")" = "$kind" ] || fail "show device key $kind"
  [ "$(jq -r .device_number "$work/show.json")" = 16909060 ] || fail "show device number $kind"
  [ "$(jq -r .plugged "$work/show.json")" = true ] || fail "show plugged $kind"
  jq -r .device_certificate "$work/show.json" >"$work/device.pem"
  openssl verify -CAfile <("$tool" --store "$store" ca) "$work/device.pem" >/dev/null \
    || fail "device certificate of $kind does not verify against the CA"
done

[ "$(stat -c %a "$store")" = 700 ] || fail "store directory mode"
for f in "$store"/*; do [ "$(stat -c %a "$f")" = 600 ] || fail "mode of $f"; done

# A certificate of another CA must not verify: the check above can fail.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -keyout "$work/o.key" -out "$work/o.pem" \
  -days 1 2>/dev/null
openssl verify -CAfile "$work/o.pem" "$work/device.pem" >/dev/null 2>&1 && fail "foreign CA accepted"

"$tool" unplug TOOL-sm2 --store "$store" >/dev/null || fail unplug
[ "$(jq -r '.keys[] | select(.serial=="TOOL-sm2") | .plugged' <("$tool" --store "$store" list --json))" = false ] \
  || fail "unplug not listed"

expect_usage() {
  "$tool" --store "$store" "$@" >/dev/null 2>"$work/err"
  [ $? -eq 2 ] || fail "expected exit 2 for: $*"
  [ -s "$work/err" ] || fail "no message for: $*"
}
expect_usage init --serial TOOL-rsa2048
expect_usage init --serial ""
expect_usage init --serial "12345678901234567890123456789"
expect_usage init --serial "$(printf 'A\tB')"
expect_usage init --serial "ONE|TWO"
expect_usage init --serial "Q2,O=Org"
expect_usage init --serial X --device-key rsa4096
expect_usage init --serial X --device-number -1
expect_usage frobnicate
expect_usage show
expect_usage show --serial TOOL-sm2 TOOL-rsa2048
expect_usage remove-container --serial TOOL-sm2

# A failure exits 3 and says what failed; --serial and the bare serial name one key.
expect_failure() {
  local pattern=$1 at=$store
  shift
  [ "$1" = --store ] && { at=$2; shift 2; }
  "$tool" --store "$at" "$@" >/dev/null 2>"$work/err"
  [ $? -eq 3 ] || fail "expected exit 3 for: $*"
  grep -q -- "$pattern" "$work/err" || fail "no \"$pattern\" for: $* ($(cat "$work/err"))"
}
expect_failure 'no key "ABSENT"' show --serial ABSENT
expect_failure 'no key "ABSENT"' plug ABSENT
expect_failure 'CVSK_NO_SUCH_CONTAINER' remove-container --serial TOOL-sm2 --name none
expect_failure 'has no manufacturer CA' --store "$work/empty" ca
cmp <("$tool" --store "$store" show --serial TOOL-sm2 --json) <("$tool" --store "$store" show TOOL-sm2 --json) \
  || fail "--serial and the bare serial differ"
[ "$(jq -r '.container_count, .container_capacity' <("$tool" --store "$store" show TOOL-sm2 --json) | xargs)" = "0 32" ] \
  || fail "show lacks the container count and capacity"
"$tool" --store "$store" show TOOL-sm2 | grep -qx 'containers:    0 of 32' || fail "show text lacks the capacity"

# The CA as DER, to a file, read back by OpenSSL.
"$tool" --store "$store" ca --outform DER --out "$work/ca.der" || fail "ca --outform DER"
openssl x509 -inform DER -in "$work/ca.der" -noout || fail "the DER CA does not parse"
cmp <(openssl x509 -inform DER -in "$work/ca.der") <("$tool" --store "$store" ca) || fail "DER and PEM CA differ"

# A damaged key file is listed as damaged, the other keys stay usable.
printf 'garbage' >"$(ls "$store"/*.key | head -1)"
"$tool" --store "$store" list --json >"$work/list.json" || fail "list with a damaged key"
[ "$(jq '[.keys[] | select(.damaged)] | length' "$work/list.json")" = 1 ] || fail "damaged key not shown"
[ -n "$(jq -r '.keys[] | select(.damaged) | .reason' "$work/list.json")" ] || fail "no reason for the damage"
"$tool" --store "$store" list | grep -q DAMAGED || fail "damage not in the listing"
[ "$(jq '[.keys[] | select(.damaged | not)] | length' "$work/list.json")" = 1 ] || fail "sound key lost"
"$tool" --store "$store" remove TOOL-rsa2048 >/dev/null || fail "remove"
"$tool" --store "$store" remove --serial TOOL-sm2 >/dev/null || fail "remove"
[ "$(jq '.keys | length' <("$tool" --store "$store" list --json 2>/dev/null))" = 0 ] || fail "keys left after remove"
"$tool" --store "$store" list 2>"$work/err" >"$work/out" || fail "list of an empty store"
[ ! -s "$work/out" ] && grep -q "no keys in store $store" "$work/err" || fail "an empty store is not said to be empty"
echo OK
