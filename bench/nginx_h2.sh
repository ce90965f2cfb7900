#!/usr/bin/env bash
# Serves nginx's HTTP/2 reference (the one bench/http2_load.sh measures, see nginx_h2_block in
# bench/lib.sh) until it is stopped, for bench/peers.py: cleartext HTTP/2 with prior knowledge
# (h2c) or TLS with ALPN h2 (tls) on 127.0.0.1:PORT, with WORKERS worker processes. When stopped
# it prints nginx's warnings and errors, if any, on standard error: a setting nginx did not take
# means its figures are not nginx at full speed.
#
# Usage: bench/nginx_h2.sh h2c|tls PORT WORKERS [CERT KEY]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

mode=$1
port=$2
export NGINX_WORKERS=$3
if [ "$mode" = tls ]; then
  start_nginx "$(nginx_h2_block "" "$port" "$4" "$5")"
else
  start_nginx "$(nginx_h2_block "$port" "" "" "")"
fi
trap 'check_nginx_log || true; exit 0' TERM INT
wait "$nginx_pid"
