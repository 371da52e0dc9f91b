#!/bin/bash
# The Windows build end to end under Wine, checked on the Linux side:
#   end_to_end.sh LINUX_BUILD WINDOWS_BUILD
# A store of software keys made by the Linux corvane-softkey (one key added
# by corvane-softkey.exe through Wine's Z: drive) holds a key of each device
# key type. Every key type and hash pair an enrolment can succeed with is
# enrolled on each key twice under Wine: through CorvaneKeyInfUser.dll from
# keyinf-client.exe (the DLL loading the software key's TzCorvaneCspV2.dll)
# and through corvane-key.exe; the pairs that cannot succeed must fail with
# the library's code. Each request and envelope is checked with the openssl
# command line (request self-signature and algorithms, the device
# certificate's chain, the device signature over the request) and with the
# Linux corvane-key verify-enrolment; a bank CA (openssl, as in the demo)
# issues each a certificate of a subject of its own, written back under
# Wine, checked there (TzCheckCert, corvane-key.exe check-cert) and decoded
# there (GetCertAttribute through corvane-cert-dump.exe, corvane-key.exe
# cert-info) against what openssl reads of it. The Linux library and the
# DLL under Wine must give the same TzGetSN, GetKeySN, GetKeyType and
# TzCheckCert answers on the store before and after, and the Linux library
# and corvane-key find every certificate written under Wine.
set -euo pipefail
linux=$(realpath "$1")
windows=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
run_wine="$here/../../cmake/win32/wine-run.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
store=$work/store
mkdir "$work/dll" "$work/tool" "$work/certs" "$work/pem" "$work/check"
printf 'root_key = EndToEndRoot-001\ndiversification_tag = E2E1\n' >"$work/keyinf.conf"
export TZ=UTC
unset CORVANE_SYSFS_ROOT CORVANE_REGISTRY_ROOT

# The path of a file of $work as a Windows program is given it.
winpath() { local p="Z:$1"; printf '%s' "${p//\//\\}"; }
on_linux() {
  CORVANE_KEYINF_CONF="$work/keyinf.conf" CORVANE_SOFTKEY_DIR="$store" \
    CORVANE_MIDDLEWARE="$linux/lib/libTzCorvaneCspV2.so" "$@"
}
# Programs that take turns on a key wait for its lock for up to a minute:
# enough for the others' key pairs on a busy machine.
on_windows() {
  CORVANE_KEYINF_CONF="$(winpath "$work/keyinf.conf")" CORVANE_SOFTKEY_DIR="$(winpath "$store")" \
    CORVANE_MIDDLEWARE="$(winpath "$windows/softkey/bin/TzCorvaneCspV2.dll")" \
    CORVANE_SOFTKEY_LOCK_WAIT_MS=60000 "$run_wine" "$windows/wine" "$@"
}
fail() {
  echo "end_to_end: $*" >&2
  exit 1
}
# same WHAT EXPECTED-FILE ACTUAL-FILE
same() { diff -u "$2" "$3" >&2 || fail "$1 differs from what it must be"; }

# The keys: serial, device key type. E2E-OFF is unplugged.
serials=(E2E-R1K E2E-R2K E2E-SM2)
declare -A device_key=([E2E-R1K]=rsa1024 [E2E-R2K]=rsa2048 [E2E-SM2]=sm2)
# The library's key type and hash arguments, and the names the tool gives them.
key_name=([1]=rsa1024 [2]=rsa2048 [4]=sm2)
hash_name=([1]=md5 [2]=sha1 [3]=sha384 [4]=sha512 [5]=sm3)
# The pairs that succeed: RSA with every hash but SM3, SM2 with SM3 only.
pairs=("1 1" "1 2" "1 3" "1 4" "2 1" "2 2" "2 3" "2 4" "4 5")
# What the request says of each: its signature algorithm and key, as openssl
# prints them.
request_algorithm=([1]=md5WithRSAEncryption [2]=sha1WithRSAEncryption [3]=sha384WithRSAEncryption
                   [4]=sha512WithRSAEncryption [5]=SM2-with-SM3)
