#!/bin/bash
# The Windows package as a user gets it: the ZIP CPack makes of the Windows
# build (build-win32/, beside the build in $1), and cmake --install of each
# component. Checked: exactly the files a user needs, each in its place (the
# software key in softkey/ only, never beside the DLL where the maker's
# middleware goes; no test program, no static library), the same files in
# the ZIP as installed; the DLLs' exports and imports and the programs'
# imports (system DLLs, and CorvaneKeyInfUser.dll for corvane-key.exe); the
# provider registration TzCorvaneCspV2.reg, imported with reg under Wine,
# giving the same registry key as corvane-softkey.exe register and what the
# DLL's CheckKeyCSP looks for. Then, from the unpacked ZIP, a C and a C++
# client built with mingw against the packaged header and import library run
# under Wine, and the packaged tools enrol a software key that the Linux
# corvane-key checks.
# Skipped, saying so, where there is no Windows build.
set -euo pipefail

build=$(cd "${1:?usage: windows_package.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
win=${CORVANE_WIN32_BUILD:-$root/build-win32}

step() { printf '  windows package: %s\n' "$*"; }
fail() { printf '  windows package: FAILED: %s\n' "$*" >&2; exit 1; }

if [ ! -f "$win/CPackConfig.cmake" ] || ! command -v wine >/dev/null; then
    step "SKIPPED: no Windows build in $win (./test.sh makes it where mingw-w64 and Wine are installed)"
    exit 0
fi
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$win/CMakeCache.txt"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$win/CPackConfig.cmake")
objdump=$(cache_value CMAKE_OBJDUMP)
# The compilers the Windows build was configured with.
compiler() { sed -n "s/^set(CMAKE_$1_COMPILER \"\(.*\)\")$/\1/p" "$win"/CMakeFiles/*/CMake"$2"Compiler.cmake; }
cc=$(compiler C C)
cxx=$(compiler CXX CXX)
[ -n "$version" ] && [ -n "$objdump" ] && [ -n "$cc" ] && [ -n "$cxx" ] ||
    fail "cannot read the version and the mingw tools from $win"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-windows-package.XXXXXX")
prefix=$win/wine-package
session=$root/cmake/win32/wine-session.sh
trap '"$session" stop "$prefix"; rm -rf "$work"' EXIT INT TERM
log=$work/log

# What each component holds, and nothing else.
library="bin/CorvaneKeyInfUser.dll bin/corvane-key.exe bin/keyinf.conf"
development="include/corvane/keyinf.h lib/libCorvaneKeyInfUser.dll.a"
softkey="softkey/TzCorvaneCspV2.dll softkey/TzCorvaneCspV2.reg softkey/corvane-softkey.exe softkey/keyinf.conf"
sorted() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort; }
files_in() { (cd "$1" && find . -mindepth 1 -not -type d | sed 's|^\./||' | sort); }
# same_list WHAT EXPECTED ACTUAL: the two sorted lists must be equal.
same_list() {
    [ "$2" = "$3" ] || fail "$1:
$(diff <(echo "$2") <(echo "$3") | sed -n 's/^</  missing: /p; s/^>/  stray:   /p')"
}

step "cmake --install of each component"
for component in library development softkey; do
    cmake --install "$win" --component "$component" --prefix "$work/$component" >>"$log" 2>&1 ||
        { cat "$log" >&2; fail "cmake --install --component $component"; }
    same_list "component $component" "$(sorted "${!component}")" "$(files_in "$work/$component")"
done
cmake --install "$win" --prefix "$work/installed" >>"$log" 2>&1 ||
    { cat "$log" >&2; fail "cmake --install"; }
same_list "cmake --install" "$(sorted "$library $development $softkey")" "$(files_in "$work/installed")"

step "the ZIP"
cpack --config "$win/CPackConfig.cmake" -B "$work/cpack" >>"$log" 2>&1 ||
    { cat "$log" >&2; fail "cpack"; }
name=CorvaneKeyInf-$version-win32
zips=$(cd "$work/cpack" && ls ./*.zip 2>/dev/null | sed 's|^\./||')
[ "$zips" = "$name.zip" ] || fail "cpack made: ${zips:-no ZIP}, not $name.zip"
zip=$work/cpack/$name.zip
python3 - "$zip" "$name" >"$work/zip-files" <<'EOF' || fail "entries of the ZIP outside $name/"
import sys, zipfile
top = sys.argv[2] + "/"
bad = 0
for entry in zipfile.ZipFile(sys.argv[1]).namelist():
    if not entry.startswith(top):
        print("outside the top directory:", entry, file=sys.stderr)
        bad = 1
    elif not entry.endswith("/"):
        print(entry[len(top):])
sys.exit(bad)
EOF
same_list "ZIP $name.zip" "$(sorted "$library $development $softkey")" "$(sort "$work/zip-files")"
python3 -m zipfile -e "$zip" "$work/unzipped" || fail "cannot unpack the ZIP"
pkg=$work/unzipped/$name
while read -r f; do
    cmp -s "$pkg/$f" "$work/installed/$f" || fail "$f in the ZIP differs from the installed one"
done <"$work/zip-files"

step "the DLLs' exports and imports, the programs' imports"
# dll_check FILE [CMAKE OPTIONS...]: tests/win32/dll_file.cmake on it.
dll_check() {
    local dll=$1
    shift
    cmake -DOBJDUMP="$objdump" -DDLL="$pkg/$dll" "-DPATHS=$root;$win" "$@" \
        -P "$root/tests/win32/dll_file.cmake" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "$dll"; }
}
dll_check bin/CorvaneKeyInfUser.dll
softkey_exports=$(sed -n 's/^    \([A-Za-z]*\).*/\1/p' "$root/softkey/platform/win32/TzCorvaneCspV2.def" |
                  sort | paste -sd ';')
