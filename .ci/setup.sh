# Shared by ./test.sh and ./demo.sh: the Debian packages the project needs,
# installed only when missing (apt-get update at most once), and the build.
# Source it from the repository root.

# Native packages: everything the builds, tests, benchmarks and fuzzing use.
CORVANE_PACKAGES=(
  cmake ninja-build g++ g++-multilib pkg-config libssl-dev libgtest-dev libgmock-dev
  libbenchmark-dev uuid-dev ca-certificates openssl clang-14 libclang-rt-14-dev valgrind
  nlohmann-json3-dev libcli11-dev python3 time
)
# The i386 build's libraries (headers-only packages come from the native set).
CORVANE_PACKAGES_I386=(libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386 uuid-dev:i386
  libstdc++-12-dev:i386)

# The Windows build: mingw-w64 for i686 (POSIX threads), Wine to run its
# tests, and GoogleTest's sources to build for it.
CORVANE_PACKAGES_WIN32=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  mingw-w64-i686-dev wine wine32:i386 googletest)

corvane_apt_updated=0

corvane_missing() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed ||
      missing+=("$p")
  done
  echo "${missing[@]}"
}

corvane_apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  if [ "$corvane_apt_updated" = 0 ]; then
    apt-get update -q
    corvane_apt_updated=1
  fi
  apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "$@"
}

# corvane_install_packages [--i386]: installs the native packages that are
# missing (fails when it cannot) and, with --i386, the i386 libraries (when
# those cannot be had, CORVANE_I386=0 and it still succeeds). The i386
# architecture is added before the one apt-get update.
CORVANE_I386=0
corvane_install_packages() {
  local missing missing_i386="" add_arch=0
  CORVANE_I386=0
  missing=$(corvane_missing "${CORVANE_PACKAGES[@]}")
  if [ "${1:-}" = --i386 ]; then
    if dpkg --print-foreign-architectures | grep -qx i386; then
      missing_i386=$(corvane_missing "${CORVANE_PACKAGES_I386[@]}")
    else
      missing_i386="${CORVANE_PACKAGES_I386[*]}"
      add_arch=1
    fi
    [ -z "$missing_i386" ] && CORVANE_I386=1
  fi
  [ -z "$missing$missing_i386" ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages (run as root to install): $missing $missing_i386" >&2
    [ -z "$missing" ]
    return
  fi
  if [ -n "$missing_i386" ] && [ "$add_arch" = 1 ]; then
    dpkg --add-architecture i386 || missing_i386=""
  fi
  if [ -n "$missing" ]; then
    # shellcheck disable=SC2086
    corvane_apt_install $missing || return 1
  fi
  if [ -n "$missing_i386" ]; then
    # shellcheck disable=SC2086
    corvane_apt_install $missing_i386 && CORVANE_I386=1
  fi
  return 0
}

# corvane_install_win32_packages: installs what the Windows build needs
# (the Wine set is large, about 75 s once). CORVANE_WIN32=1 when all of it
# is there; it succeeds either way.
CORVANE_WIN32=0
corvane_install_win32_packages() {
  local missing
  CORVANE_WIN32=0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    [ "$(id -u)" = 0 ] && dpkg --add-architecture i386 || return 0
    corvane_apt_updated=0
  fi
  missing=$(corvane_missing "${CORVANE_PACKAGES_WIN32[@]}")
  if [ -n "$missing" ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "missing packages for the Windows build (run as root to install): $missing" >&2
      return 0
    fi
    # shellcheck disable=SC2086
    corvane_apt_install $missing || return 0
  fi
  CORVANE_WIN32=1
}

# corvane_build DIR [cmake options...] [-- build options...]: configure and
# build (both quick when nothing changed).
corvane_build() {
  local dir=$1 configure=() build=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  build=("$@")
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja "${configure[@]}" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" "${build[@]}"
}
