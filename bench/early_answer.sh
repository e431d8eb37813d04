#!/usr/bin/env bash
# Runs pictitle against real servers that answer over HTTP/2 before they
# have read the whole request body: Debian's haproxy (413 for a body over
# 1 MiB, else a 200 chat reply, both at the head), lighttpd
# (server.max-request-size of 1 MiB), nginx (client_max_body_size 1m on
# /v1; "return 200" with a chat reply on /ok, which never reads the body),
# apache2 with mod_http2 (LimitRequestBody 1 MiB), caddy (413 at the head
# for a Content-Length of 1 MB or more), h2o (limit-request-body 1 MiB)
# and nghttpd --early-response (a 200 chat reply at the head). Over TLS
# with HTTP/1.1 alone: haproxy-h1 (413 for a body over 1 MiB, else a 200
# chat reply, at the head) and haproxy-h1-ok (a 200 chat reply at the head
# for every body). Through a proxy: tinyproxy, which refuses the request's
# proxy credentials with 407 (the endpoint over http, the proxy from
# HTTP_PROXY). A resend: caddy-resend, caddy with request_body max_size
# 1MB in front of a backend that answers 100-continue and reads the body;
# over HTTP/2 the first request fails, the resend over HTTP/1.1 gets
# caddy's 502. Every server listens on 127.0.0.1 only, with TLS (h2 and
# http/1.1 by ALPN, where the server speaks both) and a CA made for the
# run, tinyproxy without. Each line shows how many
# runs ended with each outcome line and how many connections each of those
# runs opened ("?" without strace): one request each, except the one on
# which libcurl was stopped from sending a refused stream again, which
# carries none.
#
# Usage: bench/early_answer.sh [PATH_TO_PICTITLE]   (default: build/pictitle)
#   RUNS=20 SIZES="768K 2M 8M 64M" STRACE=1 \
#   SERVERS="haproxy lighttpd nginx nginx-ok apache caddy h2o nghttpd
#            haproxy-h1 haproxy-h1-ok tinyproxy caddy-resend"
# PICTITLE_WRAPPER, when set, is a command put in front of pictitle (such
# as one that runs it inside a chroot that sees the same paths).
# Needs openssl, timeout and the servers asked for: haproxy, lighttpd with
# lighttpd-mod-openssl, nginx (nginx-light will do), apache2, caddy, h2o,
# nghttpd (nghttp2-server), tinyproxy, python3; strace to count requests
# (STRACE=0 runs without it, as strace changes the timing).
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
servers=${SERVERS:-"haproxy lighttpd nginx nginx-ok apache caddy h2o nghttpd haproxy-h1 haproxy-h1-ok tinyproxy caddy-resend"}
wrapper=${PICTITLE_WRAPPER:-}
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
declare -A proxy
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

# TLS with HTTP/1.1 alone: the 413 or 200 comes while the body is being sent.
start_haproxy_h1() {
  local port ok; port=$(free_port); ok=$(free_port)
  cat >"$work/haproxy-h1.cfg" <<EOF
global
  log stdout format raw local0 emerg
defaults
  mode http
  timeout client 30s
  timeout connect 5s
  timeout server 30s
frontend early
  bind 127.0.0.1:$port ssl crt $work/combined.pem alpn http/1.1
  http-request deny deny_status 413 if { req.hdr_val(content-length) gt 1048576 }
  http-request return status 200 content-type application/json string '$chat'
frontend ok
  bind 127.0.0.1:$ok ssl crt $work/combined.pem alpn http/1.1
  http-request return status 200 content-type application/json string '$chat'
EOF
  haproxy -db -f "$work/haproxy-h1.cfg" >"$work/haproxy-h1.log" 2>&1 &
  pids+=($!)
  url[haproxy-h1]="https://127.0.0.1:$port/v1"
  url[haproxy-h1-ok]="https://127.0.0.1:$ok/v1"
}

