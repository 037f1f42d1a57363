#!/usr/bin/env bash
# Requests per second and p50/p99 latency of our HTTP server against nginx, both serving the same
# small answer on 127.0.0.1, measured by one load generator (wrk) at concurrency 1, 16 and 64.
# Prints one row per server and concurrency, then the ratios ours / nginx.
#
# Usage: bench/http_bench.sh [path to bench_http_server]
# Environment: BENCH_DURATION (seconds per run, default 5), BENCH_WORKERS (worker threads of both
# servers, default the number of cores).
set -euo pipefail

server_bin=${1:-build/bench/bench/bench_http_server}
duration=${BENCH_DURATION:-5}
workers=${BENCH_WORKERS:-$(nproc)}
[[ -x "$server_bin" ]] || { echo "Build it first: make bench (missing $server_bin)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx is missing: run scripts/install-deps"; exit 1; }

work=$(mktemp -d)
ours_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$ours_pid" ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Ours.
"$server_bin" 0 "$workers" >"$work/ours.port" &
ours_pid=$!
for _ in $(seq 100); do [[ -s "$work/ours.port" ]] && break; sleep 0.05; done
ours_port=$(head -1 "$work/ours.port")

# nginx with the same answer, the same number of workers, no logging.
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /hello { default_type text/plain; return 200 "hello, world\n"; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
sleep 0.5

# Microseconds from wrk's latency text (e.g. 81.00us, 1.20ms, 2.00s).
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n
  }'
}

declare -A rps p50 p99
run() {  # name port concurrency
  local threads=$(( $3 < 4 ? $3 : 4 ))
  local out
  out=$(wrk -t "$threads" -c "$3" -d "${duration}s" --latency "http://127.0.0.1:$2/hello")
  rps[$1,$3]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50[$1,$3]=$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99[$1,$3]=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
}

for c in 1 16 64; do
  run ours "$ours_port" "$c"
  run nginx "$nginx_port" "$c"
done

printf "%-6s %5s %12s %10s %10s\n" server conc req/s p50_us p99_us
for c in 1 16 64; do
  for name in ours nginx; do
    printf "%-6s %5s %12s %10s %10s\n" "$name" "$c" "${rps[$name,$c]}" "${p50[$name,$c]}" "${p99[$name,$c]}"
  done
done
echo
echo "ratios ours / nginx (req/s: higher is better; latency: lower is better)"
printf "%5s %10s %10s %10s\n" conc req/s p50 p99
for c in 1 16 64; do
  awk -v c="$c" -v r1="${rps[ours,$c]}" -v r2="${rps[nginx,$c]}" -v a1="${p50[ours,$c]}" \
      -v a2="${p50[nginx,$c]}" -v b1="${p99[ours,$c]}" -v b2="${p99[nginx,$c]}" \
      'BEGIN { printf "%5s %10.2f %10.2f %10.2f\n", c, r1 / r2, a1 / a2, b1 / b2 }'
done