request_key=([1]="Public-Key: (1024 bit)" [2]="Public-Key: (2048 bit)" [4]="ASN1 OID: SM2")

started=$SECONDS
echo "--- the store: Linux corvane-softkey, and corvane-softkey.exe under Wine"
on_linux "$linux/bin/corvane-softkey" init --serial E2E-R1K --device-key rsa1024 >/dev/null
on_linux "$linux/bin/corvane-softkey" init --serial E2E-SM2 --device-key sm2 >/dev/null
on_linux "$linux/bin/corvane-softkey" init --serial E2E-OFF --device-key sm2 >/dev/null
on_linux "$linux/bin/corvane-softkey" unplug --serial E2E-OFF >/dev/null
on_windows "$windows/softkey/bin/corvane-softkey.exe" init --serial E2E-R2K --device-key rsa2048 \
  >/dev/null
on_linux "$linux/bin/corvane-softkey" ca >"$work/manufacturer-ca.pem"
on_windows "$windows/softkey/bin/corvane-softkey.exe" ca >"$work/manufacturer-ca.windows.pem"
same "the manufacturer CA corvane-softkey.exe prints" "$work/manufacturer-ca.pem" \
  "$work/manufacturer-ca.windows.pem"

# answers NAME SERIAL SUBJECT...: both libraries' answers on the store, which
# must be the same; NAME.txt holds them.
answers() {
  local name=$1
  shift
  on_linux "$linux/bin/keyinf-client" answers "$@" >"$work/$name.txt"
  on_windows "$windows/bin/keyinf-client.exe" answers "$@" >"$work/$name.windows.txt"
  diff -u "$work/$name.txt" "$work/$name.windows.txt" >&2 ||
    fail "the Linux library and the DLL under Wine answer differently on the store ($name)"
}
# The serials TzGetSN lists, in its order; the unplugged key is not among them.
listed=$(on_linux "$linux/bin/corvane-key" list | paste -sd '|')
[ "$(printf '%s\n' "$listed" | tr '|' '\n' | sort | paste -sd '|')" = "E2E-R1K|E2E-R2K|E2E-SM2" ] ||
  fail "the Linux corvane-key lists $listed"
