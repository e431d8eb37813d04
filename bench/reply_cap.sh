#!/usr/bin/env bash
# Shows that no reply can grow the process past its target: pictitle posts
# a small image to a local server that answers, in turn, with
#  - a 2 GiB body and a gzip bomb (about 10 MiB that inflate to 10 GiB):
#    both must end with "reply body too large (over 16 MiB)";
#  - replies of exactly 16 MiB, the most that is read: a suggestion of that
#    length (the rename then fails with "file name too long"), the same
#    gzip-encoded, an error body, an error body that echoes the API key in
#    the forms a server may write it, a suggestion written as JSON escapes,
#    and one written as bytes that are not UTF-8 (each becomes U+FFFD, three
#    bytes, so the content would pass the cap: it is refused), a good choice
#    followed by millions of empty ones, and arrays nested 16 million deep;
#  - a reply of 5 MiB of bytes that are not UTF-8: 15 MiB once decoded;
#  - a reply whose message gives "content" twice, each 5.3 MiB of bytes that
#    are not UTF-8 (16 MiB once decoded): the last one is kept.
# Every line must hold its expected outcome and no form of the key. The
# table gives the peak resident memory (GNU time -v) and the wall time
# against the target of 48 MiB.
#
# Usage: bench/reply_cap.sh [PATH_TO_PICTITLE]   (default: build/pictitle)
#        CASES="error-16m suggestion-16m" bench/reply_cap.sh
# Needs python3 and /usr/bin/time (Debian's "time" package).
set -euo pipefail

if [[ "${CI:-}" == "true" ]]; then
  echo "bench/reply_cap.sh: not run in CI (it measures memory)" >&2
  exit 0
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pictitle=${1:-"$repo/build/pictitle"}
pictitle=$(cd "$(dirname "$pictitle")" && pwd)/$(basename "$pictitle")
cases=${CASES:-"2gib gzip-bomb suggestion-16m suggestion-16m-gzip error-16m key-echo-16m escaped-16m not-utf8-5m content-twice not-utf8-16m choices-16m nested-16m"}
work=$(mktemp -d "${TMPDIR:-/tmp}/pictitle-cap-XXXXXX")
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A key with a slash, which PHP's JSON encoder writes as "\/", and with
# characters that percent-encoding changes.
key='sk-bench/Key+0123456789=abcdefghij'

# The server: reads the request, then sends the reply of its mode.
cat >"$work/server.py" <<'PY'
import gzip, socket, sys, threading, urllib.parse, zlib
mode, key = sys.argv[1], sys.argv[2]
cap = 16 << 20
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)

def gzip_bomb():
    # One gzip member of 10 GiB of zeros, compressed once per MiB.
    out = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = b"\0" * (1 << 20)
    yield out.compress(chunk) + out.flush(zlib.Z_FULL_FLUSH)
    for _ in range(10 * 1024 - 1):
        yield out.compress(chunk) + out.flush(zlib.Z_FULL_FLUSH)
    yield out.flush()

def fill(unit, size, pad=b"a"):
    # `unit` repeated to `size` bytes, never cut inside a unit.
    count = size // len(unit)
    return unit * count + pad * (size - count * len(unit))

def suggestion(inner, size=cap):
    # A reply of exactly `size` bytes whose content is `inner` repeated.
    head = b'{"choices":[{"message":{"content":"'
    tail = b'"}}]}'
    return head + fill(inner, size - len(head) - len(tail)) + tail

def echoes():
    # The key as servers echo it: as sent, JSON-escaped (slash and every
    # character as \uXXXX, in either case), percent-encoded.
    k = key.encode()
    forms = [b"Authorization: Bearer " + k, k.replace(b"/", b"\\/"),
             b"".join(b"\\u%04x" % c for c in k),
             b"".join(b"\\u%04X" % c for c in k),
             urllib.parse.quote(key, safe="").encode()]
    return b"".join(b"[" + f + b"] " for f in forms)

def reply():
    if mode == "suggestion-16m" or mode == "suggestion-16m-gzip":
        return 200, suggestion(b"a")
    if mode == "error-16m":
        return 500, fill(b"x", cap)
    if mode == "key-echo-16m":
        return 401, fill(echoes(), cap)
    if mode == "escaped-16m":
        return 200, suggestion(b'\\u00e9\\/\\"\\ud83d\\ude00')
    if mode == "not-utf8-16m":
        return 200, suggestion(b"\xff")
    if mode == "not-utf8-5m":
        # Just under what decodes within the cap: 15 MiB of U+FFFD.
        return 200, suggestion(b"\xff", 5 << 20)
    if mode == "content-twice":
        # Each content just under what decodes within the cap.
        half = b"\xff" * (cap // 3 - 16)
        return 200, (b'{"choices":[{"message":{"content":"' + half +
                     b'","content":"' + half + b'"}}]}')
    if mode == "choices-16m":
        # Millions of empty choices after a good one.
        head = b'{"choices":[{"message":{"content":"x"}}'
        return 200, head + fill(b",{}", cap - len(head) - 2, b" ") + b"]}"
    if mode == "nested-16m":
        # Arrays nested 16 million deep: a syntax error at the very end.
        return 200, b"[" * (cap - 1) + b"}"
    raise SystemExit("unknown mode " + mode)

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
        elif mode == "gzip-bomb":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n")
            for piece in gzip_bomb():
                conn.sendall(piece)
        else:
            status, body = reply()
            extra = b""
            if mode.endswith("-gzip"):
                body = gzip.compress(body)
                extra = b"Content-Encoding: gzip\r\n"
            conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\n%s\r\n" % (status, len(body), extra) + body)
    except OSError:
        pass
    finally:
        conn.close()

while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY

# What each run's line must hold, and its outcome as the table shows it.
expected() {
  case "$1" in
    2gib | gzip-bomb) echo 'error reading response body: reply body too large (over 16 MiB)' ;;
    suggestion-16m | suggestion-16m-gzip | escaped-16m | not-utf8-5m | content-twice) echo ': file name too long' ;;
    not-utf8-16m) echo 'error unmarshalling response: content too large (over 16 MiB)' ;;
    error-16m) echo 'Error getting suggested filename: API error (status 500): xxx' ;;
    choices-16m) echo "Successfully renamed 'photo.jpg' to 'x.jpg'" ;;
    nested-16m) echo "error unmarshalling response: invalid character '}' looking for beginning of value" ;;
    key-echo-16m) echo 'Error getting suggested filename: API error (status 401): [Authorization: Bearer ***] [***] [***] [***] [***] [' ;;
  esac
}
outcome() {
  case "$1" in
    2gib | gzip-bomb) echo 'too large' ;;
    error-16m | key-echo-16m) echo 'API error' ;;
    choices-16m) echo 'renamed' ;;
    not-utf8-16m) echo 'content too large' ;;
    nested-16m) echo 'syntax error' ;;
    *) echo 'file name too long' ;;
  esac
}

mkdir -p "$work/home/.config" "$work/run"
head -c 4096 /dev/urandom >"$work/image.jpg"
printf '| reply | outcome | line | pictitle peak RSS | wall time | target |\n|---|---|---|---|---|---|\n'
failed=0
for mode in $cases; do
  python3 "$work/server.py" "$mode" "$key" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  port=$(head -n1 "$work/port")
  printf 'endpoint: http://127.0.0.1:%s/v1/chat/completions\napikey: "%s"\nmodel: m\n' \
    "$port" "$key" >"$work/home/.config/pictitle.yaml"
  cp "$work/image.jpg" "$work/run/photo.jpg"
  env -i -C "$work/run" "HOME=$work/home" "PATH=/usr/bin:/bin" \
    /usr/bin/time -v -o "$work/time" "$pictitle" photo.jpg >"$work/out" 2>&1 || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  : >"$work/port"
  want=$(expected "$mode")
  seen=$(outcome "$mode")
  if ! grep -qF -- "$want" "$work/out"; then
    echo "bench/reply_cap.sh: unexpected outcome for $mode (wanted: $want):" >&2
    head -c 600 "$work/out" >&2
    echo >&2
    seen="UNEXPECTED"
    failed=1
  elif grep -qF -- "Key+0123456789" "$work/out" || grep -qiF -- "Key%2B0123456789" "$work/out" ||
    grep -qiF -- '\u0030\u0031\u0032\u0033' "$work/out"; then
    echo "bench/reply_cap.sh: the key shows in the line for $mode" >&2
    seen="KEY SHOWN"
    failed=1
  fi
  rss_kib=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time")
  wall=$(awk '/Elapsed \(wall clock\)/ {print $NF}' "$work/time")
  bytes=$(wc -c <"$work/out")
  printf '| %s | %s | %s MiB | %s MiB | %s s | 48 MiB |\n' "$mode" "$seen" \
    "$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')" \
    "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')" "${wall#0:}"
done
exit "$failed"
