#!/usr/bin/env bash
# Shows that a hostile reply cannot grow the process: pictitle posts a small
# image to a local server that answers with (a) a 2 GiB body and (b) a gzip
# bomb (about 10 MiB that inflate to 10 GiB). Each run must end with
# "reply body too large (over 16 MiB)"; the table gives the peak resident
# memory (GNU time -v) against the target of 48 MiB.
#
# Usage: bench/reply_cap.sh [PATH_TO_PICTITLE]   (default: build/pictitle)
# Needs python3 and /usr/bin/time (Debian's "time" package).
set -euo pipefail

if [[ "${CI:-}" == "true" ]]; then
  echo "bench/reply_cap.sh: not run in CI (it measures memory)" >&2
  exit 0
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pictitle=${1:-"$repo/build/pictitle"}
pictitle=$(cd "$(dirname "$pictitle")" && pwd)/$(basename "$pictitle")
work=$(mktemp -d "${TMPDIR:-/tmp}/pictitle-cap-XXXXXX")
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The server: reads the request, then streams the reply of its mode.
cat >"$work/server.py" <<'PY'
import socket, sys, threading, zlib
mode = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
def gzip_bomb():
    # One gzip member of 10 GiB of zeros, compressed once per MiB.
    out = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = b"\0" * (1 << 20)
    compressed = out.compress(chunk) + out.flush(zlib.Z_FULL_FLUSH)
    yield compressed
    for _ in range(10 * 1024 - 1):
        yield out.compress(chunk) + out.flush(zlib.Z_FULL_FLUSH)
    yield out.flush()
def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(65536)
        head, _, rest = data.partition(b"\r\n\r\n")
        length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
        while len(rest) < length:
            rest += conn.recv(65536)
        if mode == "2gib":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (2 << 30))
            block = b"x" * (1 << 20)
            for _ in range(2048):
                conn.sendall(block)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n")
            for piece in gzip_bomb():
                conn.sendall(piece)
    except OSError:
        pass
    finally:
        conn.close()
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY

mkdir -p "$work/home/.config" "$work/run"
head -c 4096 /dev/urandom >"$work/image.jpg"
printf '| reply | outcome | pictitle peak RSS | target |\n|---|---|---|---|\n'
for mode in 2gib gzip-bomb; do
  python3 "$work/server.py" "$mode" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  port=$(head -n1 "$work/port")
  printf 'endpoint: http://127.0.0.1:%s/v1/chat/completions\napikey: k\nmodel: m\n' \
    "$port" >"$work/home/.config/pictitle.yaml"
  cp "$work/image.jpg" "$work/run/photo.jpg"
  env -i -C "$work/run" "HOME=$work/home" "PATH=/usr/bin:/bin" \
    /usr/bin/time -v -o "$work/time" "$pictitle" photo.jpg >"$work/out" 2>&1 || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  : >"$work/port"
  if ! grep -q 'reply body too large (over 16 MiB)' "$work/out"; then
    echo "bench/reply_cap.sh: unexpected outcome for $mode:" >&2
    cat "$work/out" >&2
    exit 1
  fi
  rss_kib=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time")
  printf '| %s | too large | %s MiB | 48 MiB |\n' "$mode" \
    "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
done
