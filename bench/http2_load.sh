#!/usr/bin/env bash
# Measures HTTP/2 on the async entry side by side with nginx's HTTP/2 in one run, with
# h2load -c16 -m10, and prints the ratios:
#   cleartext, prior knowledge: mervane (one runtime thread) vs nginx (one worker process)
#   TLS with ALPN h2:           the same pair over TLS
# Every server answers a fixed 12-byte body on 127.0.0.1. DURATION (seconds, default 5) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-5}
BUILD=build/bench

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVANE_BUILD_BENCH=ON -DMERVANE_BUILD_TESTS=OFF \
  -DMERVANE_BUILD_MODULE=OFF >/dev/null
cmake --build "$BUILD" -j4 --target h2_async_server >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
  -subj /CN=localhost >/dev/null 2>&1

# nginx with a private prefix: one worker, HTTP/2 in cleartext and over TLS, a fixed 12-byte reply.
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port http2;
    listen 127.0.0.1:$nginx_tls_port ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location / { return 200 "Hello world\n"; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>/dev/null &
pids+=($!)

start_server() {  # name binary args...; sets ${name}_port
  local name=$1
  shift
  "$@" > "$tmp/$name.out" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q PORT "$tmp/$name.out" 2>/dev/null; then
      printf -v "${name}_port" '%s' "$(awk '/PORT/{print $2}' "$tmp/$name.out")"
      return
    fi
    sleep 0.1
  done
  echo "server did not start: $*" >&2
  exit 1
}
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

ratio() { python3 -c "print(f'{$1/$2*100:.1f}%')"; }
printf '%-34s %12s %12s %8s\n' "h2load -c16 -m10 (req/s)" mervane nginx ratio
printf '%-34s %12s %12s %8s\n' "HTTP/2 cleartext (prior knowledge)" "$m" "$n" "$(ratio "$m" "$n")"
printf '%-34s %12s %12s %8s\n' "HTTP/2 over TLS (ALPN h2)" "$mt" "$nt" "$(ratio "$mt" "$nt")"
