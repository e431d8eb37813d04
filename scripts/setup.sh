#!/usr/bin/env bash
# Sets up what pictitle needs, builds it, and then installs it or runs the
# test suite. Works on Debian 12 (as root or with sudo) and on macOS with
# Homebrew.
#
#   scripts/setup.sh install [hosted|local]
#        write ~/.config/pictitle.yaml as "config" does, then build in
#        release mode and install pictitle, its manual page, the shell
#        completions and the example configurations under PREFIX (/usr/local)
#   scripts/setup.sh config [hosted|local]
#        only write ~/.config/pictitle.yaml, unless it exists: a copy of
#        examples/pictitle.yaml (a hosted service, the default) or of
#        examples/pictitle-local.yaml (a model server on this machine), mode
#        600. On a terminal it asks for the API key first (input hidden);
#        otherwise, or when none is given, the example's placeholder stays.
#        An existing file is never changed.
#   scripts/setup.sh test
#        build with the tests and run them all
#
# Run it as yourself, not under sudo: it asks for sudo where it needs root,
# and the configuration belongs in your own home directory.
set -euo pipefail

mode=${1:-}
variant=${2:-hosted}
case "$mode" in
  install | config | test) ;;
  *) echo "usage: $0 install|config [hosted|local] | test" >&2; exit 2 ;;
esac
case "$variant" in
  hosted) example=pictitle.yaml ;;
  local) example=pictitle-local.yaml ;;
  *) echo "usage: $0 install|config [hosted|local] | test" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)

# Writes the configuration file from the chosen example unless one exists.
# The file is made with umask 077, so the key is never readable by others,
# not even for a moment.
write_config() {
  if [ -z "${HOME:-}" ]; then
    echo "setup: HOME is not set; write ~/.config/pictitle.yaml yourself (man pictitle)" >&2
    return 0
  fi
  local config="$HOME/.config/pictitle.yaml"
  if [ -e "$config" ] || [ -L "$config" ]; then
    echo "setup: keeping the existing $config"
    return 0
  fi
  local key=""
  if [ "$variant" = hosted ] && [ -t 0 ]; then
    read -r -s -p "API key for the service in examples/$example (input hidden; Enter to fill it in later): " key || key=""
    echo
  fi
  mkdir -p "$HOME/.config"
  (
    umask 077
    set -C  # never write over a file that appeared meanwhile
    local line quote="'"
    while IFS= read -r line || [ -n "$line" ]; do
      if [ -n "$key" ] && [ "${line#apikey:}" != "$line" ]; then
        # A single-quoted YAML scalar: only the quote itself needs doubling.
        line="apikey: '${key//$quote/$quote$quote}'"
      fi
      printf '%s\n' "$line"
    done <"$root/examples/$example" >"$config"
  )
  chmod 600 "$config"
  echo "setup: wrote $config from examples/$example (mode 600)"
  if [ -z "$key" ] && grep -q 'REPLACE-WITH-YOUR-KEY' "$config"; then
    echo "setup: put your API key in place of sk-REPLACE-WITH-YOUR-KEY there before the first run"
  fi
}

if [ "$mode" = config ]; then
  write_config
  exit 0
fi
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
  bash-completion zsh fish fusefat exfat-fuse dosfstools exfatprogs fuse3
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
  write_config
  build="$root/build-release"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DPICTITLE_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" ${cmake_args[@]+"${cmake_args[@]}"}
  cmake --build "$build" -j "$jobs"
  if [ -w "$prefix" ] || { [ ! -e "$prefix" ] && [ -w "$(dirname "$prefix")" ]; }; then
    cmake --install "$build"
  else
    as_root cmake --install "$build"
  fi
  echo "setup: installed $prefix/bin/pictitle; its settings are in ~/.config/pictitle.yaml (man pictitle)"
else
  build=${BUILD_DIR:-"$root/build"}
  cmake -S "$root" -B "$build" -DPICTITLE_BUILD_TESTS=ON ${EXTRA_CMAKE_ARGS:-} ${cmake_args[@]+"${cmake_args[@]}"}
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi
