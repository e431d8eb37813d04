#!/usr/bin/env bash
# The connection limits as a user meets them, with the built binary: a TLS
# handshake the server never answers (a listener that accepts and says
# nothing) and a connection never completed (a listener whose queue is full,
# so that the SYN is dropped). Prints each run's seconds and last line.
#
#   bench/limits.sh [BINARY]   (default build/pictitle)
set -euo pipefail
binary=$(realpath "${1:-build/pictitle}")
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home/.config"
printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9' >"$work/photo.jpg"
python3 - "$work/ports" <<'PY' &
import os, socket, sys, time
silent = socket.socket(); silent.bind(("127.0.0.1", 0)); silent.listen(8)
full = socket.socket(); full.bind(("127.0.0.1", 0)); full.listen(0)
fillers = []
for _ in range(2):
    s = socket.socket(); s.setblocking(False)
    try: s.connect(full.getsockname())
    except BlockingIOError: pass
    fillers.append(s)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("%d %d\n" % (silent.getsockname()[1], full.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(3600)
PY
server=$!
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
read -r silent full <"$work/ports"
run() {
  printf 'apikey: ""\nmodel: m\nendpoint: %s\n' "$2" >"$work/home/.config/pictitle.yaml"
  local start end output
  start=$(date +%s.%N)
  output=$(cd "$work" && HOME=$work/home "$binary" photo.jpg 2>&1 || true)
  end=$(date +%s.%N)
  printf '%-30s %6.1f s  %s\n' "$1" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$(printf '%s\n' "$output" | tail -n 1)"
}
run "handshake never answered" "https://127.0.0.1:$silent/v1/chat/completions"
run "connection never completed" "http://127.0.0.1:$full/v1/chat/completions"
