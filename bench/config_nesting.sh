#!/usr/bin/env bash
# Times pictitle reading configuration files whose "extra" key holds
# collections nested 10,000 deep, the most the decoder accepts, in several
# shapes. Each run has no argument: the configuration is read and decoded,
# then the run ends with the usage line, so the time is the decoding's plus
# the process's start. Prints a Markdown table of median wall times.
#
# Usage: bench/config_nesting.sh [PATH_TO_PICTITLE]  (default:
#        build-release/pictitle, built as a Release build when missing)
# Environment: ROUNDS (default 5), DEPTH (default 10000).
# Needs python3.
set -euo pipefail

if [[ "${CI:-}" == "true" ]]; then
  echo "bench/config_nesting.sh: not run in CI (it measures time)" >&2
  exit 0
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pictitle=${1:-"$repo/build-release/pictitle"}
rounds=${ROUNDS:-5}
depth=${DEPTH:-10000}

command -v python3 >/dev/null || { echo "bench/config_nesting.sh: python3 is missing" >&2; exit 1; }
if [[ ! -x "$pictitle" ]]; then
  if [[ $# -gt 0 ]]; then
    echo "bench/config_nesting.sh: $pictitle is not an executable" >&2
    exit 1
  fi
  echo "building pictitle ..." >&2
  cmake -S "$repo" -B "$repo/build-release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$repo/build-release" -j8 --target pictitle >/dev/null
fi
# Runs happen in a scratch directory: make the path absolute first.
pictitle=$(cd "$(dirname "$pictitle")" && pwd)/$(basename "$pictitle")

work=$(mktemp -d "${TMPDIR:-/tmp}/pictitle-nesting-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files" "$work/home/.config" "$work/cwd"

# One file per shape; "apikey: k" after the deep value shows that decoding
# went on past it.
python3 - "$work/files" "$depth" <<'EOF'
import sys
out, d = sys.argv[1], int(sys.argv[2])
# Block mappings indent one more blank per level, so their size grows with
# the square of the depth: keep them under the 16 MiB a configuration may hold.
bd = min(d, 5700)
tail = "\napikey: k\n"
shapes = {
    "small": "apikey: k\nmodel: m\n",
    "flow-sequences": "extra: " + "[" * d + "]" * d + tail,
    "flow-mappings": "extra: " + "{a: " * d + "b" + "}" * d + tail,
    "flow-merges": "<<: " + "{<<: " * (d - 1) + "{apikey: k}" + "}" * (d - 1) + "\n",
    "block-sequences": "extra:\n" + "- " * d + "x" + tail,
    "block-mappings": "extra:\n" + "".join(" " * i + "a:\n" for i in range(1, bd)) + tail.lstrip("\n"),
    "too-deep-flow": "extra: " + "[" * (d + 1) + "]" * (d + 1) + tail,
}
for name, text in shapes.items():
    with open(f"{out}/{name}.yaml", "w") as f:
        f.write(text)
EOF

echo "| file | size | outcome | median of $rounds |"
echo "|---|---|---|---|"
for file in small flow-sequences flow-mappings flow-merges block-sequences block-mappings too-deep-flow; do
  cp "$work/files/$file.yaml" "$work/home/.config/pictitle.yaml"
  times=()
  outcome=
  for _ in $(seq "$rounds"); do
    start=$(date +%s%N)
    set +e
    output=$(cd "$work/cwd" && env -i HOME="$work/home" PATH=/usr/bin:/bin TZ=UTC "$pictitle" 2>&1)
    set -e
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000000 )))
    if [[ "$output" == Usage:* ]]; then
      outcome=decoded
    else
      outcome=${output#* * }  # the message without its timestamp
    fi
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
  size=$(stat -c %s "$work/files/$file.yaml")
  echo "| $file | $size B | $outcome | $median ms |"
  expected=decoded
  [[ $file == too-deep-flow ]] && expected="Error loading config: yaml: line 1: collections nested deeper than $depth levels"
  if [[ "$outcome" != "$expected" ]]; then
    echo "bench/config_nesting.sh: $file: expected \"$expected\"" >&2
    exit 1
  fi
done
