#!/usr/bin/env bash
# Runs clang-tidy over every .cpp under src/ (or the files given) and fails on any finding.
#
# GCC 12's <expected> needs a concepts level that clang does not announce, so
# the analysis compiles against clang 16's libc++ instead: a separate build
# tree, configured only for its compile_commands.json.
#
# Environment: CLANG_TIDY (default clang-tidy-16), TIDY_CXX (default
# clang++-16), TIDY_BUILD_DIR (default build-tidy), JOBS (default: as many
# as the processors this process may use).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

clang_tidy=${CLANG_TIDY:-clang-tidy-16}
cxx=${TIDY_CXX:-clang++-16}
build_dir=${TIDY_BUILD_DIR:-build-tidy}
jobs=${JOBS:-$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)}

for tool in "$clang_tidy" "$cxx"; do
  command -v "$tool" >/dev/null || { echo "tidy.sh: $tool not found" >&2; exit 2; }
done

cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DBUILD_TESTING=OFF >/dev/null

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find src -name "*.cpp" | sort)
fi

# One clang-tidy per file, in parallel, each into its own log so that the
# reports do not interleave; WarningsAsErrors makes every finding a failure.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" sh -c \
    'exec "$0" -p "$1" --quiet "$3" >"$2/$(echo "$3" | tr / _).log" 2>&1' \
    "$clang_tidy" "$build_dir" "$logs" 2>/dev/null ||
  status=$?
for file in "${files[@]}"; do
  # clang's "N warnings generated." counts only say how much was suppressed.
  grep -v -E '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$' \
    "$logs/$(echo "$file" | tr / _).log" || true
done
if [ "$status" -ne 0 ]; then
  echo "tidy.sh: findings above" >&2
  exit 1
fi
echo "tidy.sh: no findings in ${#files[@]} file(s)"