dll_check softkey/TzCorvaneCspV2.dll "-DEXPORTS=$softkey_exports"
# imports_of EXE: the DLLs it imports, lower case, sorted.
imports_of() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort; }
system_dlls=" advapi32.dll crypt32.dll gdi32.dll hid.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll \
rpcrt4.dll setupapi.dll shell32.dll user32.dll version.dll ws2_32.dll "
for exe in bin/corvane-key.exe softkey/corvane-softkey.exe; do
    "$objdump" -f "$pkg/$exe" | grep -q 'file format pei-i386' || fail "$exe is no 32-bit Windows program"
    needs_library=0
    for dll in $(imports_of "$pkg/$exe"); do
        if [ "$dll" = corvanekeyinfuser.dll ]; then
            needs_library=1
        else
            case $system_dlls in *" $dll "*) ;; *) fail "$exe imports $dll, neither a system DLL nor in the package" ;; esac
        fi
    done
    case $exe in
        bin/*) [ $needs_library = 1 ] || fail "$exe does not import CorvaneKeyInfUser.dll" ;;
        *) [ $needs_library = 0 ] || fail "$exe imports CorvaneKeyInfUser.dll, which softkey/ lacks" ;;
    esac
done

# Under Wine from here, in a prefix of this check's own (its registry
# changes), from the unpacked ZIP. Windows paths: the Unix root is Z:.
"$session" start "$prefix"
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
wine_run() { "$root/cmake/win32/wine-run.sh" "$prefix" "$@"; }
unset CORVANE_KEYINF_CONF
export CORVANE_SOFTKEY_DIR CORVANE_MIDDLEWARE TZ=UTC
CORVANE_SOFTKEY_DIR=$(windows_path "$work/store")
CORVANE_MIDDLEWARE=$(windows_path "$pkg/softkey/TzCorvaneCspV2.dll")

step "a C and a C++ client built against the packaged header and import library"
mkdir -p "$work/client"
cat >"$work/client/client.c" <<'EOF'
/* client CERT_B64 [SERIAL]: decodes the certificate; with a serial, also
 * the key in slot 1 (its serial through a BSTR) and its provider check. */
#include <corvane/keyinf.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    static char text[65536], serial[4096], subject[4096], issuer[4096];
    char notAfter[16] = {0}, notBefore[16] = {0};
    int32_t daysLeft = 0;
    FILE *f = argc > 1 ? fopen(argv[1], "rb") : NULL;
    if (!f) return 2;
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
    if (TzInitialize() != TZ_OK) return 3;
    uint32_t rc = GetCertAttribute(text, (int32_t)n, serial, subject, issuer, notAfter,
                                   notBefore, &daysLeft);
    if (rc != TZ_OK) {
        printf("GetCertAttribute 0x%08X\n", (unsigned)rc);
        return 1;
    }
    printf("serial=%s\nsubject=%s\nissuer=%s\ndays=%d\n", serial, subject, issuer, (int)daysLeft);
    if (argc > 2) {
        char keys[1024];
        uint32_t length = sizeof keys;
        rc = TzGetSN(keys, &length);
        printf("TzGetSN=0x%08X %s\n", (unsigned)rc, rc == TZ_OK ? keys : "");
        BSTR sn = GetKeySN(1);
        char narrow[64] = {0};
        for (UINT i = 0; sn != NULL && i < SysStringLen(sn) && i + 1 < sizeof narrow; ++i)
            narrow[i] = (char)sn[i];
        SysFreeString(sn);
        printf("GetKeySN=%s\nCheckKeyCSP=0x%08X\n", narrow, (unsigned)CheckKeyCSP(1));
    }
    if (TzUninitialize() != TZ_OK || TzUninitialize() != TZ_FAILED) return 4;
    return 0;
}
EOF
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/k.pem" -out "$work/c.pem" \
    -subj "/C=CN/O=Windows Client/CN=Outside Program" -days 20 -set_serial 0x0456CD >/dev/null 2>&1
openssl x509 -in "$work/c.pem" -outform DER | openssl base64 -A >"$work/c.b64"
expect="serial=0456CD
subject=C=CN,O=Windows Client,CN=Outside Program
issuer=C=CN,O=Windows Client,CN=Outside Program
days=20"
# The compiler's runtime linked in; not -static, which takes static libraries
# only and would pass the import library by.
flags=(-Wall -Wextra -Werror -I"$pkg/include" -L"$pkg/lib" -static-libgcc)
"$cc" -std=c99 "${flags[@]}" -o "$work/client/client-c.exe" "$work/client/client.c" -lCorvaneKeyInfUser -loleaut32 \
    >>"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "C client does not build"; }
