#!/bin/sh
# A program from outside the project, built against an installed copy: the
# build in $1 is installed into a temporary prefix, a small C program is built
# once with find_package(CorvaneKeyInf) and once with pkg-config (as the
# README shows it: with an rpath, or started with LD_LIBRARY_PATH), and each
# decodes a certificate with GetCertAttribute. The package's versions and the
# library's file name must say one version. The installed tools at work, and
# the install's layout: tests/steps/package.sh.
set -eu

build=$(cd "${1:?usage: consumer.sh BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix

step() { printf '  consumer: %s\n' "$*"; }
fail() { printf '  consumer: FAILED: %s\n' "$*" >&2; exit 1; }

# The consumer is built the way the library was: same sanitizers, same word size.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
flags=""
sanitize=$(cache_value CORVANE_SANITIZE)
[ -n "$sanitize" ] && flags="$flags -fsanitize=$sanitize"
[ "$(cache_value CORVANE_M32)" = "ON" ] && flags="$flags -m32"

step "install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install"; }
lib=$(find "$prefix" -name 'libCorvaneKeyInfUser.so.*.*' -type f | head -n 1)
[ -n "$lib" ] || fail "no library installed"
libdir=$(dirname "$lib")
for f in "$prefix/include/corvane/keyinf.h" "$libdir/libCorvaneKeyInfUser.so" \
         "$libdir/pkgconfig/corvane-keyinf.pc" \
         "$libdir/cmake/CorvaneKeyInf/CorvaneKeyInfConfig.cmake" \
         "$prefix/etc/corvane/keyinf.conf" "$prefix/etc/corvane/registry" \
         "$prefix/bin/corvane-key"; do
    [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
readelf -d "$lib" | grep -q 'R.*PATH.*\$ORIGIN' || fail "installed library has no \$ORIGIN RUNPATH"

# The outside program: C, nothing but the public header.
mkdir -p "$work/src"
cat >"$work/src/main.c" <<'EOF'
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
    uint32_t rc = GetCertAttribute(text, (int32_t)n, serial, subject, issuer, notAfter,
                                   notBefore, &daysLeft);
    if (rc != TZ_OK) {
        printf("GetCertAttribute 0x%08X\n", (unsigned)rc);
        return 1;
    }
    printf("serial=%s\nsubject=%s\nissuer=%s\ndays=%d\n", serial, subject, issuer, (int)daysLeft);
    return 0;
}
EOF
cat >"$work/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(CorvaneKeyInf 6 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE CorvaneKeyInf::CorvaneKeyInfUser)
EOF

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/k.pem" -out "$work/c.pem" \
    -subj "/C=CN/O=Consumer/CN=Outside Program" -days 20 -set_serial 0x0123AB >/dev/null 2>&1
openssl x509 -in "$work/c.pem" -outform DER | openssl base64 -A >"$work/c.b64"
expect="serial=0123AB
subject=C=CN,O=Consumer,CN=Outside Program
issuer=C=CN,O=Consumer,CN=Outside Program
days=20"

step "build with find_package(CorvaneKeyInf)"
CFLAGS="$flags" LDFLAGS="$flags" cmake -S "$work/src" -B "$work/b" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "configure with find_package"; }
cmake --build "$work/b" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "build with find_package"; }
got=$("$work/b/consumer" "$work/c.b64") || fail "find_package program: $got"
[ "$got" = "$expect" ] || fail "find_package program printed:
$got"

step "build with pkg-config"
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc $flags -o "$work/consumer-pc" "$work/src/main.c" $(pkg-config --cflags --libs corvane-keyinf) \
    -Wl,-rpath,"$(pkg-config --variable=libdir corvane-keyinf)" || fail "build with pkg-config"
got=$("$work/consumer-pc" "$work/c.b64") || fail "pkg-config program: $got"
[ "$got" = "$expect" ] || fail "pkg-config program printed:
$got"
# shellcheck disable=SC2046
cc $flags -o "$work/consumer-env" "$work/src/main.c" $(pkg-config --cflags --libs corvane-keyinf) ||
    fail "build with pkg-config, no rpath"
got=$(LD_LIBRARY_PATH="$(pkg-config --variable=libdir corvane-keyinf)" \
      "$work/consumer-env" "$work/c.b64") || fail "pkg-config program with LD_LIBRARY_PATH: $got"
[ "$got" = "$expect" ] || fail "pkg-config program with LD_LIBRARY_PATH printed:
$got"

# The software key is installed only when asked for.
if [ "$(cache_value CORVANE_INSTALL_SOFTKEY)" != "ON" ]; then
    step "no software key installed"
    stray=$(find "$prefix" -name 'libTzCorvaneCspV2.so*' -o -name corvane-softkey)
    [ -z "$stray" ] || fail "installed without CORVANE_INSTALL_SOFTKEY: $stray"
fi

step "one version: library file, pkg-config, CMake package"
file_version=${lib##*/libCorvaneKeyInfUser.so.}
pc_version=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion corvane-keyinf)
cmake_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$libdir/cmake/CorvaneKeyInf/CorvaneKeyInfConfigVersion.cmake")
[ "$file_version" = "$pc_version" ] && [ "$file_version" = "$cmake_version" ] ||
    fail "versions differ: file $file_version, pkg-config $pc_version, CMake $cmake_version"
step "passed"
