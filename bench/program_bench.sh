#!/usr/bin/env bash
# The running program: time from exec to the first HTTP answer, idle CPU over a period beside a
# bare 120 Hz wait loop measured in the same run, and resident memory (VmRSS, VmHWM).
# Usage: bench/program_bench.sh [build folder] [idle seconds, default 60]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SECONDS_IDLE="${2:-60}"
PROGRAM="$BUILD/app_chirpadoo/app/chirpadoo"
LOOP="$BUILD/bench/idle_loop_bench"
[ -x "$PROGRAM" ] && [ -x "$LOOP" ] || { echo "build chirpadoo and idle_loop_bench first" >&2; exit 1; }

WORK="$(mktemp -d /tmp/chirpadoo_bench_XXXXXX)"
PID=""
cleanup() { [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

# A port base whose HTTP and HTTPS ports are free.
BASE=$(python3 - <<'PY'
import random, socket
for _ in range(200):
    b = random.randint(20000, 50000)
    ok = True
    for p in (b, b + 400):
        s = socket.socket()
        try: s.bind(("127.0.0.1", p))
        except OSError: ok = False
        finally: s.close()
    if ok: print(b); break
PY
)

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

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
A0=$(ticks "$PID")
threads() { for t in /proc/"$PID"/task/*; do echo "$(cat "$t/comm")|$(awk '{print $14 + $15}' "$t/stat")"; done; }
T_BEFORE="$(threads)"
# The loop runs beside the program for the same period and prints its own CPU seconds.
LOOPCPU=$("$LOOP" "$SECONDS_IDLE")
A1=$(ticks "$PID")
T_AFTER="$(threads)"
APPCPU=$(python3 -c "print(($A1 - $A0) / $HZ)")
python3 - <<PY
app = $APPCPU; loop = $LOOPCPU; secs = $SECONDS_IDLE
print(f"idle CPU over {secs} s: program {app/secs*100:.3f} % of one core, bare 120 Hz loop {loop/secs*100:.3f} %"
      + (f", ratio {app/loop:.2f}" if loop > 0 else ", loop below the clock's resolution"))
PY
# Where the program's idle CPU goes, per thread.
python3 - "$T_BEFORE" "$T_AFTER" "$HZ" "$SECONDS_IDLE" <<'PY'
import sys
def parse(text):
    out = {}
    for i, line in enumerate(text.splitlines()):
        name, ticks = line.rsplit("|", 1)
        out[f"{name}#{i}"] = int(ticks)
    return out
before, after = parse(sys.argv[1]), parse(sys.argv[2])
hz, secs = int(sys.argv[3]), int(sys.argv[4])
for key in after:
    used = after[key] - before.get(key, 0)
    if used > 0: print(f"  thread {key.split('#')[0]}: {used / hz / secs * 100:.3f} %")
PY
grep -E "VmRSS|VmHWM" "/proc/$PID/status" | sed 's/^/memory: /'
echo "(goal: under 40 MB)"
