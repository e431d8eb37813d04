#!/usr/bin/env bash
# Benchmarks pictitle against a local chat-completions endpoint on 127.0.0.1:
# peak resident memory (GNU time -v) and wall time against curl posting the
# same body, for images of random bytes. Prints a Markdown table.
#
# Usage: bench/run.sh [PATH_TO_PICTITLE]      (default: build/pictitle,
#                                              built first when missing)
# Environment: SIZES_MIB (default "1 16 64"), ROUNDS (default 11).
# Needs g++, curl, base64 and /usr/bin/time (Debian's "time" package).
set -euo pipefail

if [[ "${CI:-}" == "true" ]]; then
  echo "bench/run.sh: not run in CI (it measures time and memory)" >&2
  exit 0
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pictitle=${1:-"$repo/build/pictitle"}
sizes=${SIZES_MIB:-"1 16 64"}
rounds=${ROUNDS:-11}
gnu_time=/usr/bin/time

for tool in g++ curl base64 "$gnu_time"; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing" >&2; exit 1; }
done
if [[ ! -x "$pictitle" ]]; then
  if [[ $# -gt 0 ]]; then
    echo "bench/run.sh: $pictitle is not an executable" >&2
    exit 1
  fi
  echo "building pictitle ..." >&2
  cmake -S "$repo" -B "$repo/build" >/dev/null
  cmake --build "$repo/build" -j8 --target pictitle >/dev/null
fi
pictitle=$(cd "$(dirname "$pictitle")" && pwd)/$(basename "$pictitle")

work=$(mktemp -d "${TMPDIR:-/tmp}/pictitle-bench-XXXXXX")
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -std=c++20 -o "$work/bench_server" "$repo/bench/bench_server.cpp"
: >"$work/server.log"
"$work/bench_server" "$work/server.log" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
[[ -n "$port" ]] || { echo "bench/run.sh: the bench server did not start" >&2; exit 1; }
endpoint="http://127.0.0.1:$port/v1/chat/completions"

mkdir -p "$work/home/.config"
cat >"$work/home/.config/pictitle.yaml" <<EOF
endpoint: $endpoint
apikey: bench-key
model: m
EOF

# The instruction the program sends, so that curl posts a body of the same bytes.
instruction='Suggest a useful, descriptive, and unique filename for this image, considering its content and context. Only provide the filename, no other text or explanation. Do not include the file extension.'

# Runs `$2...` in directory `$1` with only what the program needs in its
# environment (no proxy variables); both sides start the same way.
run_in() {
  local dir=$1
  shift
  env -i -C "$dir" "HOME=$work/home" "PATH=/usr/bin:/bin" "TZ=UTC" "$@"
}

now_ns() { date +%s%N; }

# Runs pictitle on a fresh copy of the image in an empty working directory
# (the copy is not timed) and checks that the exchange really happened:
# the image was renamed and the server read a body of the expected length.
# Prints the elapsed nanoseconds; with a second argument, writes GNU time's
# report there.
run_pictitle() {
  local image=$1 report=${2:-}
  rm -rf "$work/scratch"
  mkdir "$work/scratch"
  cp "$image" "$work/scratch/image.jpg"
  local before after logged
  logged=$(wc -l <"$work/server.log")
  before=$(now_ns)
  if [[ -n "$report" ]]; then
    run_in "$work/scratch" "$gnu_time" -v -o "$report" "$pictitle" image.jpg >"$work/out" 2>&1
  else
    run_in "$work/scratch" "$pictitle" image.jpg >"$work/out" 2>&1
  fi
  after=$(now_ns)
  if [[ ! -e "$work/scratch/bench.jpg" || -e "$work/scratch/image.jpg" ]]; then
    echo "bench/run.sh: pictitle did not complete the exchange; it printed:" >&2
    cat "$work/out" >&2
    exit 1
  fi
  check_logged "$logged" "pictitle"
  echo $((after - before))
}

run_curl() {
  local body=$1 report=${2:-} before after logged
  logged=$(wc -l <"$work/server.log")
  local cmd=(curl -sS --fail --noproxy '*' -o /dev/null -X POST
             -H 'Content-Type: application/json' -H 'Authorization: Bearer bench-key'
             -H 'Expect:' --data-binary "@$body" "$endpoint")
  before=$(now_ns)
  if [[ -n "$report" ]]; then
    run_in "$work" "$gnu_time" -v -o "$report" "${cmd[@]}"
  else
    run_in "$work" "${cmd[@]}"
  fi
  after=$(now_ns)
  check_logged "$logged" "curl"
  echo $((after - before))
}

# Checks that exactly one more request, of the prebuilt body's length, was
# served since the log had `$1` lines.
check_logged() {
  local lines=$1 who=$2 last
  if [[ $(wc -l <"$work/server.log") -ne $((lines + 1)) ]]; then
    echo "bench/run.sh: the server did not serve exactly one request from $who" >&2
    exit 1
  fi
  last=$(tail -n1 "$work/server.log")
  if [[ "$last" != "POST /v1/chat/completions $expected_length" ]]; then
    echo "bench/run.sh: $who sent '$last', expected a POST of $expected_length bytes" >&2
    exit 1
  fi
}

max_rss_kib() { sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1"; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "pictitle: $pictitle" >&2
echo "rounds: $rounds; server: $endpoint" >&2
echo
echo "| image | body | pictitle peak RSS | target (image + 16 MiB) | curl peak RSS | pictitle median | curl median | median ratio (target <= 1.25) |"
echo "|---|---|---|---|---|---|---|---|"
for mib in $sizes; do
  image="$work/image-$mib.jpg"
  body="$work/body-$mib.json"
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$image"
  {
    printf '{"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"%s"},{"type":"image_url","image_url":{"url":"data:image/jpg;base64,' "$instruction"
    base64 -w0 "$image"
    printf '"}}]}]}'
  } >"$body"
  expected_length=$(stat -c %s "$body")

  # Memory, one run each (also a warm-up and a check of both paths).
  run_pictitle "$image" "$work/time-pictitle" >/dev/null
  run_curl "$body" "$work/time-curl" >/dev/null
  rss=$(max_rss_kib "$work/time-pictitle")
  curl_rss=$(max_rss_kib "$work/time-curl")
  target_kib=$(((mib + 16) * 1024))

  # Wall time, alternating, the order swapped every round.
  : >"$work/ratios"; : >"$work/p"; : >"$work/c"
  for ((round = 0; round < rounds; round++)); do
    if ((round % 2 == 0)); then
      p=$(run_pictitle "$image"); c=$(run_curl "$body")
    else
      c=$(run_curl "$body"); p=$(run_pictitle "$image")
    fi
    echo "$p" >>"$work/p"
    echo "$c" >>"$work/c"
    awk -v p="$p" -v c="$c" 'BEGIN { printf "%.4f\n", p / c }' >>"$work/ratios"
  done
  p_ms=$(median <"$work/p" | awk '{ printf "%.1f", $1 / 1e6 }')
  c_ms=$(median <"$work/c" | awk '{ printf "%.1f", $1 / 1e6 }')
  ratio=$(median <"$work/ratios")
  mem_mark=$([[ $rss -le $target_kib ]] && echo ok || echo OVER)
  ratio_mark=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.25) ? "ok" : "OVER" }')
  printf '| %d MiB | %.1f MiB | %.1f MiB %s | %d MiB | %.1f MiB | %s ms | %s ms | %.3f %s |\n' \
    "$mib" "$(awk -v b="$expected_length" 'BEGIN { print b / 1048576 }')" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$mem_mark" $((mib + 16)) \
    "$(awk -v k="$curl_rss" 'BEGIN { print k / 1024 }')" "$p_ms" "$c_ms" "$ratio" "$ratio_mark"
  rm -f "$image" "$body"
done
