#!/usr/bin/env bash
# Sets up what pictitle needs, builds it, and then installs it or runs the
# test suite. Works on Debian 12 and 13 (as root or with sudo) and on macOS
# with Homebrew.
#
#   scripts/setup.sh install [hosted|local]
#        write ~/.config/pictitle.yaml as "config" does, then build in
#        release mode and install pictitle and pictitle-undo, their manual
#        pages, the shell completions and the example configurations under
#        PREFIX (/usr/local)
#   scripts/setup.sh config [hosted|local]
#        only write ~/.config/pictitle.yaml, unless it exists: a copy of
#        examples/pictitle.yaml (a hosted service, the default) or of
#        examples/pictitle-local.yaml (a model server on this machine), mode
#        600. On a terminal it asks for the API key of the service the
#        example points at (input hidden); otherwise, or when none is given,
#        the example's placeholder stays. An existing file is never changed.
#   scripts/setup.sh test
#        build with the tests and run them all
#   scripts/setup.sh package
#        (Debian) build the Debian package in build-package/ (BUILD_DIR)
#        and print the path of the .deb as the last line; DEBEMAIL (an
#        address, or "Name <address>") and DEBFULLNAME name its maintainer
#
# Run it as yourself, not under sudo (refused, with status 2): the
# configuration belongs in your own home directory. It asks first and then works: "install" asks for the API
# key, then, where something needs root and sudo would ask, for sudo's
# password, once, before it installs packages and builds. The package
# manager's output goes to a log file, named when it fails.
#
# "install" and "config" end with status 1 while the configuration they
# leave behind still holds the example's placeholder key, saying which line
# of which file to edit, so that "scripts/setup.sh install && pictitle
# photo.jpg" sends no photo with a key that cannot work.
set -euo pipefail

mode=${1:-}
variant=${2:-hosted}
case "$mode" in
  install | config | test | package) ;;
  *) echo "usage: $0 install|config [hosted|local] | test | package" >&2; exit 2 ;;
esac
case "$variant" in
  hosted) example=pictitle.yaml ;;
  local) example=pictitle-local.yaml ;;
  *) echo "usage: $0 install|config [hosted|local] | test | package" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)

# Straight under sudo, the configuration would go to root's home, where the
# user's pictitle never reads it, and the build tree would become root's.
# A root shell of its own (sudo -i, su) is root's to set up as it is.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] &&
  [ "$(cat "/proc/$PPID/comm" 2>/dev/null)" = sudo ]; then
  echo "setup: run this as $SUDO_USER, without sudo: it asks for sudo's password itself where root is needed, and $SUDO_USER's configuration belongs in $SUDO_USER's home, not in $HOME" >&2
  exit 2
fi

placeholder=sk-REPLACE-WITH-YOUR-KEY

# The endpoint a configuration file names, as written there (quotes and a
# trailing comment removed), with any password in it shown as ***.
endpoint_of() {
  sed -n -E \
    -e '/^endpoint:/!d' \
    -e 's/^endpoint:[[:space:]]*//' \
    -e 's/[[:space:]]+#.*$//' \
    -e 's/^"(.*)"$/\1/' -e "s/^'(.*)'\$/\\1/" \
    -e 's#^([A-Za-z][A-Za-z0-9+.-]*://[^/:@]*):[^/@]*@#\1:***@#' \
    -e p -e q "$1"
}

