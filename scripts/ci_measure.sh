#!/usr/bin/env bash
# Measures what a CI run costs: `.ci/run` in a fresh clone, pinned to a few CPUs, with a compiler
# cache of its own that starts empty (cold) and is then used again by a second fresh clone (warm).
#   scripts/ci_measure.sh [--cpus 0,1] [--rev REV] [--cache DIR] [--keep] [cold|warm|both]
# --rev    what to clone (default: the checked-out commit); --cache keeps the compiler cache in DIR
#          and the tests' times in DIR-chirpadoo (a "warm" run alone needs them filled before);
#          --keep leaves the clones in the work folder.
# For each run it prints the CPU-seconds of configure, build and tests, the wall time, the 20
# slowest translation units and the 20 slowest tests. Only committed work is measured.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CPUS=0,1; REV=""; CACHE=""; KEEP=0; MODE=both
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) CPUS="$2"; shift 2 ;;
    --rev) REV="$2"; shift 2 ;;
    --cache) CACHE="$2"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    cold|warm|both) MODE="$1"; shift ;;
    *) echo "ci_measure: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$REV" ] || REV="$(git -C "$ROOT" rev-parse HEAD)"
WORK="$(mktemp -d /tmp/ci-measure.XXXXXX)"
[ -n "$CACHE" ] || CACHE="$WORK/ccache"
mkdir -p "$CACHE" "$WORK/bin"
echo "ci_measure: $(git -C "$ROOT" rev-parse --short "$REV") on CPUs $CPUS, cache $CACHE, work $WORK"

# Busy and idle clock ticks of the CPUs the caller may run on (from /proc/stat): what the pinned
# CPUs did during a step, whatever ran there, so a step's own figures can be told from a busy machine.
cat >"$WORK/bin/ci_cpus_busy" <<'EOF'
#!/usr/bin/env python3
import os
mine = os.sched_getaffinity(0)
busy = idle = 0
for line in open("/proc/stat"):
    f = line.split()
    if f[0].startswith("cpu") and f[0][3:].isdigit() and int(f[0][3:]) in mine:
        v = [int(x) for x in f[1:9]]
        idle += v[3] + v[4]
        busy += sum(v) - v[3] - v[4]
print(busy, idle)
EOF
chmod +x "$WORK/bin/ci_cpus_busy"

# Step timers: cmake and ctest found first on PATH record the CPU time of everything they ran
# (their waited-for children), their wall time and how busy the pinned CPUs were meanwhile.
# Calls nested inside a timed step pass through.
for tool in cmake ctest; do
  real="$(command -v "$tool")"
  cat >"$WORK/bin/$tool" <<EOF
#!/usr/bin/env bash
[ -n "\${CI_MEASURE_INSIDE:-}" ] && exec "$real" "\$@"
kind=$tool
if [ "$tool" = cmake ]; then
  kind=configure
  for a in "\$@"; do case "\$a" in --build) kind=build ;; -E|-P|--install) kind=other ;; esac; done
else
  kind=tests
fi
read -r b0 i0 < <("$WORK/bin/ci_cpus_busy")
start=\$(date +%s.%N)
rc=0
CI_MEASURE_INSIDE=1 "$real" "\$@" || rc=\$?
end=\$(date +%s.%N)
read -r b1 i1 < <("$WORK/bin/ci_cpus_busy")
read -ra st </proc/\$\$/stat
echo "\$kind \${st[15]} \${st[16]} \$start \$end \$((b1 - b0)) \$((i1 - i0))" >>"\$CI_MEASURE_LOG"
exit \$rc
EOF
  chmod +x "$WORK/bin/$tool"
done

