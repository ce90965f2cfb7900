#!/usr/bin/env bash
# Measures HTTP/2 side by side with nginx's HTTP/2 in one run, with h2load -c16 -m10, and prints
# requests per second, the server's CPU time per request and the ratios. Two parts (PARTS, default
# "entry run"):
#   entry: the async entry (bench target h2_async_server, one runtime thread) vs nginx (one worker
#          process), in cleartext with prior knowledge and over TLS with ALPN h2;
#   run:   the server as it is run: `mervane run` of the ASGI hello world (bench/asgi_hello_app.py)
#          with RUN_WORKERS (default 2) async workers and --h2c vs nginx with as many worker
#          processes, both writing an access log to a file; and the same mervane with its access
#          log off, for the cost of the log (the ratio log on / log off).
# Every server answers a 12-byte body on 127.0.0.1 and, unless said otherwise, writes an access
# line per request to a file: nginx from its workers (buffered, flushed every 200 ms), mervane
# through its logger daemon (a process of its own, whose CPU time is counted with the server's, as
# a master's and its workers' are: a server's figure is its whole process tree). The servers of a
# part are pinned with taskset to the same CPUs, h2load to others: entry SERVER_CPUS (default the
# last one) and CLIENT_CPUS (default the two before it); run RUN_SERVER_CPUS (default the last
# two) and RUN_CLIENT_CPUS (default the two before them). nginx keeps its connections for every
# request h2load sends (keepalive_requests; h2load does not reconnect, so nginx's default of 1,000
# would end each connection early and measure nothing). A run fails when a stream did not get its
# 200 (from any server), an access log misses requests, or nginx logged a warning.
# ROUNDS (default 3) interleaved rounds are measured, each printed with the load average before
# it, then the medians (of the ratios, the median of each round's ratio). DURATION (seconds per
# measurement, default 5) may be set; MERVANE (default .venv/bin/mervane) is the command the run
# part starts, under the PYTHONPATH given (to which bench/ is added for the application).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
PARTS=${PARTS:-entry run}
cpus=$(nproc)
SERVER_CPUS=${SERVER_CPUS:-$((cpus - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$((cpus - 3)),$((cpus - 2))}
RUN_WORKERS=${RUN_WORKERS:-2}
RUN_SERVER_CPUS=${RUN_SERVER_CPUS:-$((cpus - 2)),$((cpus - 1))}
RUN_CLIENT_CPUS=${RUN_CLIENT_CPUS:-$((cpus - 4)),$((cpus - 3))}
MERVANE=${MERVANE:-$PWD/.venv/bin/mervane}
. bench/lib.sh

part() { [[ " $PARTS " == *" $1 "* ]]; }

# Lines in an access log by now (the loggers write within a second).
log_lines() { sleep 1.2; wc -l < "$1"; }

# h2load on cpus against url, the load on the process trees of pids (their CPU time summed):
# prints "req/s cpu-us-per-request". Fails unless every request h2load made was answered 200 and
# `log` (unless empty) gained a line for each.
measure() {  # cpus "pids" url log
  local cpus=$1 pids=$2 url=$3 log=$4 out before=0 after=0 lines_before=0 lines_after=0 p
  taskset -c "$cpus" h2load -c16 -m10 -t2 -D1 "$url" >/dev/null 2>&1 || true  # warm-up
  if [ -n "$log" ]; then lines_before=$(log_lines "$log"); fi
  for p in $pids; do before=$((before + $(tree_ticks "$p"))); done
  out=$(taskset -c "$cpus" h2load -c16 -m10 -t2 -D"$DURATION" "$url")
  for p in $pids; do after=$((after + $(tree_ticks "$p"))); done
  if [ -n "$log" ]; then lines_after=$(log_lines "$log"); fi
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v url="$url" \
    -v logged=$((lines_after - lines_before)) -v check_log="${log:+1}" '
    /^finished in/ { gsub(",", "", $4); rps = $4 }
    /^requests:/ { done = $6; ok = $8; failed = $10; errored = $12; timeout = $14 }
    /^status codes:/ { s2xx = $3 }
    END {
      # (A stream in flight when the duration ends may have its status counted and not be done.)
      if (done == 0 || ok != done || failed + errored + timeout != 0 || s2xx < done) {
        printf "%s: %s done, %s succeeded, %s failed, %s errored, %s timed out, %s 2xx\n", url, done, ok, failed, errored, timeout, s2xx > "/dev/stderr"
        exit 1
      }
      if (check_log && logged < done) {
        printf "%s: %s requests, %s access lines\n", url, done, logged > "/dev/stderr"
        exit 1
      }
      printf "%s %.2f\n", rps, ticks / hz * 1e6 / done
    }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
quotient() { python3 -c "print(f'{$1/$2:.3f}')"; }

# Waits until an HTTP/2 request to url is answered 200 and `listeners` sockets listen on port.
wait_h2_ready() {  # url port listeners
  for _ in $(seq 150); do
    if h2load -n1 -c1 "$1" 2>/dev/null | grep -q '^status codes: 1 2xx' &&
      [ "$(ss -Hltn "sport = :$2" | wc -l)" -ge "$3" ]; then
      return
    fi
    sleep 0.1
  done
  echo "no HTTP/2 server ready at $1" >&2
  exit 1
}

# `mervane run` of the ASGI hello world over h2c, its further arguments appended; sets
# ${name}_port and ${name}_pid (its master).
start_mervane_run() {  # name args...
  local name=$1 port
  shift
  port=$(free_port)
  (cd bench && PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$PWD" exec taskset -c "$RUN_SERVER_CPUS" "$MERVANE" run \
    asgi_hello_app:app -w "$RUN_WORKERS" -C async -i asgi --h2c --host 127.0.0.1 --port "$port" "$@") \
    > "$tmp/$name.out" 2>&1 &
  pids+=($!)
  printf -v "${name}_pid" '%s' "$!"
  printf -v "${name}_port" '%s' "$port"
  # Each worker listens on the port itself.
  wait_h2_ready "http://127.0.0.1:$port/" "$port" "$RUN_WORKERS"
}

if part entry; then
  build_bench_targets h2_async_server
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
    -subj /CN=localhost >/dev/null 2>&1

  # nginx: HTTP/2 in cleartext and over TLS, a fixed 12-byte reply, its access log on.
  nginx_port=$(free_port)
  nginx_tls_port=$(free_port)
  NGINX_PIN="taskset -c $SERVER_CPUS" NGINX_ACCESS_LOG="$tmp/nginx/logs/access.log" \
    start_nginx "$(nginx_h2_block "$nginx_port" "$nginx_tls_port" "$tmp/cert.pem" "$tmp/key.pem")"
  entry_nginx=$nginx_pid

  # (The logger daemon is the bench server's child.)
  MERVANE_BENCH_ACCESS_LOG="$tmp/plain-access.log" start_server plain taskset -c "$SERVER_CPUS" "$BUILD/h2_async_server"
  plain_pid=${pids[-1]}
  MERVANE_BENCH_ACCESS_LOG="$tmp/tls-access.log" start_server tls taskset -c "$SERVER_CPUS" "$BUILD/h2_async_server" \
    "$tmp/cert.pem" "$tmp/key.pem"
  tls_pid=${pids[-1]}
  wait_h2_ready "http://127.0.0.1:$nginx_port/" "$nginx_port" 1
  wait_h2_ready "http://127.0.0.1:$plain_port/" "$plain_port" 1
  wait_h2_ready "https://127.0.0.1:$tls_port/" "$tls_port" 1
  check_nginx_log
fi

if part run; then
  run_nginx_port=$(free_port)
  export NGINX_DIR="$tmp/nginx-run"
  NGINX_WORKERS=$RUN_WORKERS NGINX_PIN="taskset -c $RUN_SERVER_CPUS" NGINX_ACCESS_LOG="$NGINX_DIR/logs/access.log" \
    start_nginx "$(nginx_h2_block "$run_nginx_port" "" "" "")"
  unset NGINX_DIR
  run_nginx=$nginx_pid
  wait_h2_ready "http://127.0.0.1:$run_nginx_port/" "$run_nginx_port" 1
  check_nginx_log "$tmp/nginx-run"
  start_mervane_run logon --access-log "$tmp/run-access.log"
  start_mervane_run logoff
fi

echo "$ROUNDS rounds of ${DURATION}s;$(part entry && echo " entry: server CPUs $SERVER_CPUS, h2load CPUs $CLIENT_CPUS;")$(
  part run && echo " run: $RUN_WORKERS workers each on CPUs $RUN_SERVER_CPUS, h2load CPUs $RUN_CLIENT_CPUS")"
declare -a M MC N NC MT MTC NT NTC RL RLC RN RNC RO ROC RQN RQO
for round in $(seq "$ROUNDS"); do
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  # (Assignments first: a failed measurement then stops the script.)
  if part entry; then
    r=$(measure "$CLIENT_CPUS" "$plain_pid" "http://127.0.0.1:$plain_port/" "$tmp/plain-access.log"); read -r m mc <<< "$r"
    r=$(measure "$CLIENT_CPUS" "$entry_nginx" "http://127.0.0.1:$nginx_port/" "$tmp/nginx/logs/access.log"); read -r n nc <<< "$r"
    r=$(measure "$CLIENT_CPUS" "$tls_pid" "https://127.0.0.1:$tls_port/" "$tmp/tls-access.log"); read -r mt mtc <<< "$r"
    r=$(measure "$CLIENT_CPUS" "$entry_nginx" "https://127.0.0.1:$nginx_tls_port/" "$tmp/nginx/logs/access.log"); read -r nt ntc <<< "$r"
    check_nginx_log
    echo "  entry h2c  mervane $m r/s ($mc us/r), nginx $n r/s ($nc us/r): $(ratio "$m" "$n")"
    echo "  entry tls  mervane $mt r/s ($mtc us/r), nginx $nt r/s ($ntc us/r): $(ratio "$mt" "$nt")"
    M+=("$m"); MC+=("$mc"); N+=("$n"); NC+=("$nc"); MT+=("$mt"); MTC+=("$mtc"); NT+=("$nt"); NTC+=("$ntc")
  fi
  if part run; then
    r=$(measure "$RUN_CLIENT_CPUS" "$logon_pid" "http://127.0.0.1:$logon_port/" "$tmp/run-access.log"); read -r rl rlc <<< "$r"
    r=$(measure "$RUN_CLIENT_CPUS" "$run_nginx" "http://127.0.0.1:$run_nginx_port/" "$tmp/nginx-run/logs/access.log"); read -r rn rnc <<< "$r"
    r=$(measure "$RUN_CLIENT_CPUS" "$logoff_pid" "http://127.0.0.1:$logoff_port/" ""); read -r ro roc <<< "$r"
    check_nginx_log "$tmp/nginx-run"
    rqn=$(quotient "$rl" "$rn"); rqo=$(quotient "$rl" "$ro")
    echo "  run h2c  mervane log on $rl r/s ($rlc us/r), nginx log on $rn r/s ($rnc us/r), mervane log off $ro r/s ($roc us/r): mervane/nginx $rqn, on/off $rqo"
    RL+=("$rl"); RLC+=("$rlc"); RN+=("$rn"); RNC+=("$rnc"); RO+=("$ro"); ROC+=("$roc"); RQN+=("$rqn"); RQO+=("$rqo")
  fi
done

if part entry; then
  m=$(median "${M[@]}"); mc=$(median "${MC[@]}"); n=$(median "${N[@]}"); nc=$(median "${NC[@]}")
  mt=$(median "${MT[@]}"); mtc=$(median "${MTC[@]}"); nt=$(median "${NT[@]}"); ntc=$(median "${NTC[@]}")
  printf '%-38s %12s %12s %8s %14s %14s\n' "entry, h2load -c16 -m10, medians" "mervane r/s" "nginx r/s" ratio "mervane us/r" "nginx us/r"
  printf '%-38s %12s %12s %8s %14s %14s\n' "HTTP/2 cleartext (prior knowledge)" "$m" "$n" "$(ratio "$m" "$n")" "$mc" "$nc"
  printf '%-38s %12s %12s %8s %14s %14s\n' "HTTP/2 over TLS (ALPN h2)" "$mt" "$nt" "$(ratio "$mt" "$nt")" "$mtc" "$ntc"
fi
if part run; then
  printf '%-38s %12s %12s %14s\n' "run, $RUN_WORKERS workers, h2c, medians" "r/s" "us/r" "ratio"
  printf '%-38s %12s %12s %14s\n' "mervane, access log on" "$(median "${RL[@]}")" "$(median "${RLC[@]}")" ""
  printf '%-38s %12s %12s %14s\n' "nginx, access log on" "$(median "${RN[@]}")" "$(median "${RNC[@]}")" ""
  printf '%-38s %12s %12s %14s\n' "mervane, access log off" "$(median "${RO[@]}")" "$(median "${ROC[@]}")" ""
  printf '%-38s %12s %12s %14s\n' "mervane / nginx, both logging" "" "" "$(median "${RQN[@]}")"
  printf '%-38s %12s %12s %14s\n' "mervane log on / log off" "" "" "$(median "${RQO[@]}")"
fi
