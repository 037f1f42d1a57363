#!/usr/bin/env bash
# What the local proxy adds to an agent's request, against nginx doing the plainer job of a
# keep-alive reverse proxy. One provider stand-in (bench_provider_fake) answers all three ways:
#   proxy   `lanternwick serve` on a fresh data folder (file vault, one Claude sign-in in "default"),
#           its Claude base pointed at the stand-in: admission, account choice and the answer tap on
#   direct  the stand-in itself
#   nginx   nginx as a keep-alive reverse proxy to the stand-in, unbuffered
# For each: a small JSON POST at concurrency 1, 16 and 64 (wrk: req/s, p50, p99; the proxies'
# added latency is theirs minus direct's), then a 100 MB event stream read by curl (throughput),
# then the serve process's resident memory idle and with 64 streams open.
# Core split: the proxy under test (serve or nginx), the stand-in and the load generator each run
# on cores of their own (taskset); on fewer than 4 cores nothing is pinned.
#
# Usage: bench/proxy_bench.sh [build folder, default build/bench]   (make bench first)
# Environment: BENCH_DURATION (seconds per wrk run, default 10), BENCH_ROUNDS (rounds of all
# three, default 3), BENCH_STREAM_ROUNDS (100 MB reads of each, default 7:
# a read takes a tenth of a second and their rates spread widely, so the median wants several).
set -euo pipefail

build=${1:-build/bench}
tool=$build/cli/lanternwick
fake_bin=$build/bench/bench_provider_fake
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
stream_rounds=${BENCH_STREAM_ROUNDS:-7}
[[ -x "$tool" && -x "$fake_bin" ]] || { echo "Build it first: make bench (missing $tool or $fake_bin)"; exit 1; }
for needed in wrk taskset curl python3; do
  command -v "$needed" >/dev/null || { echo "$needed is missing: run scripts/install-deps"; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx is missing: run scripts/install-deps"; exit 1; }

cores=$(nproc)
if (( cores >= 4 )); then
  proxy_n=$(( cores * 3 / 8 )) fake_n=$(( cores / 4 ))
  proxy_cpus="0-$(( proxy_n - 1 ))"
  fake_cpus="$proxy_n-$(( proxy_n + fake_n - 1 ))"
  load_cpus="$(( proxy_n + fake_n ))-$(( cores - 1 ))"
  load_n=$(( cores - proxy_n - fake_n ))
else
  proxy_n=$cores fake_n=$cores load_n=$cores
  proxy_cpus="0-$(( cores - 1 ))" fake_cpus=$proxy_cpus load_cpus=$proxy_cpus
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
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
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
    listen 127.0.0.1:$nginx_port;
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
pids+=($!)
wait_for_port "$nginx_port"
nginx="http://127.0.0.1:$nginx_port"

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
sign_in='{"claudeAiOauth":{"accessToken":"sk-ant-oat01-bench","refreshToken":"sk-ant-ort01-bench","expiresAt":4102444800000}}'
python3 -c 'import json,sys; print(json.dumps({"operation":"add","label":"Bench","provider":"claude","kind":"oauth",
                                              "pool":"default","secret":sys.argv[1]}))' "$sign_in" |
  lw op - >/dev/null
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
  for target in direct proxy nginx; do streams[$target]+="$(stream_rate "${!target}") "; done
done
for target in direct proxy nginx; do
  m[$target,stream]=$(tr ' ' '\n' <<<"${streams[$target]}" | grep . | median)
  echo "100 MB stream, $target: ${m[$target,stream]} MB/s (rounds: ${streams[$target]})"
done

# Resident memory of serve: idle, then the highest of samples while 64 clients each read a
# stream at 1 MB/s for 8 seconds.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status"; }
sleep 1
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
echo
echo "serve's resident memory: idle $(( idle / 1024 )) MiB, with 64 streams open $(( busy / 1024 )) MiB" \
     "(+$(( (busy - idle) / 1024 )) MiB; $answered of 64 streams answered 200)"

echo
echo "aims"
r=$(calc "(${m[proxy,1,p50]} - ${m[direct,1,p50]}) / (${m[nginx,1,p50]} - ${m[direct,1,p50]})")
echo "  added p50 at 1, proxy / nginx:   $r (at most 2: $(verdict "$r <= 2"))"
r=$(calc "${m[proxy,16,rps]} / ${m[nginx,16,rps]}")
echo "  req/s at 16, proxy / nginx:      $r (at least 0.5: $(verdict "$r >= 0.5"))"
r=$(calc "${m[proxy,16,p99]} / ${m[nginx,16,p99]}")
echo "  p99 at 16, proxy / nginx:        $r (at most 2: $(verdict "$r <= 2"))"
r=$(calc "${m[proxy,stream]} / ${m[direct,stream]}")
echo "  stream, proxy / direct:          $r (at least 0.9: $(verdict "$r >= 0.9"))"
r=$(( (busy - idle) / 1024 ))
echo "  memory with 64 streams over idle: $r MiB (at most 64: $(verdict "$r <= 64"))"
