#!/bin/sh
# Crash safety of the database: the end-to-end test in which 20 viewers add quotes in Twitch chat
# (the stand-in's chatter) while commands are saved through the admin routes and the admin saves
# the plugin's settings every 0.1 s, on a 50 MB database; the program is killed with SIGKILL at
# random moments and started again (three kills a run), and every write acknowledged (a reply in
# chat, an HTTP answer) must be there. Repeated (20 runs by default); prints each run's result and
# the number that kept every acknowledged write.
#
#   bench/crash_bench.sh [build folder (build)] [runs (20)]
set -eu
BUILD=${1:-build}
RUNS=${2:-20}
BIN="$BUILD/tests/e2e/chirpadoo_e2e_test"
[ -x "$BIN" ] || { echo "build $BIN first" >&2; exit 1; }
FILTER='ChirpadooCrashE2E.EveryWriteAcknowledgedBeforeAKillIsInTheDatabaseAtTheNextStart'
passed=0
i=1
while [ "$i" -le "$RUNS" ]; do
    if "$BIN" --gtest_filter="$FILTER" > /dev/null 2>&1; then
        passed=$((passed + 1))
        echo "run $i: every acknowledged write kept"
    else
        echo "run $i: FAILED (run $BIN --gtest_filter=$FILTER to see why)"
    fi
    i=$((i + 1))
done
echo "$passed of $RUNS runs kept every acknowledged write"
[ "$passed" -eq "$RUNS" ]
