#!/bin/sh
# Crash safety of the database copy: the end-to-end test that saves commands through the admin
# routes, kills the program with SIGKILL two seconds after the last acknowledged save and starts
# it again, repeated (20 times by default). Prints each run's result and the number that passed.
#
#   bench/crash_bench.sh [build folder (build)] [runs (20)]
set -eu
BUILD=${1:-build}
RUNS=${2:-20}
BIN="$BUILD/tests/e2e/chirpadoo_e2e_test"
[ -x "$BIN" ] || { echo "build $BIN first" >&2; exit 1; }
FILTER='ChirpadooE2E.EverySaveAcknowledgedTwoSecondsBeforeAKillIsInTheFileAtTheNextStart'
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