# Compiler timer: the compiler cache runs each compile through it (CCACHE_PREFIX), so every
# translation unit's own CPU time is recorded; the ninja log's wall times grow with the load.
cat >"$WORK/bin/ci_unit_timer" <<'EOF'
#!/usr/bin/env bash
out=""; prev=""
for a in "$@"; do [ "$prev" = -o ] && out="$a"; prev="$a"; done
rc=0
"$@" || rc=$?
read -ra st </proc/$$/stat
echo "${st[15]} ${st[16]} $out" >>"$CI_MEASURE_UNITS"
exit $rc
EOF
chmod +x "$WORK/bin/ci_unit_timer"

# Test timer: CTest starts every test program through it (CHIRPADOO_TEST_LAUNCHER), so each test's
# CPU time (with its program's, peers' and browser's) is recorded beside its wall time. It is the
# child subreaper of what the test starts: a browser's helper processes, killed with their group
# and reparented, are reaped here (promptly, as init would) and their CPU counted.
cat >"$WORK/bin/ci_test_timer" <<'EOF'
#!/usr/bin/env python3
import ctypes, os, resource, sys, time
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
name = next((a[len("--gtest_filter="):] for a in sys.argv[1:] if a.startswith("--gtest_filter=")), "")
start = time.monotonic()
main = os.fork()
if main == 0:
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
code = 1
while True:
    pid, status = os.waitpid(-1, 0)
    if pid == main:
        code = os.waitstatus_to_exitcode(status)
        break
wall = time.monotonic() - start
# What the test left running gets a moment to end; it is not waited for beyond that.
deadline = time.monotonic() + 5
while time.monotonic() < deadline:
    try:
        if os.waitpid(-1, os.WNOHANG)[0] == 0:
            time.sleep(0.05)
    except ChildProcessError:
        break
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(os.environ["CI_MEASURE_TESTS"], "a") as f:
    f.write("%.2f %.1f %s\n" % (ru.ru_utime + ru.ru_stime, wall, name[:-2] if name.endswith(".*") else name))
sys.exit(code if code >= 0 else 128 - code)
EOF
chmod +x "$WORK/bin/ci_test_timer"

# Clock ticks -> seconds.
TICK="$(getconf CLK_TCK)"
secs() { awk -v t="$1" -v hz="$TICK" 'BEGIN { printf "%.1f", t / hz }'; }