# The host part of a URL: what a person knows the service by.
host_of() {
  local host=${1#*://}
  host=${host%%/*}
  host=${host##*@}
  case $host in
    *\]) ;;  # a bracketed IPv6 address without a port
    *) host=${host%:*} ;;
  esac
  printf '%s\n' "$host"
}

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
    local endpoint=""
    echo "setup: kept the existing $config unchanged; examples/$example was not copied"
    if [ ! -r "$config" ]; then
      echo "setup: that file cannot be read"
    elif endpoint=$(endpoint_of "$config") && [ -n "$endpoint" ]; then
      echo "setup: that file points pictitle at $endpoint"
    else
      echo "setup: that file names no endpoint (see man pictitle)"
    fi
    echo "setup: to start from examples/$example instead, move that file away and run: scripts/setup.sh config $variant"
    return 0
  fi
  local key=""
  if [ "$variant" = hosted ] && [ -t 0 ]; then
    local service
    service=$(host_of "$(endpoint_of "$root/examples/$example")")
    read -r -s -p "API key for $service (examples/$example sends your images there; input hidden; Enter to fill it in later): " key || key=""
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
}

# Fails, saying what to do, while the configuration still holds the
# example's placeholder key: every request made with it is refused, after
# the whole image has been sent.
check_key() {
  [ -n "${HOME:-}" ] || return 0
  local config="$HOME/.config/pictitle.yaml" line
  [ -r "$config" ] || return 0
  line=$(grep -n -E "^[^#]*$placeholder" "$config" | head -n 1 | cut -d: -f1) || line=""
  [ -n "$line" ] || return 0
  local service
  service=$(host_of "$(endpoint_of "$config")")
  {
    echo "setup: $config still holds the example's placeholder key $placeholder:"
    echo "setup: ${service:-the service} refuses every image sent with it (API error (status 401))."
    echo "setup: edit line $line of $config, the apikey line, to hold your API key in its place;"
    echo "setup: then run: pictitle photo.jpg"
    if [ "$variant" = local ]; then
      echo "setup: or, for the model server on this machine, move that file away and run: scripts/setup.sh config local"
    fi
  } >&2
  return 1
}

# Everything that asks comes before the long work, so that it then runs
# unattended: the API key here, sudo's password once the packages to
# install are known.
if [ "$mode" = config ] || [ "$mode" = install ]; then
  write_config
fi
if [ "$mode" = config ]; then
  check_key || exit 1
  exit 0
fi
prefix=${PREFIX:-/usr/local}
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Whether installing under the prefix needs no root.
prefix_writable() {
  [ -w "$prefix" ] || { [ ! -e "$prefix" ] && [ -w "$(dirname "$prefix")" ]; }
}

# What the build links is what CMake looks for: each library its
# find_package or pkg_check_modules names, in both lists.
debian_packages=(
  cmake
  make
  g++
  pkg-config
  ca-certificates
  libyaml-dev
  libcurl4-openssl-dev
  libutf8proc-dev
  zlib1g-dev
)
debian_test_packages=(
  libgtest-dev libssl-dev libnghttp2-dev zlib1g-dev mandoc openssl
  bash-completion zsh fish fusefat exfat-fuse dosfstools exfatprogs fuse3
)
# dpkg-shlibdeps (from dpkg-dev, which uses file) works out the package's
# library dependencies.
debian_package_packages=(
  dpkg-dev
  file
)
# zlib comes with macOS.
brew_packages=(
  cmake
  pkgconf
  libyaml
  curl
  utf8proc
)
brew_test_packages=(
  googletest
  openssl@3
  libnghttp2
  mandoc
)

cmake_args=()
missing=()
if [ "$(uname -s)" = Darwin ]; then
  if [ "$mode" = package ]; then
    echo "setup: the Debian package is built on Debian; on macOS use packaging/homebrew/pictitle.rb" >&2
    exit 2
  fi
  packages=("${brew_packages[@]}")
  [ "$mode" = test ] && packages+=("${brew_test_packages[@]}")
  for package in "${packages[@]}"; do
    brew list --versions "$package" >/dev/null 2>&1 || missing+=("$package")
  done
else
  packages=("${debian_packages[@]}")
  [ "$mode" = test ] && packages+=("${debian_test_packages[@]}")
  [ "$mode" = package ] && packages+=("${debian_package_packages[@]}")
  for package in "${packages[@]}"; do
    # libcurl's GnuTLS build serves as well, and is never replaced.
    alternative=$package
    [ "$package" = libcurl4-openssl-dev ] && alternative=libcurl4-gnutls-dev
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
      dpkg-query -W -f='${Status}' "$alternative" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
fi

# sudo's password, asked for once, here, for all that needs root below.
if [ "$(id -u)" -ne 0 ]; then
  needs_root=""
  if [ "$(uname -s)" != Darwin ] && [ ${#missing[@]} -gt 0 ]; then
    needs_root="install the packages ${missing[*]}"
  fi
  if [ "$mode" = install ] && ! prefix_writable; then
    needs_root="${needs_root:+$needs_root and }install pictitle under $prefix"
  fi
  if [ -n "$needs_root" ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: root is needed to $needs_root, and sudo is not installed: run this as root" >&2
      exit 1
    fi
    # Where sudo would ask nothing (a password still cached, NOPASSWD), it
    # is not said to ask.
    if ! sudo -n true 2>/dev/null; then
      echo "setup: sudo asks for your password now, to $needs_root; the rest then runs without asking"
      sudo -v
    fi
  fi
fi

# The package manager's hundreds of lines go to a log, named when it fails.
install_packages() {
  package_log=$(mktemp "${TMPDIR:-/tmp}/pictitle-setup-packages.XXXXXX")
  echo "setup: installing ${missing[*]} (the package manager's output: $package_log)"
  if ! "$@" >>"$package_log" 2>&1; then
    echo "setup: installing the packages failed; the package manager's output is in $package_log, ending:" >&2
    tail -n 5 "$package_log" | sed 's/^/setup:   /' >&2
    exit 1
  fi
}
debian_install() {
  as_root apt-get update -qq &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

if [ "$(uname -s)" = Darwin ]; then
  if [ ${#missing[@]} -gt 0 ]; then
    install_packages brew install "${missing[@]}"
  fi
  # curl and openssl are keg-only: point CMake at Homebrew's builds.
  cmake_args+=("-DCMAKE_PREFIX_PATH=$(brew --prefix curl);$(brew --prefix openssl@3)")
  export PKG_CONFIG_PATH="$(brew --prefix curl)/lib/pkgconfig:${PKG_CONFIG_PATH:-}"
elif [ ${#missing[@]} -gt 0 ]; then
  install_packages debian_install
  echo "setup: installed the packages"
fi

# Says where the completions went under the prefix and, where a shell would
# not look there by default, how to make it look. bash-completion and fish
# search share/ of every folder in XDG_DATA_DIRS and of XDG_DATA_HOME; zsh
# searches the folders of its fpath.
report_completions() {
  local data="$prefix/share" dir seen=no
  local dirs="${XDG_DATA_DIRS:-/usr/local/share:/usr/share}:${XDG_DATA_HOME:-${HOME:-}/.local/share}"
  local IFS=:
  for dir in $dirs; do
    [ "${dir%/}" = "$data" ] && seen=yes
  done
  unset IFS
  dir="$data/bash-completion/completions"
  echo "setup: bash completion in $dir/pictitle and $dir/pictitle-undo"
  if ! pkg-config --exists bash-completion 2>/dev/null; then
    # Without the package bash loads no completion by itself; the files also
    # work sourced on their own.
    echo "setup:   bash finds them only through the bash-completion package, which is not installed:"
    echo "setup:   install that package and open a new shell, or add to ~/.bashrc:"
    echo "setup:     source '$dir/pictitle'; source '$dir/pictitle-undo'"
  elif [ "$seen" = no ]; then
    echo "setup:   bash-completion does not look there; add $data to XDG_DATA_DIRS, or to ~/.bashrc:"
    echo "setup:     source '$dir/pictitle'; source '$dir/pictitle-undo'"
  fi
  dir="$data/zsh/site-functions"
  echo "setup: zsh completion in $dir/_pictitle and $dir/_pictitle-undo"
  if ! command -v zsh >/dev/null 2>&1; then
    echo "setup:   where zsh does not look there, add to ~/.zshrc, before compinit:"
    echo "setup:     fpath=('$dir' \$fpath)"
  elif ! zsh -fc 'print -rl -- $fpath' | grep -xF "$dir" >/dev/null; then
    echo "setup:   zsh does not look there by default; add to ~/.zshrc, before compinit:"
    echo "setup:     fpath=('$dir' \$fpath)"
  fi
  # fish's own list, where fish is installed: some builds (Debian's fish 3.6
  # and 4.0) leave out /usr/local/share, so without fish nothing can be
  # promised.
  dir="$data/fish/vendor_completions.d"
  echo "setup: fish completion in $dir/pictitle.fish and $dir/pictitle-undo.fish"
  if ! command -v fish >/dev/null 2>&1; then
    echo "setup:   where fish does not look there, add to ~/.config/fish/config.fish:"
    echo "setup:     set -p fish_complete_path '$dir'"
  elif ! fish -c 'printf "%s\n" $fish_complete_path' 2>/dev/null | grep -xF "$dir" >/dev/null; then
    echo "setup:   fish does not look there; add to ~/.config/fish/config.fish:"
    echo "setup:     set -p fish_complete_path '$dir'"
  fi
}

if [ "$mode" = install ]; then
  build="$root/build-release"
  # Static links start each run faster (bench/README.md).
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DPICTITLE_STATIC_LINKS=ON -DCMAKE_INSTALL_PREFIX="$prefix" ${cmake_args[@]+"${cmake_args[@]}"}
  cmake --build "$build" -j "$jobs"
  if [ -w "$prefix" ] || { [ ! -e "$prefix" ] && [ -w "$(dirname "$prefix")" ]; }; then
    cmake --install "$build"
  else
    as_root cmake --install "$build"
    # The install writes its manifest into the build tree: handed back, so
    # that a later install as this user (another PREFIX) can write it again.
    as_root chown "$(id -u):$(id -g)" "$build/install_manifest.txt"
  fi
  echo "setup: installed $prefix/bin/pictitle and $prefix/bin/pictitle-undo; the settings are in ~/.config/pictitle.yaml"
  echo "setup: the manual: man pictitle (or, without man, the file $prefix/share/man/man1/pictitle.1)"
  report_completions
  # The shell finds pictitle by PATH; a prefix of one's own is seldom on it.
  case ":$PATH:" in
    *":$prefix/bin:"* | *":$prefix/bin/:"*) ;;
    *)
      echo "setup: $prefix/bin is not on your PATH, so the shell does not find pictitle there; put this line in ~/.profile (read at login) and run it now:"
      echo "setup:     export PATH=\"$prefix/bin:\$PATH\""
      echo "setup:   (fish: fish_add_path '$prefix/bin')"
      ;;
  esac
elif [ "$mode" = package ]; then
  # The package's maintainer as Debian's tools take it: DEBEMAIL holds the
  # address or "Name <address>"; the name is DEBFULLNAME, else NAME, else the
  # one in DEBEMAIL, else the account's full name.
  maintainer() {
    local email=$DEBEMAIL name="" account
    if [[ $email =~ ^(.*[^[:space:]])?[[:space:]]*\<([^<>]*)\>$ ]]; then
      name=${BASH_REMATCH[1]}
      email=${BASH_REMATCH[2]}
    fi
    name=${DEBFULLNAME:-${NAME:-$name}}
    if [ -z "$name" ]; then
      account=$(id -un)
      name=$(getent passwd "$account" | cut -d: -f5 | cut -d, -f1) || name=""
      name=${name:-$account}
    fi
    if ! [[ $email =~ ^[^[:space:]\<\>@]+@[^[:space:]\<\>@]+$ ]] || [[ $name == *[\<\>]* ]]; then
      echo "setup: DEBEMAIL='$DEBEMAIL' with the name '$name' makes no maintainer: set DEBEMAIL to an address or to \"Name <address>\"" >&2
      return 1
    fi
    printf '%s <%s>\n' "$name" "$email"
  }
  # Built as distributions want it: shared libraries only, installed under
  # /usr, with the hardening flags Debian builds its own packages with, and
  # laid out for Debian by packaging/debian/layout.cmake.
  build=${BUILD_DIR:-"$root/build-package"}
  package_args=()
  if [ -n "${DEBEMAIL:-}" ]; then
    contact=$(maintainer) || exit 2
    package_args+=("-DCPACK_PACKAGE_CONTACT=$contact")
  else
    # The placeholder in CMakeLists.txt, not the maintainer an earlier build
    # left in the cache.
    package_args+=(-UCPACK_PACKAGE_CONTACT)
  fi
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DPICTITLE_STATIC_LINKS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DPICTITLE_MANUAL_PATH=/usr/share/man/man1/pictitle.1.gz \
    ${package_args[@]+"${package_args[@]}"}
  cmake --build "$build" -j "$jobs"
  rm -rf "$build/package"
  (cd "$build" && cpack -G DEB -B "$build/package" \
    -D CPACK_PRE_BUILD_SCRIPTS="$root/packaging/debian/layout.cmake")
  debs=("$build"/package/pictitle_*.deb)
  [ -f "${debs[0]}" ] || { echo "setup: cpack made no .deb in $build/package" >&2; exit 1; }
  printf '%s\n' "${debs[0]}"
else
  build=${BUILD_DIR:-"$root/build"}
  cmake -S "$root" -B "$build" -DBUILD_TESTING=ON ${EXTRA_CMAKE_ARGS:-} ${cmake_args[@]+"${cmake_args[@]}"}
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi

# Last, so that what to do about the key is what the person reads last.
if [ "$mode" = install ]; then
  check_key || exit 1
fi
