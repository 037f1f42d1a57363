#!/usr/bin/env bash
# Many tools at once against one running service: BENCH_TOOLS tools start together, and each runs
# BENCH_READS reads (`lanternwick op snapshot`, every account in the answer) one after another,
# against a data folder that holds BENCH_ACCOUNTS accounts (Claude API keys in the file vault),
# once per round. A read fails when the tool exits other than 0; the script prints each round's
# failures and their messages and exits 1 when any read failed. Every outside service is pointed
# at a closed port on 127.0.0.1, so the service calls no one; the work folder (data, home, log)
# goes at the end.
#
# Usage: bench/control_load.sh [path to lanternwick, default build/test/cli/lanternwick]
# Environment: BENCH_TOOLS (default 250), BENCH_READS (40), BENCH_ACCOUNTS (256), BENCH_ROUNDS (2),
# BENCH_SERVE_CPUS (the cores the service may use, as taskset takes them; default all), which
# slows the service against its many clients.
set -euo pipefail

tool=$(realpath "${1:-build/test/cli/lanternwick}")
tools=${BENCH_TOOLS:-250}
reads=${BENCH_READS:-40}
accounts=${BENCH_ACCOUNTS:-256}
rounds=${BENCH_ROUNDS:-2}
[[ -x "$tool" ]] || { echo "Build it first: make build-test, or make build-release and give build/release/cli/lanternwick (missing $tool)"; exit 1; }

source "$(dirname "$0")/bench_lib.sh"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_STATE_HOME="$work/home/.local/state" LANTERNWICK_LOG_DIR="$work/log" LANTERNWICK_BACKUP_DIR="$work/backups"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
for name in CLAUDE CONSOLE OPENAI CHATGPT OPENROUTER ZAI KESTRELMOOR ANALYTICS RELEASE_FEED RELEASE_FILES KIMI; do
  export "LANTERNWICK_${name}_BASE=http://127.0.0.1:9"
done
mkdir -p "$HOME"
data="$work/data"
"$tool" --data-dir "$data" vault use file >/dev/null

serve=("$tool" --data-dir "$data" serve)
if [[ -n "${BENCH_SERVE_CPUS:-}" ]]; then serve=(taskset -c "$BENCH_SERVE_CPUS" "${serve[@]}"); fi
"${serve[@]}" 2>"$work/serve.err" &
pids+=($!)
for _ in $(seq 600); do [[ -s "$data/control.json" ]] && break; sleep 0.05; done
[[ -s "$data/control.json" ]] || { echo "serve did not start:"; cat "$work/serve.err"; exit 1; }

add_account() {
  printf '{"operation":"add","label":"Key %s","provider":"claude","kind":"api_key","pool":"default","secret":"sk-ant-api03-%s"}' \
    "$1" "$(openssl rand -hex 24)" | "$tool" --data-dir "$data" op - >/dev/null
}
export -f add_account
export tool data
seq "$accounts" | xargs -P 8 -I{} bash -c 'add_account {}'
held=$("$tool" --data-dir "$data" op '["snapshot"]' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["accounts"]))')
echo "the folder holds $held accounts; $tools tools at once, $reads reads each"

# One tool's reads; each failure's message on a line of its own.
read_many() {
  for _ in $(seq "$reads"); do
    if ! message=$("$tool" --data-dir "$data" op '["snapshot"]' 2>&1 >/dev/null); then echo "${message:-exit without a message}"; fi
  done
}
export -f read_many
export reads

failed_rounds=0
for round in $(seq "$rounds"); do
  started=$(date +%s)
  seq "$tools" | xargs -P "$tools" -I{} bash -c read_many >"$work/failures-$round"
  failures=$(wc -l <"$work/failures-$round")
  echo "round $round: $failures of $((tools * reads)) reads failed, in $(( $(date +%s) - started )) s"
  if (( failures > 0 )); then
    sort "$work/failures-$round" | uniq -c
    failed_rounds=$((failed_rounds + 1))
  fi
done
(( failed_rounds == 0 ))
