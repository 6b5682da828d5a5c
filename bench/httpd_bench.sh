#!/bin/sh
# Requests per second and p99 latency of the web server for a small JSON route and a 4 KB static
# file, with 1, 50 and 200 kept-alive connections (wrk), beside two references started here and
# never shipped: nginx serving the same file and JSON, and a small Node express server (the stack
# of the peer bots; express is installed with npm into a temporary folder).
#
#   bench/httpd_bench.sh [build folders (build-bench)] [seconds per run (4)] [modes (tick drain free; none)]
#                        [connection counts (1 50 200)]
# Several build folders ("build-base build-rel") are measured one after the other beside the
# same references, each line naming its folder. WRK_CPUS=6,7 keeps wrk on those CPUs (taskset),
# for every server alike, so that the client's threads do not preempt the server's.
set -eu
BUILDS=${1:-build-bench}
SECONDS_PER_RUN=${2:-4}
MODES=${3:-"tick drain free"}
CONNS=${4:-"1 50 200"}
for b in $BUILDS; do
    [ -x "$b/bench/httpd_bench" ] || { echo "build $b/bench/httpd_bench first (scripts/bench.sh)" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/httpd_bench.XXXXXX)
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/htdocs" "$WORK/logs" "$WORK/nginx"
head -c 4096 /dev/urandom | base64 -w 0 | head -c 4096 > "$WORK/htdocs/file4k.txt"
# nginx's worker runs as another user: it must be able to read the file.
chmod 755 "$WORK" "$WORK/htdocs"
chmod 644 "$WORK/htdocs/file4k.txt"
JSON='{"ok":true,"count":1,"text":"a small JSON answer"}'

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    i=0
    while ! python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
        i=$((i+1)); [ $i -lt 100 ] || { echo "port $1 never opened" >&2; exit 1; }; sleep 0.1
    done
}

# nginx: one worker, as the server under test answers on one main thread.
NGINX_PORT=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    types { text/plain txt; }
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/htdocs;
        location = /bench/json { default_type application/json; return 200 '$JSON'; }
    }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS="$PIDS $!"

# express, installed for this run only.
EXPRESS_PORT=$(free_port)
(cd "$WORK" && npm init -y >/dev/null 2>&1 && npm install --silent --no-audit --no-fund express >/dev/null 2>&1) || {
    echo "npm could not install express; the express reference is left out" >&2; EXPRESS_PORT=""; }
if [ -n "$EXPRESS_PORT" ]; then
    cat > "$WORK/server.js" <<JS
const express = require('express');
const app = express();
let count = 0;
app.get('/bench/json', (req, res) => { count++; res.json({ok: true, count: count, text: 'a small JSON answer'}); });
app.use(express.static('$WORK/htdocs'));
app.listen($EXPRESS_PORT, '127.0.0.1');
JS
    node "$WORK/server.js" &
    PIDS="$PIDS $!"
fi

run_wrk() {  # name port path connections
    threads=2; [ "$4" -ge 2 ] || threads=1
    out=$(${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t "$threads" -c "$4" -d "${SECONDS_PER_RUN}s" --latency "http://127.0.0.1:$2$3" 2>&1) || true
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    p99=$(echo "$out" | awk '$1=="99%" {print $2}')
    bad=$(echo "$out" | awk '/Non-2xx|Socket errors/ {printf " [%s]", $0}')
    printf "%-18s %-11s %4s conns  %10s req/s  p99 %-9s load %s%s\n" "$1" "$(basename "$3")" "$4" "${rps:-?}" \
        "${p99:-?}" "$(cut -d' ' -f1 /proc/loadavg)" "$bad"
}

wait_port "$NGINX_PORT"
[ -z "$EXPRESS_PORT" ] || wait_port "$EXPRESS_PORT"
for BUILD in $BUILDS; do
    name=chirpadoo
    [ "$BUILD" = "$BUILDS" ] || name="$(basename "$BUILD")"
    for mode in $MODES; do
        [ "$mode" != none ] || continue
        PORT=$(free_port)
        "$BUILD/bench/httpd_bench" "$PORT" "$WORK/htdocs" "$mode" > "$WORK/httpd_$mode.out" 2>&1 &
        HP=$!
        PIDS="$PIDS $HP"
        wait_port "$PORT"
        for path in /bench/json /file4k.txt; do
            for c in $CONNS; do run_wrk "$name-$mode" "$PORT" "$path" "$c"; done
        done
        kill "$HP" 2>/dev/null || true
        wait "$HP" 2>/dev/null || true
        grep '^httpd_bench:' "$WORK/httpd_$mode.out" | sed "s/^httpd_bench:/  $name-$mode:/" || true
    done
done
for path in /bench/json /file4k.txt; do
    for c in $CONNS; do
        run_wrk nginx "$NGINX_PORT" "$path" "$c"
        [ -z "$EXPRESS_PORT" ] || run_wrk express "$EXPRESS_PORT" "$path" "$c"
    done
done
