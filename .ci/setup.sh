# Shared by ./test.sh and ./demo.sh: the Debian packages the project needs,
# installed only when missing (apt-get update at most once), and the build.
# Source it from the repository root.

# Native packages: everything the builds, tests, benchmarks and fuzzing use.
CORVANE_PACKAGES=(
  cmake ninja-build g++ g++-multilib pkg-config libssl-dev libgtest-dev libgmock-dev
  libbenchmark-dev uuid-dev ca-certificates openssl clang-14 libclang-rt-14-dev valgrind
  nlohmann-json3-dev libcli11-dev python3
)
# The i386 build's libraries (headers-only packages come from the native set).
CORVANE_PACKAGES_I386=(libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386 uuid-dev:i386)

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
  apt-get install -y -q --no-install-recommends "$@"
}

# Installs the native packages that are missing; fails when it cannot.
corvane_install_packages() {
  local missing
  missing=$(corvane_missing "${CORVANE_PACKAGES[@]}")
  [ -z "$missing" ] && return 0
  [ "$(id -u)" = 0 ] || { echo "missing packages (run as root to install): $missing" >&2; return 1; }
  # shellcheck disable=SC2086
  corvane_apt_install $missing
}

# Installs the i386 libraries; returns non-zero (without failing the caller)
# when they cannot be had.
corvane_install_i386() {
  local missing
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    [ "$(id -u)" = 0 ] || return 1
    dpkg --add-architecture i386 || return 1
    corvane_apt_updated=0
  fi
  missing=$(corvane_missing "${CORVANE_PACKAGES_I386[@]}")
  [ -z "$missing" ] && return 0
  [ "$(id -u)" = 0 ] || return 1
  # shellcheck disable=SC2086
  corvane_apt_install $missing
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
