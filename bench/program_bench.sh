#!/usr/bin/env bash
# The running program: time from exec to the first HTTP answer, idle CPU over a period beside a
# bare 120 Hz wait loop measured in the same run, and resident memory (VmRSS, VmHWM).
# Usage: bench/program_bench.sh [build folder (build-bench)] [idle seconds, default 60]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build-bench}" && pwd)"
SECONDS_IDLE="${2:-60}"
PROGRAM="$BUILD/app_chirpadoo/app/chirpadoo"
LOOP="$BUILD/bench/idle_loop_bench"
[ -x "$PROGRAM" ] && [ -x "$LOOP" ] || { echo "build chirpadoo and idle_loop_bench first (scripts/bench.sh)" >&2; exit 1; }

WORK="$(mktemp -d /tmp/chirpadoo_bench_XXXXXX)"
PID=""
cleanup() { [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

# A port base whose HTTP and HTTPS ports are free.
BASE=$(python3 "$(dirname "${BASH_SOURCE[0]}")/free_port_base.py")

cd "$WORK"
T0=$(date +%s%N)
HOME="$WORK" XDG_RUNTIME_DIR="$WORK" "$PROGRAM" -PortBaseHTTP="$BASE" -logAll=false >"$WORK/out.txt" 2>&1 &
PID=$!
until curl -s -o /dev/null "http://127.0.0.1:$BASE/"; do
  kill -0 "$PID" 2>/dev/null || { echo "the program ended:"; tail "$WORK/out.txt"; exit 1; }
  sleep 0.002
done
T1=$(date +%s%N)
echo "start to first HTTP answer: $(( (T1 - T0) / 1000000 )) ms (goal < 300 ms)"

sleep 2  # start-up work settles
# Per thread: name, CPU nanoseconds and times run, from the scheduler's own counts (schedstat),
# much finer than the clock ticks of /proc/PID/stat.
threads() { for t in /proc/"$PID"/task/*; do echo "$(cat "$t/comm")|$(awk '{print $1 "|" $3}' "$t/schedstat")"; done; }
cpu_ns() { echo "$1" | awk -F'|' '{s += $2} END {printf "%d", s}'; }
T_BEFORE="$(threads)"
# The loop runs beside the program for the same period and prints its own CPU seconds.
LOOPCPU=$("$LOOP" "$SECONDS_IDLE")
T_AFTER="$(threads)"
APPCPU=$(python3 -c "print(($(cpu_ns "$T_AFTER") - $(cpu_ns "$T_BEFORE")) / 1e9)")
python3 - <<PY
app = $APPCPU; loop = $LOOPCPU; secs = $SECONDS_IDLE
print(f"idle CPU over {secs} s: program {app/secs*100:.3f} % of one core, bare 120 Hz loop {loop/secs*100:.3f} %"
      + (f", ratio {app/loop:.2f}" if loop > 0 else ", loop below the clock's resolution"))
PY
# Where the program's idle CPU goes, per thread.
python3 - "$T_BEFORE" "$T_AFTER" "$SECONDS_IDLE" <<'PY'
import sys
def parse(text):
    out = {}
    for i, line in enumerate(text.splitlines()):
        name, ns, runs = line.rsplit("|", 2)
        out[f"{name}#{i}"] = (int(ns), int(runs))
    return out
before, after = parse(sys.argv[1]), parse(sys.argv[2])
secs = int(sys.argv[3])
for key in after:
    ns0, runs0 = before.get(key, (0, 0))
    used, runs = after[key][0] - ns0, after[key][1] - runs0
    if used > 0:
        print(f"  thread {key.split('#')[0]}: {used / 1e9 / secs * 100:.3f} %, {runs / secs:.1f} wakes/s")
PY
grep -E "VmRSS|VmHWM" "/proc/$PID/status" | sed 's/^/memory: /'
echo "(goal: under 40 MB)"
