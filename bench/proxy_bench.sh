#!/usr/bin/env bash
# What the local proxy adds to an agent's request, against nginx doing the plainer job of a
# keep-alive reverse proxy. One provider stand-in (bench_provider_fake) answers all the ways:
#   proxy   `lanternwick serve` on a fresh data folder (file vault, one Claude sign-in in "default"),
#           its Claude base pointed at the stand-in: admission, account choice and the answer tap on
#   direct  the stand-in itself
#   nginx   nginx as a keep-alive reverse proxy to the stand-in, unbuffered
#   relay   (streams only) bench_copy_relay, a bare relay that copies bytes between two sockets
# For each: a small JSON POST at concurrency 1, 16 and 64 (wrk: req/s, p50, p99; the proxies'
# added latency is theirs minus direct's), then a 100 MB event stream read by curl (throughput),
# then the serve process's resident memory idle with 0, 1 and 50 accounts and with 64 streams open.
# Core split, over the cores this script may run on (its own affinity, so `taskset -c 4-14` keeps
# it to those): serve and nginx (4 workers each), the stand-in and the load generator each run on
# cores of their own. The aims are judged on 8 cores or more; on fewer the figures are printed and
# the aims are not judged (on fewer than 4 nothing is pinned).
#
# Usage: bench/proxy_bench.sh [build folder, default build/bench]   (make bench first)
# Environment: BENCH_DURATION (seconds per wrk run, default 10), BENCH_ROUNDS (rounds of all
# three, default 3), BENCH_STREAM_ROUNDS (100 MB reads of each, default 7:
# a read takes a tenth of a second and their rates spread widely, so the median wants several).
set -euo pipefail

build=${1:-build/bench}
tool=$build/cli/lanternwick
fake_bin=$build/bench/bench_provider_fake
relay_bin=$build/bench/bench_copy_relay
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
stream_rounds=${BENCH_STREAM_ROUNDS:-7}
for needed_bin in "$tool" "$fake_bin" "$relay_bin"; do
  [[ -x "$needed_bin" ]] || { echo "Build it first: make bench (missing $needed_bin)"; exit 1; }
