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
. bench/lib.sh

build_bench_targets http1_sync_server http1_async_server

# nginx: a fixed 12-byte reply.
nginx_port=$(free_port)
start_nginx "  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 \"Hello world\\n\"; }
  }"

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

printf '%-34s %12s %12s %8s\n' "case" "mervane r/s" "nginx r/s" "ratio"
printf '%-34s %12.0f %12.0f %8s\n' "async loop, 1 thread, -c64" "$a" "$n64" "$(ratio "$a" "$n64")"
printf '%-34s %12.0f %12.0f %8s\n' "sync loop, $SYNC_THREADS handler threads, -c$SYNC_THREADS" "$s" "$nsync" "$(ratio "$s" "$nsync")"
