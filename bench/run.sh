#!/usr/bin/env bash
# Benchmarks pictitle against curl posting the same body to a local
# chat-completions endpoint on 127.0.0.1, over http, over https with
# HTTP/1.1 and over https with HTTP/2: wall time as the median of paired ratios pictitle / curl with its
# interquartile range, and the peak resident memory of both. Prints the
# rate of the body producers (bench/body_bench.cpp) and a Markdown table.
#
# Usage: bench/run.sh [PATH_TO_PICTITLE]      (default: build/pictitle,
#                                              built first when missing)
# Environment: SIZES (default "100K 1M 16M 64M 256M"), ROUNDS (default 31),
# PROTOCOLS (default "http https1 https": http, https with HTTP/1.1 (the
# server offers nothing else by ALPN), https with HTTP/2).
# Needs g++, curl, base64, openssl and the OpenSSL and nghttp2 headers.
set -euo pipefail

if [[ "${CI:-}" == "true" ]]; then
  echo "bench/run.sh: not run in CI (it measures time and memory)" >&2
  exit 0
fi

# As root, the https runs trust the bench CA through the system's own store:
# the script runs in a private mount namespace where a copy of
# /etc/ssl/certs with the CA added is mounted over it, so both tools use
# their default trust settings and pay their usual price for them. Nothing
# outside the namespace changes. In a chroot the root is no mount point, so
# its mounts cannot be made private from inside; there the namespace is
# used only when the mount that holds /etc/ssl/certs already shares no
# mount events (no "shared:" tag in the init process's mount table).
store_mount_unshared() {
  local fd id
  exec {fd}</etc/ssl/certs || return 1
  id=$(awk '$1 == "mnt_id:" { print $2 }' "/proc/self/fdinfo/$fd")
  exec {fd}<&-
  [[ -n "$id" && -r /proc/1/mountinfo ]] || return 1
  awk -v id="$id" '$1 == id { found = 1; for (i = 7; i <= NF && $i != "-"; i++) if ($i ~ /^shared:/) shared = 1 }
    END { exit !(found && !shared) }' /proc/1/mountinfo
}
if [[ -z "${PICTITLE_BENCH_NAMESPACE:-}" && $(id -u) -eq 0 ]] && command -v unshare >/dev/null &&
   [[ -d /etc/ssl/certs ]]; then
  if unshare -m --propagation private true 2>/dev/null; then
    export PICTITLE_BENCH_NAMESPACE=1
    exec unshare -m --propagation private "$0" "$@"
  elif store_mount_unshared && unshare -m --propagation unchanged true 2>/dev/null; then
    export PICTITLE_BENCH_NAMESPACE=1
    exec unshare -m --propagation unchanged "$0" "$@"
  fi
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pictitle=${1:-"$repo/build/pictitle"}
sizes=${SIZES:-"100K 1M 16M 64M 256M"}
rounds=${ROUNDS:-31}
protocols=${PROTOCOLS:-"http https1 https"}
for protocol in $protocols; do
  case $protocol in
    http | https1 | https) ;;
    *) echo "bench/run.sh: unknown protocol '$protocol' (http, https1, https)" >&2; exit 1 ;;
  esac
done

for tool in g++ curl base64 openssl; do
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
build_dir=$(dirname "$pictitle")

work=$(mktemp -d "${TMPDIR:-/tmp}/pictitle-bench-XXXXXX")
server_pids=()
mounted=
cleanup() {
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "$mounted" ]]; then umount /etc/ssl/certs 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -std=c++20 -o "$work/bench_server" "$repo/bench/bench_server.cpp" -lssl -lcrypto -lnghttp2
g++ -O2 -std=c++20 -o "$work/measure" "$repo/bench/measure.cpp"

# The producers' rate, when pictitle's build tree can build the benchmark.
if [[ -f "$build_dir/CMakeCache.txt" ]] &&
   cmake --build "$build_dir" -j8 --target body_bench >/dev/null 2>&1; then
  echo "body producers (bench/body_bench.cpp, 64 MiB image):" >&2
  "$build_dir/body_bench" 64 | sed 's/^/  /' >&2
fi

# A CA made for this run, and a server certificate for 127.0.0.1.
make_certificates() {
  local dir=$work/tls
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=pictitle bench CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=127.0.0.1" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext" -out "$dir/server.pem" 2>/dev/null
}

