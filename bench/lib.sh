# Shared by the load scripts in bench/: builds the benchmark servers, starts them and nginx on
# free 127.0.0.1 ports in a private temp folder, and stops everything on exit. Source it after
# `cd` to the repository root; it sets BUILD, tmp and pids.

BUILD=build/bench
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

build_bench_targets() {  # target...
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVANE_BUILD_BENCH=ON -DMERVANE_BUILD_TESTS=OFF \
    -DMERVANE_BUILD_MODULE=OFF >/dev/null
  cmake --build "$BUILD" -j4 --target "$@" >/dev/null
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# With NGINX_ACCESS_LOG=FILE nginx writes an access line per request to FILE (the fields of
# mervane's default format; buffered, flushed every 200 ms, as mervane's logger daemon writes);
# NGINX_PIN is a command put in front of nginx (taskset -c CPUS). NGINX_DIR (default $tmp/nginx) is
# its prefix: one per nginx when a script runs two.
start_nginx() {  # http-block body: nginx with NGINX_WORKERS (default 1) workers, a private prefix
  local dir=${NGINX_DIR:-$tmp/nginx}
  mkdir -p "$dir/logs"
  local access="access_log off;"
  if [ -n "${NGINX_ACCESS_LOG:-}" ]; then
    access="log_format plain '\$remote_addr - - [\$time_local] \"\$request\" \$status \$body_bytes_sent';
  access_log $NGINX_ACCESS_LOG plain buffer=8k flush=200ms;"
  fi
  cat > "$dir/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  $access
  keepalive_requests 100000000;
$1
}
CONF
  ${NGINX_PIN:-} nginx -p "$dir" -c "$dir/nginx.conf" 2>/dev/null &
  nginx_pid=$!
  pids+=($nginx_pid)
}

# The http-block body of nginx's HTTP/2 reference: a fixed 12-byte reply in cleartext HTTP/2 (prior
# knowledge) on 127.0.0.1:$1 and over TLS (ALPN h2) on 127.0.0.1:$2 with certificate $3 and key $4;
# an empty port is left out.
nginx_h2_block() {  # h2c-port tls-port cert key
  echo "  client_body_temp_path ${NGINX_DIR:-$tmp/nginx}/body;"
  echo "  server {"
  if [ -n "$1" ]; then echo "    listen 127.0.0.1:$1 http2;"; fi
  if [ -n "$2" ]; then
    echo "    listen 127.0.0.1:$2 ssl http2;"
    echo "    ssl_certificate $3;"
    echo "    ssl_certificate_key $4;"
    # nginx 1.22 offers TLS 1.2 alone unless told otherwise (1.23.4 added 1.3 to its default),
    # while h2load and mervane agree on TLS 1.3: both servers are measured on the same protocol.
    echo "    ssl_protocols TLSv1.2 TLSv1.3;"
  fi
  echo "    location / { return 200 \"Hello world\\n\"; }"
  echo "  }"
}

# nginx's warnings and errors so far (an obsolete or ignored directive is a warning): a peer that
# runs with a setting it did not take is not the reference the figures claim.
check_nginx_log() {  # [prefix, default $tmp/nginx]
  if grep -E '\[(warn|error|crit|alert|emerg)\]' "${1:-$tmp/nginx}/logs/error.log" >&2; then
    echo "nginx logged the lines above: its figures are not at full speed" >&2
    return 1
  fi
}

# Total CPU time (user + system) of a process and its threads, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The same summed over a process and all its descendants (a master, its workers, its logger).
tree_ticks() {  # pid
  local total child
  total=$(cpu_ticks "$1" 2>/dev/null || echo 0)
  for child in $(pgrep -P "$1"); do total=$((total + $(tree_ticks "$child"))); done
  echo "$total"
}

start_server() {  # name binary args...; sets ${name}_port from the server's "PORT n" line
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

ratio() { python3 -c "print(f'{$1/$2*100:.1f}%')"; }
