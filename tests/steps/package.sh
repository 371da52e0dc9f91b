#!/bin/bash
# The install as a packager makes it. The project (library, tools, software
# key) is configured for the /usr prefix and installed into a DESTDIR: every
# file must sit in the FHS directories (no etc below usr), every link must
# stay inside the tree, no file holding the root key may be readable by
# others, and the software key must sit in the library's private directory,
# never where a real middleware is installed. Then the same tree, configured
# with the sysconfdir outside the prefix as /etc is outside /usr, and once
# more for a prefix given only at install time: in each, the installed tools
# enrol a software key with no setting but the store, so the installed library
# must find its settings, registry and middleware on its own.
# $1 is a configured build; only its source directory and flags are taken.
set -eu

build=$(cd "${1:?usage: package.sh BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree=$work/build
log=$work/log

step() { printf '  package: %s\n' "$*"; }
fail() { printf '  package: FAILED: %s\n' "$*" >&2; exit 1; }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
flags=""
sanitize=$(cache_value CORVANE_SANITIZE "$build")
[ -n "$sanitize" ] && flags="$flags -fsanitize=$sanitize"
m32=$(cache_value CORVANE_M32 "$build")
[ "$m32" = "ON" ] && flags="$flags -m32"
src=$(cache_value CMAKE_HOME_DIRECTORY "$build")

# configure OPTIONS...: (re)configures and builds the tree. Only the parts
# installed are built, without optimisation: this checks the layout, not the
# code; a new prefix rebuilds only what the directories go into.
configure() {
    CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$flags" cmake -S "$src" -B "$tree" -G Ninja \
        -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
        -DCORVANE_M32="$m32" -DCORVANE_INSTALL_SOFTKEY=ON "$@" >>"$log" 2>&1 &&
    cmake --build "$tree" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "configure and build $*"; }
}

# tools_work PREFIX: the installed tools enrol a software key with no setting
# but the store.
tools_work() {
    p=$1
    store=$(mktemp -d "$work/store.XXXXXX")
    run() { env -u CORVANE_KEYINF_CONF -u CORVANE_MIDDLEWARE -u CORVANE_REGISTRY_ROOT \
              -u CORVANE_SYSFS_ROOT CORVANE_SOFTKEY_DIR="$store" "$@"; }
    run "$p/bin/corvane-softkey" init --serial PACKAGE-1 --device-key sm2 >/dev/null ||
        fail "corvane-softkey init"
    run "$p/bin/corvane-softkey" ca >"$store/ca.pem" || fail "corvane-softkey ca"
    [ "$(run "$p/bin/corvane-key" list)" = "PACKAGE-1" ] || fail "corvane-key list"
    run "$p/bin/corvane-key" detect | grep -q ': registered$' || fail "corvane-key detect"
    run "$p/bin/corvane-key" enrol --serial PACKAGE-1 --key sm2 --hash sm3 \
        --request "$store/r.pem" --envelope "$store/e.pem" >/dev/null || fail "corvane-key enrol"
    run "$p/bin/corvane-key" verify-enrolment --request "$store/r.pem" \
        --envelope "$store/e.pem" --ca "$store/ca.pem" --serial PACKAGE-1 >/dev/null ||
        fail "corvane-key verify-enrolment"
}

# settings_private FILE: no one but the owner and its group may read the root
# key, and only the owner write it.
settings_private() {
    mode=$(stat -c %a "$1")
    [ $((0$mode & 027)) -eq 0 ] || fail "${1#"$work"/} holds the root key and has mode $mode"
}

step "configure for /usr, install into a DESTDIR"
configure -DCMAKE_INSTALL_PREFIX=/usr
libdir=$(cache_value CMAKE_INSTALL_LIBDIR "$tree")
dest=$work/dest
DESTDIR=$dest cmake --install "$tree" >>"$log" 2>&1 || { cat "$log" >&2; fail "cmake --install"; }

