#!/usr/bin/env bash
# Measures HTTP/2 on the async entry side by side with nginx's HTTP/2 in one run, with
# h2load -c16 -m10, and prints requests per second, the server's CPU time per request and the
# ratios:
#   cleartext, prior knowledge: mervane (one runtime thread) vs nginx (one worker process)
#   TLS with ALPN h2:           the same pair over TLS
# Every server answers a fixed 12-byte body on 127.0.0.1 and writes an access line per request
# to a file: nginx from its worker (buffered, flushed every 200 ms), mervane through its logger
# daemon (a process of its own, whose CPU time is counted with the server's). Both servers are
# pinned with taskset to the same CPUs (SERVER_CPUS, default the last one), h2load to others
# (CLIENT_CPUS, default the two before it). nginx keeps its connections for every request h2load
# sends (keepalive_requests; h2load does not reconnect, so nginx's default of 1,000 would end each
# connection early and measure nothing). A run fails when a stream did not get its 200 (from
# either server), an access log misses requests, or nginx logged a warning.
# ROUNDS (default 3) interleaved rounds are measured, each printed with the load average before
# it, then the medians. DURATION (seconds per measurement, default 5) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
cpus=$(nproc)
SERVER_CPUS=${SERVER_CPUS:-$((cpus - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$((cpus - 3)),$((cpus - 2))}
. bench/lib.sh

build_bench_targets h2_async_server

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
  -subj /CN=localhost >/dev/null 2>&1

# nginx: HTTP/2 in cleartext and over TLS, a fixed 12-byte reply, its access log on.
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
NGINX_PIN="taskset -c $SERVER_CPUS" NGINX_ACCESS_LOG="$tmp/nginx/logs/access.log" \
  start_nginx "$(nginx_h2_block "$nginx_port" "$nginx_tls_port" "$tmp/cert.pem" "$tmp/key.pem")"

MERVANE_BENCH_ACCESS_LOG="$tmp/plain-access.log" start_server plain taskset -c "$SERVER_CPUS" "$BUILD/h2_async_server"
plain_pid=${pids[-1]}
MERVANE_BENCH_ACCESS_LOG="$tmp/tls-access.log" start_server tls taskset -c "$SERVER_CPUS" "$BUILD/h2_async_server" \
  "$tmp/cert.pem" "$tmp/key.pem"
tls_pid=${pids[-1]}
plain_logger=$(awk '/LOGGER/{print $2}' "$tmp/plain.out")
tls_logger=$(awk '/LOGGER/{print $2}' "$tmp/tls.out")
sleep 0.5
# nginx's worker, not its master: the one that serves.
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
check_nginx_log

# Lines in an access log by now (the loggers write within a second).
log_lines() { sleep 1.2; wc -l < "$1"; }

# h2load against url, the load on the pids (their CPU time summed): prints "req/s
# cpu-us-per-request". Fails unless every request h2load made was answered 200 and `log` gained a
# line for each.
measure() {  # "pids" url log
  local pids=$1 url=$2 log=$3 out before=0 after=0 lines_before lines_after p
  taskset -c "$CLIENT_CPUS" h2load -c16 -m10 -t2 -D1 "$url" >/dev/null 2>&1 || true  # warm-up
  lines_before=$(log_lines "$log")
  for p in $pids; do before=$((before + $(cpu_ticks "$p"))); done
  out=$(taskset -c "$CLIENT_CPUS" h2load -c16 -m10 -t2 -D"$DURATION" "$url")
  for p in $pids; do after=$((after + $(cpu_ticks "$p"))); done
  lines_after=$(log_lines "$log")
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v url="$url" \
    -v logged=$((lines_after - lines_before)) '
    /^finished in/ { gsub(",", "", $4); rps = $4 }
    /^requests:/ { done = $6; ok = $8; failed = $10; errored = $12; timeout = $14 }
    /^status codes:/ { s2xx = $3 }
    END {
      # (A stream in flight when the duration ends may have its status counted and not be done.)
      if (done == 0 || ok != done || failed + errored + timeout != 0 || s2xx < done) {
        printf "%s: %s done, %s succeeded, %s failed, %s errored, %s timed out, %s 2xx\n", url, done, ok, failed, errored, timeout, s2xx > "/dev/stderr"
        exit 1
      }
      if (logged < done) {
        printf "%s: %s requests, %s access lines\n", url, done, logged > "/dev/stderr"
        exit 1
      }
      printf "%s %.2f\n", rps, ticks / hz * 1e6 / done
    }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "server CPUs $SERVER_CPUS, h2load CPUs $CLIENT_CPUS, $ROUNDS rounds of ${DURATION}s"
declare -a M MC N NC MT MTC NT NTC
for round in $(seq "$ROUNDS"); do
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  # (Assignments first: a failed measurement then stops the script.)
  r=$(measure "$plain_pid $plain_logger" "http://127.0.0.1:$plain_port/" "$tmp/plain-access.log"); read -r m mc <<< "$r"
  r=$(measure "$nginx_worker" "http://127.0.0.1:$nginx_port/" "$tmp/nginx/logs/access.log"); read -r n nc <<< "$r"
  r=$(measure "$tls_pid $tls_logger" "https://127.0.0.1:$tls_port/" "$tmp/tls-access.log"); read -r mt mtc <<< "$r"
  r=$(measure "$nginx_worker" "https://127.0.0.1:$nginx_tls_port/" "$tmp/nginx/logs/access.log"); read -r nt ntc <<< "$r"
  check_nginx_log
  echo "  h2c  mervane $m r/s ($mc us/r), nginx $n r/s ($nc us/r): $(ratio "$m" "$n")"
  echo "  tls  mervane $mt r/s ($mtc us/r), nginx $nt r/s ($ntc us/r): $(ratio "$mt" "$nt")"
  M+=("$m"); MC+=("$mc"); N+=("$n"); NC+=("$nc"); MT+=("$mt"); MTC+=("$mtc"); NT+=("$nt"); NTC+=("$ntc")
done
m=$(median "${M[@]}"); mc=$(median "${MC[@]}"); n=$(median "${N[@]}"); nc=$(median "${NC[@]}")
mt=$(median "${MT[@]}"); mtc=$(median "${MTC[@]}"); nt=$(median "${NT[@]}"); ntc=$(median "${NTC[@]}")

printf '%-34s %12s %12s %8s %14s %14s\n' "h2load -c16 -m10, medians" "mervane r/s" "nginx r/s" ratio "mervane us/r" "nginx us/r"
printf '%-34s %12s %12s %8s %14s %14s\n' "HTTP/2 cleartext (prior knowledge)" "$m" "$n" "$(ratio "$m" "$n")" "$mc" "$nc"
printf '%-34s %12s %12s %8s %14s %14s\n' "HTTP/2 over TLS (ALPN h2)" "$mt" "$nt" "$(ratio "$mt" "$nt")" "$mtc" "$ntc"
