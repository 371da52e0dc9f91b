#!/bin/bash
# OpenSSL for the 32-bit Windows build, from Debian's own upstream tarball of
# the release this machine's libssl-dev has: openssl-mingw.sh DIR [JOBS]
# builds it into DIR/prefix (include/, lib/libcrypto.a, and bin/openssl.exe,
# the command line the tests run under Wine) once; a second run with the
# same release and options does nothing.
#
# The tarball comes through apt with private state in DIR/apt whose deb-src
# entries are copied from the machine's own apt sources, and its SHA-256 must
# equal the one the signed source index lists.
#
# A finished build is also kept in the user's cache, under its release and
# options (CORVANE_OPENSSL_CACHE, default ~/.cache/corvane-keyinf/openssl-mingw;
# empty: none), so a new build tree takes it from there. The cache is used
# only when it is the user's own and nobody else can write to it.
set -euo pipefail

dir=$(realpath -m "$1")
# One build at a time in DIR: a second run waits for the first, then finds
# its result.
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
jobs=${2:-6}
prefix=$dir/prefix
cross=i686-w64-mingw32-
# Where a Windows installation keeps OpenSSL's files: only administrators can
# write there. Never the build path: Windows would read a Unix path as a
# folder of that name on the current drive, which any user can create.
windir="C:/Program Files (x86)/Common Files/SSL"
options=(mingw "--cross-compile-prefix=$cross" no-shared no-dso no-autoload-config no-atexit
         no-tests -D__MINGW_USE_VC2005_COMPAT)
dirs=("OPENSSLDIR=$windir" "ENGINESDIR=$windir/engines-3" "MODULESDIR=$windir/ossl-modules")

say() { echo "openssl-mingw: $*" >&2; }
fail() { say "$*"; exit 1; }

version=$(dpkg-query -W -f='${Version}' "libssl-dev:$(dpkg --print-architecture)" 2>/dev/null) ||
  fail "libssl-dev is not installed: it names the release to build"
upstream=${version#*:}
upstream=${upstream%-*}
stamp="$version ${options[*]} ${dirs[*]} openssl.exe"
complete() {
  [ -f "$1/lib/libcrypto.a" ] && [ -f "$1/bin/openssl.exe" ] &&
    [ "$(cat "$1/.stamp" 2>/dev/null)" = "$stamp" ]
}
complete "$prefix" && exit 0

cache=""
cache_root=${CORVANE_OPENSSL_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-keyinf/openssl-mingw}
# own_dir PATH: PATH is a directory of this user that no one else can write to.
own_dir() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u "$1")" = "$(id -u)" ] &&
    [ $((8#$(stat -c %a "$1") & 8#022)) = 0 ]
}
if [ -n "$cache_root" ]; then
  (umask 077 && mkdir -p "$cache_root") 2>/dev/null || true
  if own_dir "$cache_root"; then
    cache=$cache_root/$(echo "$stamp" | sha256sum | cut -c1-16)
    if own_dir "$cache" && complete "$cache"; then
      rm -rf "$prefix"
      mkdir -p "$dir"
      cp -a "$cache" "$prefix"
      say "OpenSSL for i686 Windows from the cache ($cache)"
      exit 0
    fi
  else
    say "not using the cache $cache_root: it is not a directory of this user's alone"
  fi
fi

# Private apt state: nothing of the machine's own apt state is changed.
apt=$dir/apt
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$dir/download"
rm -f "$apt/sources.list.d/"*
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  # deb822 stanzas: each one of type deb becomes one of type deb-src.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Enabled:[ \t]*no/ { next }
       /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ {
         sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
    "$f" >"$apt/sources.list.d/$n.sources"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$apt/sources.list.d/$n.list"
done
aptopts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/sources.list.d"
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root
         -o Debug::NoLocking=1)

orig=openssl_$upstream.orig.tar.gz
expected() {
  apt-cache "${aptopts[@]}" showsrc openssl 2>/dev/null | awk -v v="$version" -v f="$orig" '
    /^Package:/ { inpkg = 0; sums = 0 }
    /^Version:/ { inpkg = ($2 == v) }
    /^[^ ]/ && !/^Checksums-Sha256:/ { sums = 0 }
    /^Checksums-Sha256:/ { sums = inpkg; next }
    sums && $3 == f { print $1; exit }'
}
sum=$(expected || true)
if [ -z "$sum" ]; then
  say "updating the private source index"
  apt-get "${aptopts[@]}" -q update >"$dir/apt-update.log" 2>&1 ||
    say "apt-get update reported errors (see $dir/apt-update.log); going on"
  sum=$(expected || true)
fi
[ -n "$sum" ] || fail "the signed source index lists no $orig for openssl $version"

have() { [ -f "$dir/download/$orig" ] && echo "$sum  $dir/download/$orig" | sha256sum -c --status; }
if ! have; then
  say "fetching $orig"
  # Only the upstream tarball is needed; the packaging parts may be missing.
  (cd "$dir/download" && apt-get "${aptopts[@]}" -q source --download-only "openssl=$version" \
     >"$dir/apt-source.log" 2>&1) || true
  have || fail "$orig missing or its SHA-256 is not $sum (see $dir/apt-source.log)"
fi

src=$dir/src
rm -rf "$src" "$prefix"
mkdir -p "$src"
tar -xzf "$dir/download/$orig" -C "$src" --strip-components=1
say "building OpenSSL $upstream for i686 Windows"
(
  cd "$src"
  CC=gcc-posix ./Configure "${options[@]}" --prefix="$prefix" --libdir=lib >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
  make -j"$jobs" build_libs "${dirs[@]}" >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log"; exit 1; }
  make install_dev "${dirs[@]}" >"$dir/install.log" 2>&1 || { tail -50 "$dir/install.log"; exit 1; }
  make -j"$jobs" apps/openssl.exe "${dirs[@]}" >"$dir/programs.log" 2>&1 ||
    { tail -50 "$dir/programs.log"; exit 1; }
  mkdir -p "$prefix/bin"
  "${cross}strip" -o "$prefix/bin/openssl.exe" apps/openssl.exe
)
for path in "$dir" "$src" "$prefix"; do
  if grep -aqF "$path" "$prefix/lib/libcrypto.a"; then
    rm -f "$prefix/lib/libcrypto.a"
    fail "the build path $path appears in libcrypto.a"
  fi
done
grep -aqF "$windir" "$prefix/lib/libcrypto.a" || fail "libcrypto.a lacks OPENSSLDIR $windir"
echo "$stamp" >"$prefix/.stamp"
rm -rf "$src"
say "done: $prefix"
# Into the cache whole or not at all: a copy beside it, then renamed.
if [ -n "$cache" ] && [ ! -e "$cache" ]; then
  new=$(mktemp -d "$cache_root/.new.XXXXXX")
  if cp -a "$prefix/." "$new/" && mv -T "$new" "$cache" 2>/dev/null; then
    say "kept in the cache: $cache"
  else
    rm -rf "$new"
  fi
fi