run_one() {
  local name="$1" clone="$WORK/clone-$1" log="$WORK/$1.steps" units="$WORK/$1.units" tests="$WORK/$1.tests"
  git clone -q --no-local "$ROOT" "$clone"
  git -C "$clone" checkout -q "$REV"
  : >"$log"
  : >"$units"
  : >"$tests"
  echo "ci_measure: $name run in $clone (output in $WORK/$name.log)"
  local start end rc=0
  start=$(date +%s.%N)
  local b0 i0
  read -r b0 i0 < <(taskset -c "$CPUS" "$WORK/bin/ci_cpus_busy")
  echo "ci_measure: load average at the start $(cut -d' ' -f1-3 /proc/loadavg)"
  (
    cd "$clone"
    unset BUILD_DIR CCACHE_CONFIGPATH
    # The tests' times of the last run (scripts/test.sh) are kept beside the compiler cache.
    export CCACHE_DIR="$CACHE" CHIRPADOO_CACHE_DIR="${CACHE%/}-chirpadoo" CI_MEASURE_LOG="$log" \
      CCACHE_PREFIX="$WORK/bin/ci_unit_timer" CI_MEASURE_UNITS="$units" \
      CHIRPADOO_TEST_LAUNCHER="$WORK/bin/ci_test_timer" CI_MEASURE_TESTS="$tests" \
      PATH="$WORK/bin:$PATH" CI=true
    rc=0
    taskset -c "$CPUS" bash .ci/run </dev/null >"$WORK/$name.log" 2>&1 || rc=$?
    read -ra st </proc/$BASHPID/stat
    read -r b1 i1 < <(taskset -c "$CPUS" "$WORK/bin/ci_cpus_busy")
    echo "all ${st[15]} ${st[16]} $start $(date +%s.%N) $((b1 - b0)) $((i1 - i0))" >>"$log"
    exit $rc
  ) || rc=$?
  end=$(date +%s.%N)
  echo
  echo "== $name cache: .ci/run exit $rc, wall $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }') s on CPUs $CPUS"
  echo "   load average at the end $(cut -d' ' -f1-3 /proc/loadavg); cpus_busy: the pinned CPUs' busy time in the step (all that ran there)"
  printf "%-10s %10s %10s %16s %16s\n" step cpu_s wall_s "user+sys" "cpus_busy"
  local kind u s a b bb ii
  for kind in configure build tests all; do
    awk -v k="$kind" '$1 == k' "$log" | while read -r _ u s a b bb ii; do
      printf "%-10s %10s %10.0f %16s %16s\n" "$kind" \
        "$(awk -v x="$(secs "$u")" -v y="$(secs "$s")" 'BEGIN { printf "%.0f", x + y }')" \
        "$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')" "$(secs "$u")+$(secs "$s")" \
        "$(awk -v b="$bb" -v i="$ii" -v hz="$TICK" 'BEGIN { if (b + i > 0) printf "%.0f s, %.0f %%", b / hz, 100 * b / (b + i) }')"
    done
  done
  local build="$clone/build"
  set +o pipefail  # head ends the sorts early
  echo "-- 20 slowest translation units (s, from the ninja log)"
  if [ -f "$build/.ninja_log" ]; then
    awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$build/.ninja_log" |
      sort -rn | head -20
    awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { n++; t += ($2 - $1) / 1000 }
      END { printf "   %d objects, %.0f s of compile time\n", n, t }' "$build/.ninja_log"
    awk -F'\t' 'NR > 1 && $4 !~ /\.o$/ && $4 !~ /^(build\.ninja|CMakeFiles)/ { n++; t += ($2 - $1) / 1000 }
      END { printf "   %d links and other steps, %.0f s\n", n, t }' "$build/.ninja_log"
  fi
  if [ -s "$units" ]; then
    echo "-- 20 translation units with the most CPU time (s, the compiler's user+sys)"
    awk -v hz="$TICK" '{ printf "%8.1f  %s\n", ($1 + $2) / hz, $3 }' "$units" | sort -rn | head -20
    awk -v hz="$TICK" '{ n++; t += ($1 + $2) / hz } END { printf "   %d compiled, %.0f CPU-s\n", n, t }' "$units"
  fi
  echo "-- 20 slowest tests (s)"
  if [ -f "$build/Testing/Temporary/LastTest.log" ]; then
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^Test time = / { printf "%8.2f  %s\n", $4, name }' \
      "$build/Testing/Temporary/LastTest.log" | sort -rn | head -20
    awk '/^Test time = / { n++; t += $4 } END { printf "   %d tests, %.0f s summed\n", n, t }' \
      "$build/Testing/Temporary/LastTest.log"
  fi
  if [ -s "$tests" ]; then
    echo "-- 20 tests with the most CPU time (CPU-s, wall s; with their programs, peers and browsers)"
    sort -rn "$tests" | head -20 | awk '{ printf "%8.1f %8.1f  %s\n", $1, $2, $3 }'
    awk '{ n++; t += $1 } END { printf "   %d tests, %.0f CPU-s\n", n, t }' "$tests"
  fi
  if command -v ccache >/dev/null; then
    echo "-- compiler cache: $(CCACHE_DIR="$CACHE" ccache -s | awk '/Hits:|Misses:/ { printf "%s %s %s  ", $1, $2, $4 }')"
    CCACHE_DIR="$CACHE" ccache -z >/dev/null
  fi
  set -o pipefail
  [ "$KEEP" = 1 ] || rm -rf "$clone"
}

case "$MODE" in
  cold) run_one cold ;;
  warm) run_one warm ;;
  both) run_one cold; run_one warm ;;
esac