step "every path in the FHS directories"
(cd "$dest" && find . -mindepth 1) | sed 's|^\./||' | sort >"$work/paths"
[ -s "$work/paths" ] || fail "nothing installed"
while read -r p; do
    case "$p" in
        etc | etc/*) ;;
        usr | usr/bin | usr/bin/* | usr/sbin | usr/sbin/* | usr/include | usr/include/*) ;;
        usr/lib | usr/lib/* | usr/libexec | usr/libexec/*) ;;
        usr/share | usr/share/*) ;;
        *) fail "installed outside the FHS directories: $p" ;;
    esac
    case "/$p/" in
        /usr/etc/* | /usr/*/etc/*) fail "settings directory below usr: $p" ;;
    esac
    if [ -L "$dest/$p" ]; then
        target=$(readlink -f "$dest/$p") || fail "broken link $p"
        case "$target" in
            "$dest"/*) [ -e "$target" ] || fail "dangling link $p" ;;
            *) fail "link $p leads out of the installed tree" ;;
        esac
    fi
done <"$work/paths"
for f in usr/include/corvane/keyinf.h "usr/$libdir/libCorvaneKeyInfUser.so" \
         "usr/$libdir/pkgconfig/corvane-keyinf.pc" etc/corvane/keyinf.conf \
         etc/corvane/registry usr/bin/corvane-key usr/bin/corvane-softkey \
         "usr/$libdir/corvane/libTzCorvaneCspV2.so" usr/share/man/man1/corvane-key.1 \
         usr/share/man/man1/corvane-softkey.1 usr/share/man/man5/keyinf.conf.5 \
         usr/share/bash-completion/completions/corvane-key \
         usr/share/bash-completion/completions/corvane-softkey; do
    [ -e "$dest/$f" ] || fail "not installed: $f"
done

step "the root key readable by owner and group only"
# Every installed file that sets a root key, or holds the shipped one in any
# form (in a page, with roff's escaped hyphens), must be private.
root_key=$(sed -n 's/^[[:blank:]]*root_key[[:blank:]]*=[[:blank:]]*//p' "$dest/etc/corvane/keyinf.conf")
[ -n "$root_key" ] || fail "no root key in etc/corvane/keyinf.conf"
{ grep -rlIE '^[[:blank:]]*root_key[[:blank:]]*=' "$dest" | xargs -r grep -LF 'ExampleRootKey16'
  grep -rlF -e "$root_key" -e "${root_key//-/\\-}" "$dest"; } | sort -u >"$work/keyfiles" || true
grep -qx "$dest/etc/corvane/keyinf.conf" "$work/keyfiles" || fail "no root key in etc/corvane/keyinf.conf"
while read -r f; do settings_private "$f"; done <"$work/keyfiles"

step "the software key in the library's private directory only"
modules=$(cd "$dest" && find . -name 'libTzCorvaneCspV2.so*' | sed 's|^\./||')
[ "$modules" = "usr/$libdir/corvane/libTzCorvaneCspV2.so" ] ||
    fail "software key installed as: $modules"

# The sysconfdir outside the prefix, as /etc for /usr, and a deep libdir:
# nothing of etc/corvane lies where the library or the tools would find it
# from their own directories, so only the configured directory can serve.
step "sysconfdir outside the prefix: the installed tools work"
configure -DCMAKE_INSTALL_PREFIX="$work/prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" \
    -DCMAKE_INSTALL_SYSCONFDIR="$work/sysconf"
cmake --install "$tree" >>"$log" 2>&1 || { cat "$log" >&2; fail "cmake --install"; }
[ -f "$work/sysconf/corvane/keyinf.conf" ] || fail "settings not in the sysconfdir"
settings_private "$work/sysconf/corvane/keyinf.conf"
[ ! -e "$work/prefix/etc" ] && [ ! -e "$work/prefix/$libdir/../etc" ] ||
    fail "settings laid into the prefix too"
tools_work "$work/prefix"

# The prefix given at install time only: the library finds etc/corvane one
# level above its directory (libdir lib), the tools one level above bin.
step "prefix given at install time: the installed tools work"
configure -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_SYSCONFDIR=etc
cmake --install "$tree" --prefix "$work/moved" >>"$log" 2>&1 ||
    { cat "$log" >&2; fail "cmake --install --prefix"; }
[ -f "$work/moved/lib/corvane/libTzCorvaneCspV2.so" ] || fail "software key not in lib/corvane"
settings_private "$work/moved/etc/corvane/keyinf.conf"
tools_work "$work/moved"
step "passed"
