# Shared by the bench scripts (sourced): a private work folder and the processes started into
# `pids`, both gone when the script exits, and the helpers that read wrk's figures.

work=$(mktemp -d)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port on 127.0.0.1 that nothing holds now; another process may take it a moment later.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Whether nginx, started in the foreground as process $1 with pid file $2, holds its ports: it
# writes the pid file once it has bound them, and ends when one of them was taken meanwhile (the
# caller then starts it again on another port).
nginx_holds_ports() {
  for _ in $(seq 400); do
    [[ -s "$2" ]] && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Microseconds from wrk's latency text (e.g. 81.00us, 1.20ms, 2.00s).
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n
  }'
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