answers provisioned E2E-R1K CN=E2E-R1K E2E-OFF CN=E2E-OFF
{
  echo "TzGetSN 0x00000000 $listed"
  i=0
  for s in ${listed//|/ }; do
    i=$((i + 1))
    echo "key $i GetKeySN $s GetKeyType ${s:0:6}"
  done
  echo "key $((i + 1)) GetKeySN (null) GetKeyType (null)"
  echo "TzCheckCert E2E-R1K CN=E2E-R1K 0"
  echo "TzCheckCert E2E-OFF CN=E2E-OFF 0"
} >"$work/provisioned.expected"
same "the answers on the new store" "$work/provisioned.expected" "$work/provisioned.txt"

echo "--- enrolment under Wine: keyinf-client.exe through the DLL, and corvane-key.exe"
# Pairs no enrolment succeeds with, and the library's code: RSA with SM3 (the
# key is handed SM2 with SM3 and its signature never matches the request),
# SM2 with SHA-1, key type 3, hash 0.
declare -A refused=([E2E-R1K]="1 5 0xE0600006" [E2E-R2K]="3 2 0xE0603004"
                    [E2E-SM2]="4 2 0xE0600007 2 0 0xE0603004")
# enrol_dll SERIAL: the key's enrolments through the DLL, in one process.
enrol_dll() {
  local s=$1 k h args=() expected=() more
  for p in "${pairs[@]}"; do
    read -r k h <<<"$p"
    args+=("$s" "$k" "$h")
    expected+=("enrol $s $k $h 0x00000000")
  done
  read -ra more <<<"${refused[$s]}"
  while [ ${#more[@]} -gt 0 ]; do
    args+=("$s" "${more[0]}" "${more[1]}")
    expected+=("enrol $s ${more[0]} ${more[1]} ${more[2]}")
    more=("${more[@]:3}")
  done
  printf '%s\n' "${expected[@]}" >"$work/enrol-$s.expected"
  on_windows "$windows/bin/keyinf-client.exe" enrol "$(winpath "$work/dll")" "${args[@]}" \
    >"$work/enrol-$s.txt"
  same "TzGenP10WithDevSign's results under Wine" "$work/enrol-$s.expected" "$work/enrol-$s.txt"
}
# enrol_tool SERIAL: the key's enrolments through corvane-key.exe.
enrol_tool() {
  local s=$1 k h
  for p in "${pairs[@]}"; do
    read -r k h <<<"$p"
    on_windows "$windows/bin/corvane-key.exe" enrol --serial "$s" --key "${key_name[$k]}" \
      --hash "${hash_name[$h]}" --request "$(winpath "$work/tool/$s-$k-$h.req")" \
      --envelope "$(winpath "$work/tool/$s-$k-$h.p7")" >/dev/null ||
      fail "corvane-key.exe enrol of $s with ${key_name[$k]} and ${hash_name[$h]} failed"
  done
}
# All at once: the two programs on one key take turns through its lock.
lanes=()
for s in "${serials[@]}"; do
  enrol_dll "$s" &
  lanes+=($!)
  enrol_tool "$s" &
  lanes+=($!)
done
for lane in "${lanes[@]}"; do wait "$lane" || fail "an enrolment under Wine failed"; done
[ "$(find "$work/dll" -type f | wc -l)" = $((2 * ${#serials[@]} * ${#pairs[@]})) ] ||
  fail "a refused enrolment left a request or envelope"
echo "    $((2 * ${#serials[@]} * ${#pairs[@]})) enrolments at $((SECONDS - started))s"

echo "--- on Linux: openssl and corvane-key verify-enrolment check each, a bank CA issues each a certificate"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/bank.key" -out "$work/bank.pem" \
  -days 3650 -subj "/C=CN/O=Demo Bank/CN=Demo Bank CA" 2>/dev/null
sm2_id=distid:1234567812345678  # OpenSSL's SM2 user ID is empty unless told

# The name openssl prints, in the order of the certificate's RDNs as the
# library writes it.
names=esc_2253,esc_ctrl,esc_msb,utf8,dump_nostr,dump_unknown,dump_der,sep_comma_plus,sname
# check_enrolment ROUTE SERIAL KEY HASH NUMBER: one enrolment's files
# ROUTE/SERIAL-KEY-HASH.req and .p7 (Base64 from the DLL, PEM from the
# tool), checked; the certificate issued for it goes to certs/ (DER) and
# pem/, its subject into check/.
check_enrolment() {
  local route=$1 s=$2 k=$3 h=$4 number=$5
  local base=$work/$route/$s-$k-$h what="$route enrolment of $s with ${key_name[$k]}/${hash_name[$h]}"
  local t=$work/check/$route-$s-$k-$h id=()
  [ "$k" = 4 ] && id=(-vfyopt "$sm2_id")
  if [ "$route" = dll ]; then
    base64 -d "$base.req" >"$t.req.der" && base64 -d "$base.p7" >"$t.p7.der" ||
      fail "$what: the DLL's texts are no Base64"
  else
    openssl req -in "$base.req" -outform DER -out "$t.req.der"
    openssl pkcs7 -in "$base.p7" -outform DER -out "$t.p7.der"
  fi
  # The request: its own signature, subject, algorithm and key.
  # (openssl req -verify exits 0 either way: its words tell.)
  openssl req -inform DER -in "$t.req.der" -noout -verify "${id[@]}" 2>&1 |
    grep -qx "Certificate request self-signature verify OK" ||
    fail "$what: openssl does not verify the request's self-signature"
  [ "$(openssl req -inform DER -in "$t.req.der" -noout -subject -nameopt "$names")" = "subject=CN=$s" ] ||
    fail "$what: the request subject is not CN=$s"
  openssl req -inform DER -in "$t.req.der" -noout -text >"$t.req.txt"
  grep -q "Signature Algorithm: ${request_algorithm[$h]}\$" "$t.req.txt" ||
    fail "$what: the request is not signed with ${request_algorithm[$h]}"
  grep -qF "${request_key[$k]}" "$t.req.txt" || fail "$what: the request key is not ${key_name[$k]}"
  # The envelope: the device certificate it carries, issued by the
  # manufacturer CA to this key, and the device signature over the request
  # DER (the last thing in the envelope: no attributes after it).
  openssl pkcs7 -inform DER -in "$t.p7.der" -print_certs -out "$t.device.pem"
  openssl verify -CAfile "$work/manufacturer-ca.pem" "$t.device.pem" >/dev/null ||
    fail "$what: the device certificate does not chain to the manufacturer CA"
  case $(openssl x509 -in "$t.device.pem" -noout -subject -nameopt "$names") in
    "subject=CN=$s,"* | *",CN=$s") ;;
    *) fail "$what: the device certificate is not the key's" ;;
  esac
  openssl x509 -in "$t.device.pem" -noout -pubkey >"$t.device.pub"
  openssl req -inform DER -in "$t.req.der" -noout -pubkey >"$t.req.pub"
  ! cmp -s "$t.device.pub" "$t.req.pub" || fail "$what: the request key is the device key"
  local line offset header length digest=(-sha1) sigopt=()
  line=$(openssl asn1parse -inform DER -in "$t.p7.der" | grep "prim: OCTET STRING" | tail -n 1)
  offset=$(sed -E 's/^ *([0-9]+):.*/\1/' <<<"$line")
  header=$(sed -E 's/.* hl= *([0-9]+) .*/\1/' <<<"$line")
  length=$(sed -E 's/.* l= *([0-9]+) .*/\1/' <<<"$line")
  [ $((offset + header + length)) = "$(stat -c %s "$t.p7.der")" ] ||
    fail "$what: the envelope does not end with the signature"
  tail -c +$((offset + header + 1)) "$t.p7.der" | head -c "$length" >"$t.signature"
  [ "${device_key[$s]}" = sm2 ] && digest=(-sm3) sigopt=(-sigopt "$sm2_id")
  openssl dgst "${digest[@]}" -verify "$t.device.pub" "${sigopt[@]}" -signature "$t.signature" \
    "$t.req.der" >/dev/null || fail "$what: openssl does not verify the device signature"
  on_linux "$linux/bin/corvane-key" verify-enrolment --request "$base.req" --envelope "$base.p7" \
    --ca "$work/manufacturer-ca.pem" --serial "$s" >"$t.verify.txt" ||
    { cat "$t.verify.txt" >&2; fail "$what: corvane-key verify-enrolment refuses it"; }
  # The bank's certificate, its subject telling it apart from the key's others.
  local subject="CN=$s,OU=$route-${key_name[$k]}-${hash_name[$h]}"
  openssl x509 -req -inform DER -in "$t.req.der" "${id[@]}" -CA "$work/bank.pem" \
    -CAkey "$work/bank.key" -set_serial "0x$number" -days 30 -sha256 \
    -subj "/CN=$s/OU=$route-${key_name[$k]}-${hash_name[$h]}" \
    -outform DER -out "$work/certs/$route-$s-$k-$h.der" 2>/dev/null || fail "$what: openssl issues no certificate"
  openssl x509 -inform DER -in "$work/certs/$route-$s-$k-$h.der" -out "$work/pem/$route-$s-$k-$h.pem"
  printf '%s\n' "$subject" >"$t.subject"
  # What GetCertAttribute must give for it, from what openssl reads of it
  # (the dates in UTC).
  local shown
  shown=$(openssl x509 -inform DER -in "$work/certs/$route-$s-$k-$h.der" -noout -serial -subject \
    -issuer -enddate -startdate -nameopt "$names")
  printf '%s\t%s\t%s\t%s\t%s\n' "$(sed -n 's/^serial=//p' <<<"$shown")" \
    "$(sed -n 's/^subject=//p' <<<"$shown")" "$(sed -n 's/^issuer=//p' <<<"$shown")" \
    "$(date -u -d "$(sed -n 's/^notAfter=//p' <<<"$shown")" '+%Y%m%d %H%M%S')" \
    "$(date -u -d "$(sed -n 's/^notBefore=//p' <<<"$shown")" '+%Y%m%d %H%M%S')" >"$t.line"
}

lanes=()
r=0
for route in dll tool; do
  r=$((r + 1))
  i=0
  for s in "${serials[@]}"; do
    i=$((i + 1))
    (
      for p in "${pairs[@]}"; do
        read -r k h <<<"$p"
        check_enrolment "$route" "$s" "$k" "$h" "$r$i$k$h"
      done
    ) &
    lanes+=($!)
  done
done
for lane in "${lanes[@]}"; do wait "$lane" || fail "an enrolment does not verify on Linux"; done
echo "    verified and issued at $((SECONDS - started))s"

# subject_of ROUTE SERIAL KEY HASH
subject_of() { cat "$work/check/$1-$2-$3-$4.subject"; }
# Every certificate: serial, subject, and the (serial, subject) pairs to check.
checks=()
for route in dll tool; do
  for s in "${serials[@]}"; do
    for p in "${pairs[@]}"; do
      read -r k h <<<"$p"
      checks+=("$s" "$(subject_of "$route" "$s" "$k" "$h")")
    done
  done
done
# Pairs no key holds: the request's own subject, a prefix of a certificate's
# subject, another key's certificate, an unplugged key, no such key.
first=$(subject_of dll E2E-R1K 1 1)
negative=(E2E-R1K CN=E2E-R1K E2E-R1K "${first:0:${#first}-2}"
          E2E-R1K "$(subject_of dll E2E-R2K 1 1)" E2E-OFF CN=E2E-OFF NO-SUCH-KEY CN=NO-SUCH-KEY)
# checked FOUND: the TzCheckCert lines the pairs must give, FOUND (0 or 1)
# for the certificates, 0 for the rest.
checked() {
  local i
  for ((i = 0; i < ${#checks[@]}; i += 2)); do echo "TzCheckCert ${checks[i]} ${checks[i + 1]} $1"; done
  for ((i = 0; i < ${#negative[@]}; i += 2)); do echo "TzCheckCert ${negative[i]} ${negative[i + 1]} 0"; done
}
answers enrolled "${checks[@]}" "${negative[@]}"
checked 0 >"$work/enrolled.expected"
grep '^TzCheckCert' "$work/enrolled.txt" >"$work/enrolled.checked" || true
same "TzCheckCert before the certificates are written" "$work/enrolled.expected" "$work/enrolled.checked"

echo "--- under Wine: the certificates written back, checked and decoded"
# write_dll: the certificates of the DLL's enrolments, through the DLL.
write_dll() {
  local s k h args=() expected=()
  for s in "${serials[@]}"; do
    for p in "${pairs[@]}"; do
      read -r k h <<<"$p"
      args+=("$s" "$(winpath "$work/certs/dll-$s-$k-$h.der")")
      expected+=("write $s dll-$s-$k-$h.der 0x00000000")
    done
  done
  printf '%s\n' "${expected[@]}" >"$work/write.expected"
  on_windows "$windows/bin/keyinf-client.exe" write-cert "${args[@]}" >"$work/write.txt"
  same "TzWriteCert's results under Wine" "$work/write.expected" "$work/write.txt"
}
# write_tool SERIAL: the certificates of the key's enrolments through
# corvane-key.exe, written and checked by it; the one of the key type of
# its device key with SHA-1 or SM3 decoded by it too (the DLL decodes all).
write_tool() {
  local s=$1 k h what subject
  for p in "${pairs[@]}"; do
    read -r k h <<<"$p"
    what="corvane-key.exe on the tool enrolment of $s with ${key_name[$k]}/${hash_name[$h]}"
    subject=$(subject_of tool "$s" "$k" "$h")
    on_windows "$windows/bin/corvane-key.exe" write-cert --serial "$s" \
      "$(winpath "$work/pem/tool-$s-$k-$h.pem")" >/dev/null || fail "$what: write-cert failed"
    on_windows "$windows/bin/corvane-key.exe" check-cert --serial "$s" --subject "$subject" \
      >/dev/null || fail "$what: check-cert does not find $subject"
    [ "${key_name[$k]}" = "${device_key[$s]}" ] && [[ $h = [25] ]] || continue
    on_windows "$windows/bin/corvane-key.exe" cert-info \
      "$(winpath "$work/pem/tool-$s-$k-$h.pem")" --json >"$work/check/tool-$s-$k-$h.info.json"
    python3 - "$work/check/tool-$s-$k-$h.info.json" "$work/check/tool-$s-$k-$h.line" <<'EOF' ||
import json, sys
info = json.load(open(sys.argv[1]))
shown = "\t".join(info[f] for f in ("serial", "subject", "issuer", "not_after", "not_before"))
sys.exit(0 if shown + "\n" == open(sys.argv[2]).read() and info["days_left"] in (29, 30) else 1)
EOF
      fail "$what: cert-info does not say what openssl reads"
  done
}
lanes=()
write_dll &
lanes+=($!)
for s in "${serials[@]}"; do
  write_tool "$s" &
  lanes+=($!)
done
for lane in "${lanes[@]}"; do wait "$lane" || fail "a certificate written under Wine failed"; done

# GetCertAttribute of the DLL under Wine, and of the Linux library: each
# line what openssl reads, days left 29 or 30 and the same on both.
on_windows "$windows/bin/corvane-cert-dump.exe" "$(winpath "$work/certs")" >"$work/dump.windows.txt"
on_linux "$linux/bin/corvane-cert-dump" "$work/certs" >"$work/dump.txt"
same "GetCertAttribute of the DLL under Wine" "$work/dump.txt" "$work/dump.windows.txt"
for route in dll tool; do
  for s in "${serials[@]}"; do
    for p in "${pairs[@]}"; do
      read -r k h <<<"$p"
      printf '%s\t00000000\t' "$route-$s-$k-$h.der"
      cat "$work/check/$route-$s-$k-$h.line"
    done
  done
done | sort >"$work/dump.expected"
cut -f 1-7 "$work/dump.txt" >"$work/dump.shown"
same "GetCertAttribute's texts" "$work/dump.expected" "$work/dump.shown"
cut -f 8 "$work/dump.txt" | grep -qvxE '29|30' && fail "GetCertAttribute's days left are not 29 or 30"
echo "    written back and decoded at $((SECONDS - started))s"

echo "--- the Linux library and corvane-key find what was written under Wine"
answers written "${checks[@]}" "${negative[@]}"
checked 1 >"$work/written.expected"
grep '^TzCheckCert' "$work/written.txt" >"$work/written.checked" || true
same "TzCheckCert of the certificates written under Wine" "$work/written.expected" \
  "$work/written.checked"
diff <(grep -v '^TzCheckCert' "$work/provisioned.txt") <(grep -v '^TzCheckCert' "$work/written.txt") \
  >&2 || fail "the keys' serials and types changed with the enrolments"
for s in "${serials[@]}"; do
  for p in "${pairs[@]}"; do
    read -r k h <<<"$p"
    on_linux "$linux/bin/corvane-key" check-cert --serial "$s" --subject "$(subject_of dll "$s" "$k" "$h")" \
      >/dev/null || fail "the Linux corvane-key does not find $(subject_of dll "$s" "$k" "$h") on $s"
  done
done
echo "end_to_end: $((2 * ${#serials[@]} * ${#pairs[@]})) enrolments under Wine verified on Linux, the store answered alike, in $((SECONDS - started))s"
