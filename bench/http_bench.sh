#!/usr/bin/env bash
# Requests per second and p50/p99 latency of our HTTP server against nginx, both serving the same
# small answer on 127.0.0.1, measured by one load generator (wrk) at concurrency 1, 16 and 64.
# The servers run on the first half of the cores and wrk on the other half (taskset), so neither
# takes cycles from the other. Each server runs 3 times, alternating with the other, and the
# script prints the median of each ratio ours / nginx. A one-worker run of both at concurrency 1
# follows as a control: it isolates the cost of one loop from the cost of spreading over loops.
#
# Usage: bench/http_bench.sh [path to bench_http_server]
# Environment: BENCH_DURATION (seconds per run, default 10), BENCH_WORKERS (worker threads of both
# servers, default half the cores), BENCH_ROUNDS (runs of each server, default 3).
set -euo pipefail

server_bin=${1:-build/bench/bench/bench_http_server}
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
cores=$(nproc)
half=$(( cores / 2 > 0 ? cores / 2 : 1 ))
workers=${BENCH_WORKERS:-$half}
server_cpus="0-$(( half - 1 ))"
wrk_cpus="$half-$(( cores - 1 ))"
(( cores > 1 )) || wrk_cpus=0
wrk_threads_max=$(( cores - half > 0 ? cores - half : 1 ))
[[ -x "$server_bin" ]] || { echo "Build it first: make bench (missing $server_bin)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps"; exit 1; }
command -v taskset >/dev/null || { echo "taskset is missing: run scripts/install-deps"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx is missing: run scripts/install-deps"; exit 1; }

source "$(dirname "$0")/bench_lib.sh"

# Starts ours with $2 workers; sets port_of[$1].
declare -A port_of
start_ours() {
  taskset -c "$server_cpus" "$server_bin" 0 "$2" >"$work/$1.port" &
  pids+=($!)
  for _ in $(seq 200); do [[ -s "$work/$1.port" ]] && break; sleep 0.05; done
  port_of[$1]=$(head -1 "$work/$1.port")
}

# Starts nginx with $2 worker processes and the same answer, no logging; sets port_of[$1].
start_nginx() {
  local dir="$work/$1" port pid
  mkdir -p "$dir/logs"
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes $2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location = /hello { default_type text/plain; return 200 "hello, world\n"; }
  }
}
CONF
    taskset -c "$server_cpus" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
    pid=$!
    if nginx_holds_ports "$pid" "$dir/nginx.pid"; then
      pids+=("$pid")
      port_of[$1]=$port
      return 0
    fi
    kill "$pid" 2>/dev/null || true
  done
  echo "nginx found no free port" >&2
  exit 1
}

# One wrk run against server $1 at concurrency $2: "req/s p50_us p99_us".
measure() {
  local threads=$(( $2 < wrk_threads_max ? $2 : wrk_threads_max ))
  local out
  out=$(taskset -c "$wrk_cpus" wrk -t "$threads" -c "$2" -d "${duration}s" --latency \
        "http://127.0.0.1:${port_of[$1]}/hello")
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
       "$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
       "$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

# Runs ours ($1) and nginx ($2) alternately, $rounds times at each concurrency in $3..., and
# prints each run and then the median ratios.
compare() {
  local ours=$1 nginx=$2 label=$3
  shift 3
  local -A ratios
  printf "%-8s %5s %5s %12s %10s %10s\n" server round conc req/s p50_us p99_us
  for round in $(seq "$rounds"); do
    for c in "$@"; do
      read -r r1 a1 b1 < <(measure "$ours" "$c")
      read -r r2 a2 b2 < <(measure "$nginx" "$c")
      printf "%-8s %5s %5s %12s %10s %10s\n" ours "$round" "$c" "$r1" "$a1" "$b1"
      printf "%-8s %5s %5s %12s %10s %10s\n" nginx "$round" "$c" "$r2" "$a2" "$b2"
      ratios[rps,$c]+="$(awk -v x="$r1" -v y="$r2" 'BEGIN { print x / y }') "
      ratios[p50,$c]+="$(awk -v x="$a1" -v y="$a2" 'BEGIN { print x / y }') "
      ratios[p99,$c]+="$(awk -v x="$b1" -v y="$b2" 'BEGIN { print x / y }') "
    done
  done
  echo
  echo "$label: median of $rounds ratios ours / nginx (req/s: higher is better; latency: lower is better)"
  printf "%5s %10s %10s %10s\n" conc req/s p50 p99
  for c in "$@"; do
    printf "%5s %10.2f %10.2f %10.2f\n" "$c" \
      "$(tr ' ' '\n' <<<"${ratios[rps,$c]}" | grep . | median)" \
      "$(tr ' ' '\n' <<<"${ratios[p50,$c]}" | grep . | median)" \
      "$(tr ' ' '\n' <<<"${ratios[p99,$c]}" | grep . | median)"
  done
  echo
}

echo "servers on cpus $server_cpus with $workers workers each; wrk on cpus $wrk_cpus"
echo
start_ours ours "$workers"
start_nginx nginx "$workers"
compare ours nginx "$workers workers" 1 16 64

start_ours ours_one 1
start_nginx nginx_one 1
compare ours_one nginx_one "control, one worker" 1
