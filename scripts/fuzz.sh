#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ and runs each one for SECONDS
# (default 60) on a scratch copy of its seed corpus, so the committed corpus
# never grows. Every target runs; the script fails when any of them found a
# crash, a leak, a time-out or a broken property. The input that did it is
# kept in build-fuzz/artifacts/ and the target's log in build-fuzz/TARGET.log.
#
# Usage: scripts/fuzz.sh [SECONDS [TARGET...]]   (TARGET as in fuzz/TARGET_fuzz.cpp)
# Environment: FUZZ_CXX (default clang++-16), FUZZ_BUILD_DIR (default
# build-fuzz), JOBS (default: as many as the processors this process may
# use, which taskset and cgroups can narrow).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-60}
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS [TARGET...]]" >&2; exit 2 ;;
esac
cxx=${FUZZ_CXX:-clang++-16}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)}

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    name=${source#fuzz/}
    targets+=("${name%_fuzz.cpp}")
  done
fi

cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DPICTITLE_FUZZ=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" \
  --target "${targets[@]/%/_fuzz}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$build_dir/artifacts"
failed=()
for target in "${targets[@]}"; do
  work="$build_dir/corpus-run/$target"
  rm -rf "$work"
  mkdir -p "$work"
  if [ -d "fuzz/corpus/$target" ]; then
    cp -R "fuzz/corpus/$target/." "$work/"
  fi
  options=(-max_total_time="$seconds" -max_len=4096 -timeout=10
           -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build_dir/artifacts/$target-")
  if [ -f "fuzz/$target.dict" ]; then
    options+=(-dict="fuzz/$target.dict")
  fi
  echo "fuzz.sh: $target for ${seconds}s"
  if ! "$build_dir/fuzz/${target}_fuzz" "${options[@]}" "$work" \
      >"$build_dir/$target.log" 2>&1; then
    tail -n 60 "$build_dir/$target.log" >&2
    echo "fuzz.sh: $target found a fault; the input is in $build_dir/artifacts/" >&2
    failed+=("$target")
    continue
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' \
    "$build_dir/$target.log" | sed "s/^/  /" || true
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} target(s) ran ${seconds}s each without a finding"
