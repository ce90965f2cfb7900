#!/usr/bin/env bash
# Measures both HTTP/1 loops side by side with nginx in one run, with wrk, and prints the ratios.
#   async loop (one runtime thread) at -c64    vs nginx (one worker process) at -c64
#   sync loop (N handler threads) at -cN       vs nginx at -cN
# Every server answers a fixed 12-byte body on 127.0.0.1. DURATION (seconds, default 5) and
# SYNC_THREADS (default 4) may be set in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-5}
SYNC_THREADS=${SYNC_THREADS:-4}
BUILD=build/bench

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVANE_BUILD_BENCH=ON -DMERVANE_BUILD_TESTS=OFF \
  -DMERVANE_BUILD_MODULE=OFF >/dev/null
cmake --build "$BUILD" -j4 --target http1_sync_server http1_async_server >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx with a private prefix and configuration: one worker, a fixed 12-byte reply.
nginx_port=$(free_port)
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
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "Hello world\n"; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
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
start_server async "$BUILD/http1_async_server"
start_server sync "$BUILD/http1_sync_server" "$SYNC_THREADS"
sleep 0.5

rps() {  # port connections -> requests per second
  local threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$2" -d1s "http://127.0.0.1:$1/" >/dev/null 2>&1 || true  # warm-up
  wrk -t"$threads" -c"$2" -d"${DURATION}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/{print $2}'
}

a=$(rps "$async_port" 64)
n64=$(rps "$nginx_port" 64)
s=$(rps "$sync_port" "$SYNC_THREADS")
nsync=$(rps "$nginx_port" "$SYNC_THREADS")

ratio() { python3 -c "print(f'{$1/$2*100:.1f}%')"; }
printf '%-34s %12s %12s %8s\n' "case" "mervane r/s" "nginx r/s" "ratio"
printf '%-34s %12.0f %12.0f %8s\n' "async loop, 1 thread, -c64" "$a" "$n64" "$(ratio "$a" "$n64")"
printf '%-34s %12.0f %12.0f %8s\n' "sync loop, $SYNC_THREADS handler threads, -c$SYNC_THREADS" "$s" "$nsync" "$(ratio "$s" "$nsync")"