"$cxx" -std=c++17 -x c++ "${flags[@]}" -static-libstdc++ -o "$work/client/client-cxx.exe" "$work/client/client.c" \
    -x none -lCorvaneKeyInfUser -loleaut32 >>"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "C++ client does not build"; }
cp "$work/c.b64" "$work/client/"
# The clients lie in a directory of their own; the DLL is found on PATH.
export WINEPATH
WINEPATH=$(windows_path "$pkg/bin")
for client in client-c client-cxx; do
    got=$(cd "$work/client" && wine_run "$client.exe" c.b64 2>&1) || fail "$client under Wine: $got"
    [ "$got" = "$expect" ] || fail "$client printed:
$got"
done

step "the packaged tools provision a key; the provider registration"
wine_run "$pkg/softkey/corvane-softkey.exe" init --serial WINPKG-1 --device-key sm2 >>"$log" 2>&1 ||
    { tail -n 5 "$log" >&2; fail "corvane-softkey.exe init"; }
provider='HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\Tallowen eBank CSP for Corvane'
# client_check CODE: the C client sees key WINPKG-1 in slot 1, and
# CheckKeyCSP(1) gives CODE (0 registered, else not).
client_check() {
    got=$(cd "$work/client" && wine_run client-c.exe c.b64 WINPKG-1 2>&1) || fail "client-c with a key: $got"
    grep -qx 'TzGetSN=0x00000000 WINPKG-1' <<<"$got" && grep -qx 'GetKeySN=WINPKG-1' <<<"$got" ||
        fail "client-c does not see key WINPKG-1:
$got"
    csp=$(sed -n 's/^CheckKeyCSP=//p' <<<"$got")
    if [ "$1" = 0 ]; then
        [ "$csp" = 0x00000000 ] || fail "CheckKeyCSP $csp with the provider registered"
    else
        [ -n "$csp" ] && [ "$csp" != 0x00000000 ] || fail "CheckKeyCSP ${csp:-missing} with no provider"
    fi
}
# exported NAME: the provider's key as reg exports it, into $work/NAME.reg.
exported() {
    rm -f "$work/$1.reg"
    wine_run reg export "$provider" "$(windows_path "$work/$1.reg")" /y /reg:32 >>"$log" 2>&1 ||
        fail "reg export after $1"
    iconv -f UTF-16 -t UTF-8 "$work/$1.reg" | tr -d '\r' | sed '/^$/d' >"$work/$1.txt"
}
wine_run "$pkg/softkey/corvane-softkey.exe" unregister >>"$log" 2>&1 || fail "corvane-softkey.exe unregister"
client_check unregistered
(cd "$pkg/softkey" && wine_run reg import TzCorvaneCspV2.reg /reg:32) >>"$log" 2>&1 ||
    fail "reg import TzCorvaneCspV2.reg"
exported reg-import
client_check 0
wine_run "$pkg/softkey/corvane-softkey.exe" unregister >>"$log" 2>&1 || fail "corvane-softkey.exe unregister"
client_check unregistered
wine_run "$pkg/softkey/corvane-softkey.exe" register >>"$log" 2>&1 || fail "corvane-softkey.exe register"
exported tool
client_check 0
cat >"$work/expected.txt" <<'EOF'
Windows Registry Editor Version 5.00
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\Tallowen eBank CSP for Corvane]
"Image Path"="TzCorvaneCspV2.dll"
"SigInFile"=dword:00000000
"Type"=dword:00000001
EOF
for source in reg-import tool; do
    cmp -s "$work/expected.txt" "$work/$source.txt" || fail "the provider's key after $source:
$(diff "$work/expected.txt" "$work/$source.txt")"
done

step "the packaged corvane-key.exe enrols; the Linux corvane-key checks the enrolment"
wine_run "$pkg/softkey/corvane-softkey.exe" ca >"$work/ca.pem" 2>>"$log" || fail "corvane-softkey.exe ca"
(cd "$work" && wine_run "$pkg/bin/corvane-key.exe" enrol --serial WINPKG-1 --key sm2 --hash sm3 \
    --request r.pem --envelope e.pem) >>"$log" 2>&1 || { tail -n 5 "$log" >&2; fail "corvane-key.exe enrol"; }
(cd "$work" && wine_run "$pkg/bin/corvane-key.exe" verify-enrolment --request r.pem --envelope e.pem \
    --ca ca.pem --serial WINPKG-1) >>"$log" 2>&1 ||
    { tail -n 10 "$log" >&2; fail "corvane-key.exe verify-enrolment"; }
if [ -x "$build/bin/corvane-key" ]; then
    "$build/bin/corvane-key" verify-enrolment --request "$work/r.pem" --envelope "$work/e.pem" \
        --ca "$work/ca.pem" --serial WINPKG-1 >>"$log" 2>&1 ||
        { tail -n 10 "$log" >&2; fail "Linux corvane-key verify-enrolment of the Windows enrolment"; }
fi
step "passed"
