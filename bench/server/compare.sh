#!/usr/bin/env bash
# Runs inside the build root (bench/server/run.sh enters it): starts each server in turn on the same
# model file with the same threads, drives it with loadgen.mjs, stops it, and prints the table.
#   compare.sh ZELKO_PROGRAM MODEL THREADS REQUESTS MAX_TOKENS OUT_FOLDER [CONCURRENCIES (default "1 2 4")]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
program=$1 model=$2 threads=$3 requests=$4 max_tokens=$5 out=$6 concurrencies=${7:-1 2 4}
mkdir -p "$out"
results=$out/results.jsonl
: >"$results"
name=$(basename "$model")

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT

wait_healthy() {
  for _ in $(seq 600); do
    python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "/health", timeout=2)' "$1" \
      2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || { echo "server exited; see $out" >&2; return 1; }
    sleep 0.2
  done
  echo "server did not become healthy" >&2
  return 1
}

for concurrency in $concurrencies; do
  for server in zelko llama-server; do
    port=$(free_port)
    log=$out/$server-c$concurrency.log
    if [ "$server" = zelko ]; then
      "$program" serve -m "$model" --port "$port" --threads "$threads" --parallel "$concurrency" --ctx 2048 \
        --queue 64 >"$log" 2>&1 &
    else
      # -c is the whole cache, split among the slots: 2048 positions per slot, as zelko gives each request
      # (its one handle then holds 2048 x N positions).
      llama-server -m "$model" --host 127.0.0.1 --port "$port" -t "$threads" -tb "$threads" \
        -c $((2048 * concurrency)) -np "$concurrency" --no-webui >"$log" 2>&1 &
    fi
    server_pid=$!
    wait_healthy "http://127.0.0.1:$port"
    node "$here/loadgen.mjs" --url "http://127.0.0.1:$port" --model "$name" --label "$server" \
      --requests "$requests" --concurrency "$concurrency" --max-tokens "$max_tokens" | tee -a "$results"
    stop_server
  done
done
node "$here/loadgen.mjs" --report "$results"