# tinyproxy wants credentials the request does not carry: 407 at the head,
# then it closes the connection with the body still coming. The endpoint's
# host is never resolved.
start_tinyproxy() {
  local port; port=$(free_port)
  cat >"$work/tinyproxy.conf" <<EOF
Port $port
Listen 127.0.0.1
Timeout 30
LogLevel Critical
MaxClients 20
BasicAuth pictitle right-password
EOF
  tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 &
  pids+=($!)
  url[tinyproxy]="http://model.invalid/v1"
  proxy[tinyproxy]="http://127.0.0.1:$port"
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

start_apache() {
  local port; port=$(free_port)
  local mods=/usr/lib/apache2/modules
  mkdir -p "$work/apache" "$work/www"
  # The workers run as www-data.
  chmod a+rx "$work" "$work/www"
  printf '%s' "$chat" >"$work/www/v1"
  cat >"$work/apache/httpd.conf" <<EOF
ServerRoot "$work/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$work/apache/httpd.pid"
DefaultRuntimeDir "$work/apache"
ErrorLog "$work/apache/error.log"
User www-data
Group www-data
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule socache_shmcb_module $mods/mod_socache_shmcb.so
LoadModule ssl_module $mods/mod_ssl.so
LoadModule http2_module $mods/mod_http2.so
Protocols h2 http/1.1
SSLEngine on
SSLCertificateFile "$work/server.pem"
SSLCertificateKeyFile "$work/server.key"
DocumentRoot "$work/www"
<Directory "$work/www">
  Require all granted
</Directory>
LimitRequestBody 1048576
EOF
  apache2 -DFOREGROUND -f "$work/apache/httpd.conf" >/dev/null 2>&1 &
  pids+=($!)
  url[apache]="https://127.0.0.1:$port/v1"
}

# caddy answers at the head: 413 for a Content-Length of 7 digits or more
# (1 MB and over), else the chat reply.
start_caddy() {
  local port; port=$(free_port)
  mkdir -p "$work/caddy"
  cat >"$work/caddy/Caddyfile" <<EOF
{
  admin off
  auto_https off
  storage file_system $work/caddy
}
https://127.0.0.1:$port {
  tls $work/server.pem $work/server.key
  @big header_regexp Content-Length ^[0-9]{7,}\$
  respond @big "Request Entity Too Large" 413
  respond \`$chat\` 200
}
EOF
  HOME="$work/caddy" XDG_DATA_HOME="$work/caddy" XDG_CONFIG_HOME="$work/caddy" \
    caddy run --adapter caddyfile --config "$work/caddy/Caddyfile" >"$work/caddy/log" 2>&1 &
  pids+=($!)
  url[caddy]="https://127.0.0.1:$port/v1"
}

# caddy limits the body and passes Expect: 100-continue on to its backend,
# which answers 100 and reads the body; caddy then answers 502.
start_caddy_resend() {
  local port backend; port=$(free_port); backend=$(free_port)
  mkdir -p "$work/caddy-resend"
  cat >"$work/backend.py" <<EOF
import http.server
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b'$chat'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", $backend), Handler).serve_forever()
EOF
  python3 "$work/backend.py" >"$work/backend.log" 2>&1 &
  pids+=($!)
  cat >"$work/caddy-resend/Caddyfile" <<EOF
{
  admin off
  auto_https off
  storage file_system $work/caddy-resend
}
https://127.0.0.1:$port {
  tls $work/server.pem $work/server.key
  request_body {
    max_size 1MB
  }
  reverse_proxy 127.0.0.1:$backend
}
EOF
  HOME="$work/caddy-resend" XDG_DATA_HOME="$work/caddy-resend" XDG_CONFIG_HOME="$work/caddy-resend" \
    caddy run --adapter caddyfile --config "$work/caddy-resend/Caddyfile" >"$work/caddy-resend/log" 2>&1 &
  pids+=($!)
  url[caddy-resend]="https://127.0.0.1:$port/v1"
}

start_h2o() {
  local port; port=$(free_port)
  mkdir -p "$work/h2o" "$work/www"
  printf '%s' "$chat" >"$work/www/v1"
  cat >"$work/h2o/h2o.conf" <<EOF
user: nobody
limit-request-body: 1048576
listen:
  host: 127.0.0.1
  port: $port
  ssl:
    certificate-file: $work/server.pem
    key-file: $work/server.key
hosts:
  default:
    paths:
      /:
        file.dir: $work/www
EOF
  h2o -c "$work/h2o/h2o.conf" >"$work/h2o/log" 2>&1 &
  pids+=($!)
  url[h2o]="https://127.0.0.1:$port/v1"
}

# nghttpd speaks HTTP/2 only; it answers at the request's head.
start_nghttpd() {
  local port; port=$(free_port)
  mkdir -p "$work/www"
  printf '%s' "$chat" >"$work/www/v1"
  nghttpd --early-response -a 127.0.0.1 -d "$work/www" "$port" \
    "$work/server.key" "$work/server.pem" >/dev/null 2>&1 &
  pids+=($!)
  url[nghttpd]="https://127.0.0.1:$port/v1"
}

for server in $servers; do
  case "$server" in
    haproxy) start_haproxy ;;
    lighttpd) start_lighttpd ;;
    nginx) [[ -n "${url[nginx]:-}" ]] || start_nginx ;;
    nginx-ok) [[ -n "${url[nginx-ok]:-}" ]] || start_nginx ;;
    apache) start_apache ;;
    caddy) start_caddy ;;
    haproxy-h1 | haproxy-h1-ok) [[ -n "${url[$server]:-}" ]] || start_haproxy_h1 ;;
    tinyproxy) start_tinyproxy ;;
    caddy-resend) start_caddy_resend ;;
    h2o) start_h2o ;;
    nghttpd) start_nghttpd ;;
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
  # The connections counted are those to the proxy where one is used.
  target=${proxy[$server]:-${url[$server]}}
  port=${target##*:}
  port=${port%%/*}
  proxy_env=()
  [[ -n "${proxy[$server]:-}" ]] && proxy_env=(HTTP_PROXY="${proxy[$server]}")
  for size in $sizes; do
    declare -A outcomes=()
    for ((i = 0; i < runs; i++)); do
      rm -rf "$work/run"/*
      head -c "$size" /dev/urandom >"$work/run/image.jpg"
      trace=()
      if [[ "${STRACE:-1}" != 0 ]] && command -v strace >/dev/null; then
        trace=(strace -f -qq -e trace=connect -o "$work/connects")
      fi
      # shellcheck disable=SC2086 # the wrapper is a command with arguments
      line=$(cd "$work/run" && env -i HOME="$work/home" PATH="$PATH" "${proxy_env[@]}" \
        SSL_CERT_FILE="$work/ca.pem" timeout 300 $wrapper "${trace[@]}" "$pictitle" image.jpg 2>&1 |
        sed -e "s|${url[$server]}|URL|g" -e 's|from image.jpg .*|from image.jpg (renamed)|' | head -n 1) || true
      requests="?"
      if ((${#trace[@]})); then
        requests=$(grep -c "htons($port)" "$work/connects" || true)
      fi
      key="$requests	$line"
      outcomes["$key"]=$((${outcomes["$key"]:-0} + 1))
    done
    for key in "${!outcomes[@]}"; do
      printf '%-9s %5s %3d/%d  connections %s  %s\n' "$server" "$size" "${outcomes[$key]}" \
        "$runs" "${key%%	*}" "${key#*	}"
    done
    unset outcomes
  done
done