done
for needed in wrk taskset curl python3; do
  command -v "$needed" >/dev/null || { echo "$needed is missing: run scripts/install-deps"; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx is missing: run scripts/install-deps"; exit 1; }

# The cores this script may use, from its own affinity (e.g. "4-14" or "0-3,8-11").
allowed=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/$$/status)
cpus=()
for part in ${allowed//,/ }; do
  if [[ $part == *-* ]]; then cpus+=($(seq "${part%-*}" "${part#*-}")); else cpus+=("$part"); fi
done
cores=${#cpus[@]}
# Cores $2 of the list from index $1, as taskset takes them.
cpu_range() { local IFS=,; echo "${cpus[*]:$1:$2}"; }
judged=yes
if (( cores >= 8 )); then
  proxy_n=4 fake_n=$(( (cores - 4) / 3 > 2 ? (cores - 4) / 3 : 2 ))
elif (( cores >= 4 )); then
  judged=no proxy_n=$(( cores * 3 / 8 )) fake_n=$(( cores / 4 ))
else
  judged=no proxy_n=$cores fake_n=$cores
fi
if (( cores >= 4 )); then
  load_n=$(( cores - proxy_n - fake_n ))
  proxy_cpus=$(cpu_range 0 "$proxy_n")
  fake_cpus=$(cpu_range "$proxy_n" "$fake_n")
  load_cpus=$(cpu_range $(( proxy_n + fake_n )) "$load_n")
else
  load_n=$cores proxy_cpus=$(cpu_range 0 "$cores") fake_cpus=$proxy_cpus load_cpus=$proxy_cpus
fi

source "$(dirname "$0")/bench_lib.sh"

wait_for_port() {
  for _ in $(seq 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# The provider stand-in.
taskset -c "$fake_cpus" "$fake_bin" 0 "$fake_n" >"$work/fake.port" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/fake.port" ]] && break; sleep 0.05; done
fake_port=$(head -1 "$work/fake.port")
direct="http://127.0.0.1:$fake_port"

# nginx as a keep-alive reverse proxy to it.
mkdir -p "$work/nginx/logs"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
nginx_port=""
for _ in 1 2 3 4 5; do
  port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes $proxy_n;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  upstream provider { server 127.0.0.1:$fake_port; keepalive 256; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://provider;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
CONF
  taskset -c "$proxy_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  if nginx_holds_ports "$nginx_pid" "$work/nginx/nginx.pid"; then
    pids+=("$nginx_pid")
    nginx_port=$port
    break
  fi
  kill "$nginx_pid" 2>/dev/null || true
done
[[ -n $nginx_port ]] || { echo "nginx found no free port" >&2; exit 1; }
wait_for_port "$nginx_port"
nginx="http://127.0.0.1:$nginx_port"

# The bare relay to it, on the same cores as the proxies.
taskset -c "$proxy_cpus" "$relay_bin" "$fake_port" >"$work/relay.port" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/relay.port" ]] && break; sleep 0.05; done
relay="http://127.0.0.1:$(head -1 "$work/relay.port")"

# lanternwick serve on a fresh data folder with one Claude sign-in.
export HOME="$work/home" LANTERNWICK_LOG_DIR="$work/log" LANTERNWICK_CLAUDE_BASE="$direct"
mkdir -p "$HOME" "$LANTERNWICK_LOG_DIR"
data="$work/data"
lw() { "$tool" --data-dir "$data" "$@"; }
lw vault use file >/dev/null
taskset -c "$proxy_cpus" "$tool" --data-dir "$data" serve >"$work/serve.out" 2>&1 &
serve_pid=$!
pids+=($serve_pid)
for _ in $(seq 600); do [[ -s "$data/proxy.json" ]] && break; sleep 0.05; done
[[ -s "$data/proxy.json" ]] || { echo "serve did not start its proxy:"; cat "$work/serve.out"; exit 1; }
read -r proxy_port token < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["port"], r["token"])' \
                             "$data/proxy.json")
# Resident memory of serve in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status"; }
sleep 2
idle_none=$(rss_kib)
add_sign_in() {  # label, token suffix
  local sign_in="{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-oat01-bench$2\",\"refreshToken\":\"sk-ant-ort01-bench$2\",\"expiresAt\":4102444800000}}"
  python3 -c 'import json,sys; print(json.dumps({"operation":"add","label":sys.argv[1],"provider":"claude","kind":"oauth",
                                                "pool":"default","secret":sys.argv[2]}))' "$1" "$sign_in" |
    lw op - >/dev/null
}
add_sign_in Bench ""
proxy="http://127.0.0.1:$proxy_port/claude/default"

# Every request carries the proxy's capability; the stand-in and nginx ignore it. The script
# holding it stays in the private work folder.
body='{"model":"claude-sonnet-4-5","max_tokens":16,"messages":[{"role":"user","content":"hi"}]}'
stream_body='{"model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,"messages":[{"role":"user","content":"hi"}]}'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["content-type"] = "application/json"
wrk.headers["anthropic-version"] = "2023-06-01"
wrk.headers["authorization"] = "Bearer $token"
LUA
curl_post() {  # url, further curl arguments
  local url=$1
  shift
  curl -s -X POST -H "content-type: application/json" -H "authorization: Bearer $token" --data "$body" "$@" "$url"
}
status=$(curl_post "$proxy/v1/messages" -o /dev/null -w '%{http_code}')
[[ $status == 200 ]] || { echo "the proxy answered $status: $(curl_post "$proxy/v1/messages")"; exit 1; }

# One wrk run of POST $1/v1/messages at concurrency $2: "req/s p50_us p99_us non2xx".
measure() {
  local threads=$(( $2 < load_n ? $2 : load_n )) out
  out=$(taskset -c "$load_cpus" wrk -t "$threads" -c "$2" -d "${duration}s" --latency -s "$work/post.lua" \
        "$1/v1/messages")
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
       "$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
       "$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")" \
       "$(awk '/Non-2xx/ {print $NF}' <<<"$out" | grep . || echo 0)"
}
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
verdict() { awk "BEGIN { exit !($1) }" && echo met || echo MISSED; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $cores cores"
echo "serve and nginx ($proxy_n workers) on cpus $proxy_cpus; stand-in on $fake_cpus; wrk and curl on $load_cpus"
echo
declare -A runs
printf "%-7s %5s %5s %12s %10s %10s %7s\n" target round conc req/s p50_us p99_us non2xx
for round in $(seq "$rounds"); do
  for c in 1 16 64; do
    for target in direct proxy nginx; do
      read -r rps p50 p99 bad < <(measure "${!target}" "$c")
      printf "%-7s %5s %5s %12s %10s %10s %7s\n" "$target" "$round" "$c" "$rps" "$p50" "$p99" "$bad"
      runs[$target,$c,rps]+="$rps " runs[$target,$c,p50]+="$p50 " runs[$target,$c,p99]+="$p99 "
    done
  done
done
med() { tr ' ' '\n' <<<"${runs[$1,$2,$3]}" | grep . | median; }

echo
echo "medians of $rounds rounds; added = the proxy's figure minus direct's (microseconds)"
printf "%5s %10s %10s %10s %10s %10s %10s %10s %10s\n" conc direct/s proxy/s nginx/s \
  "p50+proxy" "p50+nginx" "p99+proxy" "p99+nginx" "p99 ratio"
declare -A m
for c in 1 16 64; do
  for target in direct proxy nginx; do
    for f in rps p50 p99; do m[$target,$c,$f]=$(med "$target" "$c" "$f"); done
  done
  printf "%5s %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f %10s\n" "$c" \
    "${m[direct,$c,rps]}" "${m[proxy,$c,rps]}" "${m[nginx,$c,rps]}" \
    "$(calc "${m[proxy,$c,p50]} - ${m[direct,$c,p50]}")" "$(calc "${m[nginx,$c,p50]} - ${m[direct,$c,p50]}")" \
    "$(calc "${m[proxy,$c,p99]} - ${m[direct,$c,p99]}")" "$(calc "${m[nginx,$c,p99]} - ${m[direct,$c,p99]}")" \
    "$(calc "${m[proxy,$c,p99]} / ${m[nginx,$c,p99]}")"
done

# The 100 MB stream: bytes per second of one read to the end, the median of the rounds.
stream_rate() {  # url
  local out
  out=$(taskset -c "$load_cpus" curl -s -X POST -H "content-type: application/json" \
        -H "authorization: Bearer $token" --data "$stream_body" -o /dev/null \
        -w '%{http_code} %{size_download} %{time_total}' "$1/v1/messages")
  read -r code size seconds <<<"$out"
  [[ $code == 200 && $size -ge 100000000 ]] || { echo "stream from $1 failed: $out" >&2; exit 1; }
  calc "$size / $seconds / 1000000"
}
echo
declare -A streams
for round in $(seq "$stream_rounds"); do
  for target in direct relay proxy nginx; do streams[$target]+="$(stream_rate "${!target}") "; done
done
for target in direct relay proxy nginx; do
  m[$target,stream]=$(tr ' ' '\n' <<<"${streams[$target]}" | grep . | median)
  echo "100 MB stream, $target: ${m[$target,stream]} MB/s (rounds: ${streams[$target]})"
done

# Resident memory of serve: idle after the runs with its one account, idle with 50 accounts,
# then the highest of samples while 64 clients each read a stream at 1 MB/s for 8 seconds.
sleep 1
idle_one=$(rss_kib)
for i in $(seq 2 50); do add_sign_in "Bench $i" "-$i"; done
sleep 2
idle=$(rss_kib)
stream_pids=()
for i in $(seq 64); do
  taskset -c "$load_cpus" curl -s -X POST -H "content-type: application/json" -H "authorization: Bearer $token" \
    --data "$stream_body" --limit-rate 1M --max-time 8 -o /dev/null -w '%{http_code}\n' "$proxy/v1/messages" \
    >>"$work/streams.codes" 2>/dev/null &
  stream_pids+=($!)
done
busy=$idle
for _ in $(seq 14); do
  sleep 0.5
  now=$(rss_kib)
  (( now > busy )) && busy=$now
done
for pid in "${stream_pids[@]}"; do wait "$pid" || true; done
answered=$(grep -c '^200$' "$work/streams.codes" || true)
mib() { calc "($1) / 1024"; }
echo
echo "serve's resident memory (MiB): idle with 0 accounts $(mib "$idle_none"), with 1 after the runs" \
     "$(mib "$idle_one"), with 50 $(mib "$idle"); with 64 streams open $(mib "$busy")" \
     "(+$(mib "$busy - $idle"); $answered of 64 streams answered 200)"

echo
if [[ $judged == yes ]]; then
  echo "aims"
  judge() { verdict "$1"; }
else
  echo "aims (not judged: $cores cores here, the split wants 8 or more)"
  judge() { echo "not judged"; }
fi
# The proxy's added p50 at concurrency $1 against at most $2 times nginx's. Where nginx's median
# comes out at or below direct's it added nothing measurable, and only a proxy that adds nothing
# either meets the aim (a ratio to a negative figure would pass any proxy).
added_p50() {
  local proxy_added nginx_added shown
  proxy_added=$(calc "${m[proxy,$1,p50]} - ${m[direct,$1,p50]}")
  nginx_added=$(calc "${m[nginx,$1,p50]} - ${m[direct,$1,p50]}")
  if awk "BEGIN { exit !($nginx_added > 0) }"; then
    shown=$(calc "$proxy_added / $nginx_added")
  else
    shown="none to compare (nginx added $nginx_added us, the proxy $proxy_added)"
  fi
  echo "$shown (at most $2: $(judge "$proxy_added <= $2 * ($nginx_added > 0 ? $nginx_added : 0)"))"
}
echo "  added p50 at 1, proxy / nginx:        $(added_p50 1 1.5)"
echo "  added p50 at 64, proxy / nginx:       $(added_p50 64 2)"
r=$(calc "${m[proxy,16,rps]} / ${m[nginx,16,rps]}")
echo "  req/s at 16, proxy / nginx:           $r (at least 0.9: $(judge "$r >= 0.9"))"
r=$(calc "${m[proxy,64,rps]} / ${m[nginx,64,rps]}")
echo "  req/s at 64, proxy / nginx:           $r (at least 0.9: $(judge "$r >= 0.9"))"
r=$(calc "${m[proxy,stream]} / ${m[relay,stream]}")
echo "  stream, proxy / relay:                $r (at least 0.9: $(judge "$r >= 0.9"))"
r=$(mib "$idle_none")
echo "  idle memory, 0 accounts:              $r MiB (at most 30: $(judge "$r <= 30"))"
r=$(mib "$idle")
echo "  idle memory, 50 accounts:             $r MiB (at most 30: $(judge "$r <= 30"))"
r=$(calc "($busy - $idle) / 1024 / 64")
echo "  memory per open stream over idle:     $r MiB (at most 1: $(judge "$r <= 1"))"
