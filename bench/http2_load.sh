#!/usr/bin/env bash
# Measures HTTP/2 on the async entry side by side with nginx's HTTP/2 in one run, with
# h2load -c16 -m10, and prints the ratios:
#   cleartext, prior knowledge: mervane (one runtime thread) vs nginx (one worker process)
#   TLS with ALPN h2:           the same pair over TLS
# Every server answers a fixed 12-byte body on 127.0.0.1. DURATION (seconds, default 5) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-5}
. bench/lib.sh

build_bench_targets h2_async_server

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
  -subj /CN=localhost >/dev/null 2>&1

# nginx: HTTP/2 in cleartext and over TLS, a fixed 12-byte reply.
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
start_nginx "  http2_max_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port http2;
    listen 127.0.0.1:$nginx_tls_port ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location / { return 200 \"Hello world\\n\"; }
  }"

start_server plain "$BUILD/h2_async_server"
start_server tls "$BUILD/h2_async_server" "$tmp/cert.pem" "$tmp/key.pem"
sleep 0.5

rps() {  # url -> requests per second
  h2load -c16 -m10 -t2 -D1 "$1" >/dev/null 2>&1 || true  # warm-up
  h2load -c16 -m10 -t2 -D"$DURATION" "$1" | awk '/^finished in/{gsub(",", "", $4); print $4}'
}

m=$(rps "http://127.0.0.1:$plain_port/")
n=$(rps "http://127.0.0.1:$nginx_port/")
mt=$(rps "https://127.0.0.1:$tls_port/")
nt=$(rps "https://127.0.0.1:$nginx_tls_port/")

printf '%-34s %12s %12s %8s\n' "h2load -c16 -m10 (req/s)" mervane nginx ratio
printf '%-34s %12s %12s %8s\n' "HTTP/2 cleartext (prior knowledge)" "$m" "$n" "$(ratio "$m" "$n")"
printf '%-34s %12s %12s %8s\n' "HTTP/2 over TLS (ALPN h2)" "$mt" "$nt" "$(ratio "$mt" "$nt")"
