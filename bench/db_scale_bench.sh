#!/usr/bin/env bash
# The database at scale through the running program: a database holding many viewers (1,000,000
# by default; made by a first start of the first build, then filled through python's sqlite3), and
# for each build given, in turn on a fresh copy of that file: the time from exec to the first HTTP
# answer, the resident memory after an idle period, the bytes the process wrote to disk
# (/proc/PID/io) and the CPU of its database thread over that period, and the time to a clean stop.
# DB_SCALE_STATS=N adds N viewer statistics rows (a grown channel's file: 2,500,000 beside
# 1,000,000 viewers make about 333 MB).
# DB_SCALE_GRID="text requests" then asks the viewers grid, one request at a time, for the nicks
# containing text (the admin's "nick contains" filter, first page of 20) and prints the p50 and
# p99 of the answer times and the matches counted. A build may be named more than once, for
# interleaved rounds.
# Usage: bench/db_scale_bench.sh [viewers] [idle seconds] build...
set -euo pipefail
VIEWERS="${1:-1000000}"
IDLE="${2:-30}"
shift 2 || { echo "usage: $0 viewers idle-seconds build..." >&2; exit 1; }
[ $# -gt 0 ] || { echo "name at least one build folder" >&2; exit 1; }

WORK="$(mktemp -d /tmp/chirpadoo_dbscale_XXXXXX)"
PID=""
cleanup() { [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

BASE=$(python3 "$(dirname "${BASH_SOURCE[0]}")/free_port_base.py")

# Starts the program of build $1 in $2 and waits for its first HTTP answer; the milliseconds in MS.
start() {
  local t0 t1
  t0=$(date +%s%N)
  (cd "$2" && HOME="$2" XDG_RUNTIME_DIR="$2" exec "$1/app_chirpadoo/app/chirpadoo" -PortBaseHTTP="$BASE" -logAll=false \
     >"$2/out.txt" 2>&1) &
  PID=$!
  until curl -s -o /dev/null "http://127.0.0.1:$BASE/"; do
    kill -0 "$PID" 2>/dev/null || { echo "the program ended:" >&2; tail "$2/out.txt" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(date +%s%N)
  MS=$(( (t1 - t0) / 1000000 ))
}
# Stops it with SIGTERM; the milliseconds to its end in MS.
stop() {
  local t0 t1
  t0=$(date +%s%N)
  kill -TERM "$PID"
  wait "$PID" || true
  t1=$(date +%s%N)
  PID=""
  MS=$(( (t1 - t0) / 1000000 ))
}
# The process's CPU nanoseconds in its threads named DB*.
db_cpu() { for t in /proc/"$PID"/task/*; do case "$(cat "$t/comm")" in DB*) awk '{print $1}' "$t/schedstat";; esac; done |
  awk '{s += $1} END {printf "%d", s}'; }
written() { awk '/^write_bytes/ {print $2}' "/proc/$PID/io"; }

# The schema comes from a first start of the first build; the viewers are added straight into it.
mkdir -p "$WORK/seed"
start "$(cd "$1" && pwd)" "$WORK/seed"
stop
python3 - "$WORK/seed/chirpadoo_0.db" "$VIEWERS" "${DB_SCALE_STATS:-0}" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("PRAGMA synchronous=OFF")
rows = ((f"viewer{i:07d}", f"T{i:09d}", 1, "2026-01-01 00:00:00", "2026-01-01 00:00:00", "twitch", str(100000 + i))
        for i in range(int(sys.argv[2])))
db.executemany("INSERT INTO qxviewer(nick,token,roles,created,updated,service,serviceid) VALUES(?,?,?,?,?,?,?)", rows)
stats = ((1700000000 + i * 7, "twitch", 1 + i % 16, 1 + i % 5, 1 + i % int(sys.argv[2]), f"viewer{i % int(sys.argv[2]):07d}")
         for i in range(int(sys.argv[3])))
db.executemany("INSERT INTO qxviewerstat(ts,service,type,value,qxviewerid,qxviewernick) VALUES(?,?,?,?,?,?)", stats)
db.commit()
db.execute("PRAGMA journal_mode=DELETE")
db.close()
PY
echo "database: $VIEWERS viewers, $(( $(stat -c %s "$WORK/seed/chirpadoo_0.db") / 1048576 )) MB"

for build in "$@"; do
  B="$(cd "$build" && pwd)"
  rm -rf "$WORK/run"
  mkdir -p "$WORK/run"
  cp "$WORK/seed/chirpadoo_0.db" "$WORK/run/"
  # The file read once, as a streamer's machine holds it in its page cache after the first start.
  cat "$WORK/run/chirpadoo_0.db" >/dev/null
  start "$B" "$WORK/run"
  ms=$MS
  sleep 2
  w0=$(written)
  c0=$(db_cpu)
  sleep "$IDLE"
  w1=$(written)
  c1=$(db_cpu)
  rss=$(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$PID/status")
  hwm=$(awk '/^VmHWM/ {print $2 " " $3}' "/proc/$PID/status")
  grid=""
  if [ -n "${DB_SCALE_GRID:-}" ]; then
    read -r text requests <<<"$DB_SCALE_GRID"
    filter=$(python3 -c 'import json,sys,urllib.parse; print(urllib.parse.quote(json.dumps({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":sys.argv[1]}]})))' "$text")
    url="http://127.0.0.1:$BASE/viewers/data/search?_search=true&rows=20&page=1&sidx=&sord=asc&filters=$filter"
    records=$(curl -s "$url" | python3 -c 'import json,sys; print(json.load(sys.stdin)["records"])')
    times=$(for _ in $(seq "$requests"); do curl -s -o /dev/null -w '%{time_total}\n' "$url"; done | sort -n)
    grid=$(awk -v n="$requests" -v r="$records" '{t[NR] = $1} END {printf "; grid \"contains\" p50 %.1f ms p99 %.1f ms (%d matches)",
                t[int((n + 1) / 2)] * 1000, t[int(n * 0.99 + 0.999)] * 1000, r}' <<<"$times")
  fi
  stop
  stopped=$MS
  echo "$build: first HTTP answer after $ms ms; idle ${IDLE} s: RSS $rss (peak $hwm), wrote $(( (w1 - w0) / 1024 )) KB," \
       "database thread CPU $(python3 -c "print(f'{($c1 - $c0) / 1e9 / $IDLE * 100:.3f}')") % of a core; clean stop $stopped ms$grid"
done
