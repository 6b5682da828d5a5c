#!/bin/sh
# Websocket fan-out: one 200-byte alert broadcast to N clients, time until the last client has it
# (p50/p99 over the broadcasts), for the websocket server and, as the reference in the same run, a
# Node `ws` server (installed by npm into a temporary folder that is removed afterwards).
#   bench/wsfanout_bench.sh [build dir (build-bench)] [clients] [broadcasts]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
clients=${2:-100}
count=${3:-1000}
tmp=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$tmp"' EXIT
server=
mkdir -p "$tmp/htdocs" "$tmp/logs"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_ready() { for i in $(seq 1 100); do grep -q ready "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

port=$(free_port)
"$build/bench/wsfanout_bench" "$port" "$tmp/htdocs" "$clients" "$count" > "$tmp/ours.out" 2>/dev/null &
server=$!
wait_ready "$tmp/ours.out"
printf 'chirpadoo: '
"$build/bench/wsfanout_client" "$port" "$clients" "$count" | tail -1
kill $server; wait $server 2>/dev/null || true

(cd "$tmp" && npm install --silent --no-audit --no-fund ws@8 > /dev/null 2>&1)
port=$(free_port)
NODE_PATH="$tmp/node_modules" node "$here/wsfanout_ref.js" "$port" "$clients" "$count" > "$tmp/ref.out" &
server=$!
wait_ready "$tmp/ref.out"
printf 'node ws:   '
"$build/bench/wsfanout_client" "$port" "$clients" "$count" | tail -1
