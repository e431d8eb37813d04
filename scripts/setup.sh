#!/usr/bin/env bash
# Sets up what pictitle needs, builds it, and then installs it or runs the
# test suite. Works on Debian 12 (as root or with sudo) and on macOS with
# Homebrew.
#
#   scripts/setup.sh install   build in release mode and install pictitle
#                              and its manual page under PREFIX (/usr/local)
#   scripts/setup.sh test      build with the tests and run them all
set -euo pipefail

mode=${1:-}
case "$mode" in
  install | test) ;;
  *) echo "usage: $0 install|test" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${PREFIX:-/usr/local}
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

debian_packages=(
  cmake make g++ pkg-config ca-certificates
  libyaml-dev libcurl4-openssl-dev libutf8proc-dev
)
debian_test_packages=(
  libgtest-dev libssl-dev libnghttp2-dev zlib1g-dev mandoc openssl
)
brew_packages=(cmake pkg-config libyaml curl utf8proc)
brew_test_packages=(googletest openssl@3 libnghttp2 mandoc)

cmake_args=()
if [ "$(uname -s)" = Darwin ]; then
  packages=("${brew_packages[@]}")
  [ "$mode" = test ] && packages+=("${brew_test_packages[@]}")
  missing=()
  for package in "${packages[@]}"; do
    brew list --versions "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] || brew install "${missing[@]}"
  # curl and openssl are keg-only: point CMake at Homebrew's builds.
  cmake_args+=("-DCMAKE_PREFIX_PATH=$(brew --prefix curl);$(brew --prefix openssl@3)")
  export PKG_CONFIG_PATH="$(brew --prefix curl)/lib/pkgconfig:${PKG_CONFIG_PATH:-}"
else
  packages=("${debian_packages[@]}")
  [ "$mode" = test ] && packages+=("${debian_test_packages[@]}")
  missing=()
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
fi

if [ "$mode" = install ]; then
  build="$root/build-release"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DPICTITLE_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" ${cmake_args[@]+"${cmake_args[@]}"}
  cmake --build "$build" -j "$jobs"
  if [ -w "$prefix" ] || { [ ! -e "$prefix" ] && [ -w "$(dirname "$prefix")" ]; }; then
    cmake --install "$build"
  else
    as_root cmake --install "$build"
  fi
  echo "installed $prefix/bin/pictitle; configure it in ~/.config/pictitle.yaml (man pictitle)"
else
  build=${BUILD_DIR:-"$root/build"}
  cmake -S "$root" -B "$build" -DPICTITLE_BUILD_TESTS=ON ${EXTRA_CMAKE_ARGS:-} ${cmake_args[@]+"${cmake_args[@]}"}
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi
