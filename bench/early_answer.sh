#!/usr/bin/env bash
# Runs pictitle against real servers that answer over HTTP/2 before they
# have read the whole request body: Debian's haproxy (413 for a body over
# 1 MiB, else a 200 chat reply, both at the head), lighttpd
# (server.max-request-size of 1 MiB) and nginx (client_max_body_size 1m on
# /v1; "return 200" with a chat reply on /ok, which never reads the body).
# Every server listens on 127.0.0.1 only, with TLS (h2 and http/1.1 by
# ALPN) and a CA made for the run. Each line shows how many runs ended with
# each outcome line.
#
# Usage: bench/early_answer.sh [PATH_TO_PICTITLE]   (default: build/pictitle)
#   RUNS=20 SIZES="768K 2M 8M 64M" SERVERS="haproxy lighttpd nginx nginx-ok"
# Needs haproxy, lighttpd, nginx (nginx-light will do), openssl, timeout.
set -euo pipefail

if [[ "${CI:-}" == "true" ]]; then
  echo "bench/early_answer.sh: not run in CI (it needs servers installed)" >&2
  exit 0
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pictitle=${1:-"$repo/build/pictitle"}
pictitle=$(cd "$(dirname "$pictitle")" && pwd)/$(basename "$pictitle")
runs=${RUNS:-20}
sizes=${SIZES:-"768K 2M 8M 64M"}
servers=${SERVERS:-"haproxy lighttpd nginx nginx-ok"}
work=$(mktemp -d "${TMPDIR:-/tmp}/pictitle-early-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A CA and a certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=early answer CA" -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=127.0.0.1" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
cat "$work/server.pem" "$work/server.key" >"$work/combined.pem"
chat='{"choices":[{"message":{"content":"early answer"}}]}'

declare -A url
start_haproxy() {
  local port; port=$(free_port)
  cat >"$work/haproxy.cfg" <<EOF
global
  log stdout format raw local0 emerg
defaults
  mode http
  timeout client 30s
  timeout connect 5s
  timeout server 30s
frontend early
  bind 127.0.0.1:$port ssl crt $work/combined.pem alpn h2,http/1.1
  http-request deny deny_status 413 if { req.hdr_val(content-length) gt 1048576 }
  http-request return status 200 content-type application/json string '$chat'
EOF
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  pids+=($!)
  url[haproxy]="https://127.0.0.1:$port/v1"
}

start_lighttpd() {
  local port; port=$(free_port)
  mkdir -p "$work/www"
  printf '#!/bin/sh\ncat >/dev/null\nprintf "Content-Type: application/json\\r\\n\\r\\n%%s" '"'"'%s'"'"'\n' \
    "$chat" >"$work/www/v1.sh"
  chmod +x "$work/www/v1.sh"
  cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.log"
server.modules = ("mod_openssl", "mod_cgi", "mod_rewrite")
ssl.engine = "enable"
ssl.pemfile = "$work/combined.pem"
server.max-request-size = 1024
url.rewrite-once = ("^/v1\$" => "/v1.sh")
cgi.assign = (".sh" => "/bin/sh")
EOF
  lighttpd -D -f "$work/lighttpd.conf" >/dev/null 2>&1 &
  pids+=($!)
  url[lighttpd]="https://127.0.0.1:$port/v1"
}

start_nginx() {
  local port; port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<EOF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    default_type application/json;
    location /v1 { client_max_body_size 1m; proxy_pass http://127.0.0.1:1; }
    location /ok { client_max_body_size 0; return 200 '$chat'; }
  }
}
EOF
  nginx -c "$work/nginx.conf" -p "$work/nginx" >/dev/null 2>&1 &
  pids+=($!)
  url[nginx]="https://127.0.0.1:$port/v1"
  url[nginx-ok]="https://127.0.0.1:$port/ok"
}

for server in $servers; do
  case "$server" in
    haproxy) start_haproxy ;;
    lighttpd) start_lighttpd ;;
    nginx) [[ -n "${url[nginx]:-}" ]] || start_nginx ;;
    nginx-ok) [[ -n "${url[nginx-ok]:-}" ]] || start_nginx ;;
    *) echo "unknown server $server" >&2; exit 2 ;;
  esac
done
sleep 1

mkdir -p "$work/home/.config" "$work/run"
for server in $servers; do
  cat >"$work/home/.config/pictitle.yaml" <<EOF
apikey: "sk-early-answer-test"
model: test
endpoint: ${url[$server]}
temperature: 0.2
EOF
  for size in $sizes; do
    declare -A outcomes=()
    for ((i = 0; i < runs; i++)); do
      rm -rf "$work/run"/*
      head -c "$size" /dev/urandom >"$work/run/image.jpg"
      line=$(cd "$work/run" && env -i HOME="$work/home" PATH="$PATH" \
        SSL_CERT_FILE="$work/ca.pem" timeout 300 "$pictitle" image.jpg 2>&1 |
        sed -e "s|${url[$server]}|URL|g" -e 's|from image.jpg .*|from image.jpg (renamed)|' | head -n 1) || true
      outcomes["$line"]=$((${outcomes["$line"]:-0} + 1))
    done
    for line in "${!outcomes[@]}"; do
      printf '%-9s %5s %3d/%d  %s\n' "$server" "$size" "${outcomes[$line]}" "$runs" "$line"
    done
    unset outcomes
  done
done
