#!/bin/sh
# Crash safety of the database: the end-to-end test that saves commands and the plugin's settings
# through the admin routes on a 50 MB database, kills the program with SIGKILL at random moments
# while the saves are in flight and starts it again (three kills a run), repeated (20 runs by
# default). Prints each run's result and the number that kept every acknowledged save.
#
#   bench/crash_bench.sh [build folder (build)] [runs (20)]
set -eu
BUILD=${1:-build}
RUNS=${2:-20}
BIN="$BUILD/tests/e2e/chirpadoo_e2e_test"
[ -x "$BIN" ] || { echo "build $BIN first" >&2; exit 1; }
FILTER='ChirpadooE2E.EverySaveAcknowledgedBeforeAKillIsInTheDatabaseAtTheNextStart'
passed=0
i=1
while [ "$i" -le "$RUNS" ]; do
    if "$BIN" --gtest_filter="$FILTER" > /dev/null 2>&1; then
        passed=$((passed + 1))
        echo "run $i: every acknowledged save kept"
    else
        echo "run $i: FAILED (run $BIN --gtest_filter=$FILTER to see why)"
    fi
    i=$((i + 1))
done
echo "$passed of $RUNS runs kept every acknowledged save"
[ "$passed" -eq "$RUNS" ]