# Starts a bench server (`$1`: log file, then optional cert and key); sets
# `port`.
start_server() {
  local log=$1
  shift
  : >"$log"
  "$work/bench_server" "$log" "$@" >"$log.port" &
  server_pids+=($!)
  for _ in $(seq 100); do [[ -s "$log.port" ]] && break; sleep 0.05; done
  port=$(head -n1 "$log.port")
  [[ -n "$port" ]] || { echo "bench/run.sh: the bench server did not start" >&2; exit 1; }
}

trust_env=()
trust_note="-"
if [[ " $protocols " == *" https"* ]]; then
  make_certificates
  if [[ -n "${PICTITLE_BENCH_NAMESPACE:-}" && -d /etc/ssl/certs ]]; then
    store=$work/store
    mkdir "$store"
    cp -a /etc/ssl/certs/. "$store/"
    cp "$work/tls/ca.pem" "$store/pictitle-bench-ca.pem"
    ln -s pictitle-bench-ca.pem "$store/$(openssl x509 -hash -noout -in "$work/tls/ca.pem").0"
    if [[ -f /etc/ssl/certs/ca-certificates.crt ]]; then
      cat /etc/ssl/certs/ca-certificates.crt "$work/tls/ca.pem" >"$store/ca-certificates.crt"
    fi
    mount --bind "$store" /etc/ssl/certs
    mounted=1
    trust_note="the system store (/etc/ssl/certs with the bench CA added, in a private mount namespace)"
  else
    trust_env=("SSL_CERT_FILE=$work/tls/ca.pem")
    trust_note="SSL_CERT_FILE with the bench CA alone, for both tools (no private mount namespace: the system store's cost is not measured)"
  fi
fi

mkdir -p "$work/home/.config"
# The instruction the program sends, so that curl posts a body of the same bytes.
instruction='Suggest a useful, descriptive, and unique filename for this image, considering its content and context. Only provide the filename, no other text or explanation. Do not include the file extension.'

# Runs `$2...` in directory `$1` under the timer with only what the program
# needs in its environment (no proxy variables); both tools start the same
# way. The timer appends "WALL_US MAXRSS_KIB" to $report.
run_measured() {
  local dir=$1
  shift
  env -i -C "$dir" "HOME=$work/home" "PATH=/usr/bin:/bin" "TZ=UTC" ${trust_env[@]+"${trust_env[@]}"} \
    "$work/measure" "$report" "$@"
}

# Checks that exactly one more request, of the prebuilt body's length and
# over the expected protocol, was served since the log had `$1` lines.
check_logged() {
  local lines=$1 who=$2 last
  if [[ $(wc -l <"$log") -ne $((lines + 1)) ]]; then
    echo "bench/run.sh: the server did not serve exactly one request from $who" >&2
    exit 1
  fi
  last=$(tail -n1 "$log")
  if [[ "$last" != "POST /v1/chat/completions $expected_length $wire" ]]; then
    echo "bench/run.sh: $who sent '$last', expected a POST of $expected_length bytes over $wire" >&2
    exit 1
  fi
}

# One pictitle run on the image in the scratch directory; checks that the
# exchange happened and the image was renamed, then renames it back (not
# timed).
run_pictitle() {
  local logged
  logged=$(wc -l <"$log")
  report=$work/pictitle.times
  if ! run_measured "$work/scratch" "$pictitle" image.jpg >"$work/out" 2>&1 ||
     [[ ! -e "$work/scratch/bench.jpg" || -e "$work/scratch/image.jpg" ]]; then
    echo "bench/run.sh: pictitle did not complete the exchange; it printed:" >&2
    cat "$work/out" >&2
    exit 1
  fi
  mv "$work/scratch/bench.jpg" "$work/scratch/image.jpg"
  check_logged "$logged" pictitle
}

run_curl() {
  local logged
  logged=$(wc -l <"$log")
  report=$work/curl.times
  local version=--http1.1
  [[ $wire == h2 ]] && version=--http2
  if ! run_measured "$work" curl -q -sS --fail "$version" --noproxy '*' -o /dev/null -X POST \
       -H 'Content-Type: application/json' -H 'Authorization: Bearer bench-key' \
       --data-binary "@$body" "$endpoint" >"$work/out" 2>&1; then
    echo "bench/run.sh: curl failed:" >&2
    cat "$work/out" >&2
    exit 1
  fi
  check_logged "$logged" curl
}

