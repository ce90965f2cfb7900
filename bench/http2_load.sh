#!/usr/bin/env bash
# Measures HTTP/2 on the async entry side by side with nginx's HTTP/2 in one run, with
# h2load -c16 -m10, and prints requests per second, the server's CPU time per request and the
# ratios:
#   cleartext, prior knowledge: mervane (one runtime thread) vs nginx (one worker process)
#   TLS with ALPN h2:           the same pair over TLS
# Every server answers a fixed 12-byte body on 127.0.0.1. nginx keeps its connections for every
# request h2load sends (keepalive_requests; h2load does not reconnect, so nginx's default of 1,000
# would end each connection early and measure nothing). A run fails when a stream did not get its
# 200 (from either server) or nginx logged a warning. DURATION (seconds, default 5) may be set.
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
start_nginx "  client_body_temp_path $tmp/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port http2;
    listen 127.0.0.1:$nginx_tls_port ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location / { return 200 \"Hello world\\n\"; }
  }"

start_server plain "$BUILD/h2_async_server"
plain_pid=${pids[-1]}
start_server tls "$BUILD/h2_async_server" "$tmp/cert.pem" "$tmp/key.pem"
tls_pid=${pids[-1]}
sleep 0.5
# nginx's worker, not its master: the one that serves.
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
check_nginx_log

# h2load against url, the load on `pid`: prints "req/s cpu-us-per-request". Fails unless every
# request h2load made was answered 200.
measure() {  # pid url
  local pid=$1 url=$2 out before after
  h2load -c16 -m10 -t2 -D1 "$url" >/dev/null 2>&1 || true  # warm-up
  before=$(cpu_ticks "$pid")
  out=$(h2load -c16 -m10 -t2 -D"$DURATION" "$url")
  after=$(cpu_ticks "$pid")
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v url="$url" '
    /^finished in/ { gsub(",", "", $4); rps = $4 }
    /^requests:/ { done = $6; ok = $8; failed = $10; errored = $12; timeout = $14 }
    /^status codes:/ { s2xx = $3 }
    END {
      if (done == 0 || ok != done || failed + errored + timeout != 0 || s2xx != done) {
        printf "%s: %s done, %s succeeded, %s failed, %s errored, %s timed out, %s 2xx\n", url, done, ok, failed, errored, timeout, s2xx > "/dev/stderr"
        exit 1
      }
      printf "%s %.2f\n", rps, ticks / hz * 1e6 / done
    }'
}

# (Assignments first: a failed measurement then stops the script.)
r=$(measure "$plain_pid" "http://127.0.0.1:$plain_port/"); read -r m mc <<< "$r"
r=$(measure "$nginx_worker" "http://127.0.0.1:$nginx_port/"); read -r n nc <<< "$r"
r=$(measure "$tls_pid" "https://127.0.0.1:$tls_port/"); read -r mt mtc <<< "$r"
r=$(measure "$nginx_worker" "https://127.0.0.1:$nginx_tls_port/"); read -r nt ntc <<< "$r"
check_nginx_log

printf '%-34s %12s %12s %8s %14s %14s\n' "h2load -c16 -m10" "mervane r/s" "nginx r/s" ratio "mervane us/r" "nginx us/r"
printf '%-34s %12s %12s %8s %14s %14s\n' "HTTP/2 cleartext (prior knowledge)" "$m" "$n" "$(ratio "$m" "$n")" "$mc" "$nc"
printf '%-34s %12s %12s %8s %14s %14s\n' "HTTP/2 over TLS (ALPN h2)" "$mt" "$nt" "$(ratio "$mt" "$nt")" "$mtc" "$ntc"
