# Shared by ./test.sh and ./demo.sh: the Debian packages the project needs,
# installed only when missing (apt-get update at most once), and the build.
# Source it from the repository root.

# Native packages: everything the builds, tests, benchmarks and fuzzing use.
CORVANE_PACKAGES=(
  cmake ninja-build g++ g++-multilib pkg-config libssl-dev libgtest-dev libgmock-dev
  libbenchmark-dev uuid-dev ca-certificates openssl clang-14 libclang-rt-14-dev valgrind
  nlohmann-json3-dev libcli11-dev python3 time clang-format-14
)
# The i386 build's libraries (headers-only packages come from the native set).
CORVANE_PACKAGES_I386=(libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386 uuid-dev:i386
  libstdc++-12-dev:i386)

# The Windows build: mingw-w64 for i686 (POSIX threads), Wine to run its
# tests, and GoogleTest's sources to build for it.
CORVANE_PACKAGES_WIN32=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  mingw-w64-i686-dev wine wine32:i386 googletest)

corvane_apt_updated=0
# How long apt waits for another package manager (an unattended upgrade, a
# second test run) to let go of its locks, in seconds.
CORVANE_APT_LOCK_TIMEOUT=${CORVANE_APT_LOCK_TIMEOUT:-600}
corvane_apt_poll=5

corvane_missing() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed ||
      missing+=("$p")
  done
  echo "${missing[@]}"
}

# corvane_apt_update: apt-get update, waiting for the package lists' lock
# (apt waits for the dpkg lock when told, but not for that one).
corvane_apt_update() {
  local log waited=0 rc
  log=$(mktemp)
  while :; do
    LC_ALL=C apt-get -o DPkg::Lock::Timeout="$CORVANE_APT_LOCK_TIMEOUT" update -q 2>&1 |
      tee "$log"
    rc=${PIPESTATUS[0]}
    if [ "$rc" = 0 ] || ! grep -q "Could not get lock" "$log" ||
       [ "$waited" -ge "$CORVANE_APT_LOCK_TIMEOUT" ]; then
      break
    fi
    echo "apt-get update: waiting for another package manager (${waited}s of ${CORVANE_APT_LOCK_TIMEOUT}s)"
    sleep "$corvane_apt_poll"
    waited=$((waited + corvane_apt_poll))
  done
  rm -f "$log"
  return "$rc"
}

# corvane_apt_plan PACKAGES...: says what installing them does to the
# machine, from apt-get's simulation: new packages, and packages already
# installed that are upgraded or removed along with them (an i386 library
# must be of the same version as its native twin, so it can upgrade that).
corvane_apt_plan() {
  local plan new=() upgrade=() remove=() word name rest
  plan=$(LC_ALL=C apt-get -s install -q --no-install-recommends "$@") ||
    { echo "$plan"; return 1; }
  while read -r word name rest; do
    case "$word" in
      Inst)
        case "$rest" in
          "["*) upgrade+=("$name ${rest%%]*}] -> $(echo "$rest" | sed -n 's/^[^(]*(\([^ ]*\).*/\1/p')") ;;
          *) new+=("$name") ;;
        esac ;;
      Remv) remove+=("$name") ;;
    esac
  done <<<"$plan"
  echo "apt-get will install: ${new[*]:-nothing new}"
  [ ${#upgrade[@]} -eq 0 ] ||
    printf 'apt-get will upgrade installed packages:\n%s\n' "$(printf '  %s\n' "${upgrade[@]}")"
  [ ${#remove[@]} -eq 0 ] || echo "apt-get will remove installed packages: ${remove[*]}"
}

corvane_apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  if [ "$corvane_apt_updated" = 0 ]; then
    corvane_apt_update || return 1
    corvane_apt_updated=1
  fi
  corvane_apt_plan "$@" || return 1
  apt-get -o DPkg::Lock::Timeout="$CORVANE_APT_LOCK_TIMEOUT" install -y -q \
    --no-install-recommends "$@"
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
    echo "adding the i386 architecture to dpkg, for the i386 build"
    dpkg --add-architecture i386 || missing_i386=""
  fi
  if [ -n "$missing" ]; then
    echo "missing packages: $missing"
    # shellcheck disable=SC2086
    corvane_apt_install $missing || return 1
  fi
  if [ -n "$missing_i386" ]; then
    echo "missing i386 packages, for the i386 build: $missing_i386"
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
    [ "$(id -u)" = 0 ] || { echo "the Windows build needs the i386 architecture (run as root to add it)" >&2; return 0; }
    echo "adding the i386 architecture to dpkg, for Wine"
    dpkg --add-architecture i386 || return 0
    corvane_apt_updated=0
  fi
  missing=$(corvane_missing "${CORVANE_PACKAGES_WIN32[@]}")
  if [ -n "$missing" ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "missing packages for the Windows build (run as root to install): $missing" >&2
      return 0
    fi
    echo "missing packages, for the Windows build: $missing"
    # shellcheck disable=SC2086
    corvane_apt_install $missing || return 0
  fi
  CORVANE_WIN32=1
}

# corvane_fuzz_seconds: how long ./test.sh runs each fuzz target, from
# CORVANE_FUZZ_SECONDS (default 20). Prints the seconds; returns 1 for 0, no
# fuzzing (libFuzzer takes -max_total_time=0 as no limit at all), and 2,
# saying why, for a value that is not a whole number of seconds.
corvane_fuzz_seconds() {
  local seconds=${CORVANE_FUZZ_SECONDS:-20}
  case $seconds in
    *[!0-9]*)
      echo "CORVANE_FUZZ_SECONDS must be a whole number of seconds (0: no fuzzing): $seconds" >&2
      return 2 ;;
  esac
  seconds=$((10#$seconds))
  echo "$seconds"
  [ "$seconds" != 0 ]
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