# Quantiles of the numbers on standard input (linear between order
# statistics): prints "Q1 MEDIAN Q3".
quartiles() {
  sort -g | awk '
    function q(p,   h, i) { h = (NR - 1) * p + 1; i = int(h); return (i >= NR) ? v[NR] : v[i] + (h - i) * (v[i + 1] - v[i]) }
    { v[NR] = $1 }
    END { printf "%.4f %.4f %.4f\n", q(0.25), q(0.5), q(0.75) }'
}

bytes_of() {
  case $1 in
    *K) echo $((${1%K} * 1024)) ;;
    *M) echo $((${1%M} * 1024 * 1024)) ;;
    *) echo "$1" ;;
  esac
}

echo "pictitle: $pictitle ($("$pictitle" --version | tr '\n' ' ' | sed 's/ $//'))" >&2
echo "curl: $(curl --version | head -n1)" >&2
if [[ -r /etc/os-release ]]; then echo "system: $(. /etc/os-release && echo "$PRETTY_NAME")" >&2; fi
echo "rounds: $rounds, interleaved, the order swapped every round; https trust: $trust_note" >&2
echo
echo "| protocol | image | body | pictitle median | curl median | ratio median | ratio IQR | pictitle peak RSS | curl peak RSS | targets |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for protocol in $protocols; do
  log=$work/server-$protocol.log
  case $protocol in
    https)
      start_server "$log" "$work/tls/server.pem" "$work/tls/server.key"
      wire=h2 scheme=https shown="https, HTTP/2" ;;
    https1)
      start_server "$log" "$work/tls/server.pem" "$work/tls/server.key" http/1.1
      wire=http/1.1 scheme=https shown="https, HTTP/1.1" ;;
    *)
      start_server "$log"
      wire=http/1.1 scheme=http shown="http" ;;
  esac
  endpoint="$scheme://127.0.0.1:$port/v1/chat/completions"
  cat >"$work/home/.config/pictitle.yaml" <<EOF
endpoint: $endpoint
apikey: bench-key
model: m
EOF
  for size in $sizes; do
    image_bytes=$(bytes_of "$size")
    rm -rf "$work/scratch"
    mkdir "$work/scratch"
    head -c "$image_bytes" /dev/urandom >"$work/scratch/image.jpg"
    body=$work/body.json
    {
      printf '{"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"%s"},{"type":"image_url","image_url":{"url":"data:image/jpg;base64,' "$instruction"
      base64 -w0 "$work/scratch/image.jpg"
      printf '"}}]}]}'
    } >"$body"
    expected_length=$(stat -c %s "$body")

    # A warm-up run of each (not counted), then the paired rounds.
    : >"$work/pictitle.times"; : >"$work/curl.times"
    run_pictitle; run_curl
    : >"$work/pictitle.times"; : >"$work/curl.times"
    for ((round = 0; round < rounds; round++)); do
      if ((round % 2 == 0)); then run_pictitle; run_curl; else run_curl; run_pictitle; fi
    done
    read -r _ p_median _ < <(awk '{ print $1 }' "$work/pictitle.times" | quartiles)
    read -r _ c_median _ < <(awk '{ print $1 }' "$work/curl.times" | quartiles)
    read -r q1 ratio q3 < <(paste -d' ' "$work/pictitle.times" "$work/curl.times" |
                            awk '{ printf "%.6f\n", $1 / $3 }' | quartiles)
    p_rss=$(awk 'm < $2 { m = $2 } END { print m }' "$work/pictitle.times")
    c_rss=$(awk 'm < $2 { m = $2 } END { print m }' "$work/curl.times")
    verdict=$(awk -v r="$ratio" -v rss="$p_rss" -v bytes="$image_bytes" 'BEGIN {
      limit = (bytes < 1048576) ? 1.10 : 1.00
      out = (r <= limit) ? "ratio ok" : "ratio OVER " limit
      out = out ", " ((rss <= 16 * 1024) ? "RSS ok" : "RSS OVER 16 MiB")
      print out }')
    awk -v proto="$shown" -v size="$size" -v body="$expected_length" -v p="$p_median" \
        -v c="$c_median" -v r="$ratio" -v q1="$q1" -v q3="$q3" -v prss="$p_rss" \
        -v crss="$c_rss" -v verdict="$verdict" 'BEGIN {
      printf "| %s | %s | %.1f MiB | %.1f ms | %.1f ms | %.3f | %.3f-%.3f | %.1f MiB | %.1f MiB | %s |\n",
        proto, substr(size, 1, length(size) - 1) " " substr(size, length(size)) "iB", body / 1048576, p / 1000, c / 1000, r, q1, q3, prss / 1024, crss / 1024, verdict }'
    rm -f "$body"
  done
done
