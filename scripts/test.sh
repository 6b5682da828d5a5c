#!/usr/bin/env bash
# Installs what is missing (the test tools too), builds everything and runs every test with CTest.
# Extra arguments go to the CMake configure step (for example -DCHIRPADOO_SANITIZE=address).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" --tests

BUILD="${BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@" >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"

# CTest starts the longest tests first when it knows their times from an earlier run. The times
# are kept in the user's cache folder beside the compiler cache, so a fresh clone on the same
# machine starts with them (CHIRPADOO_CACHE_DIR moves the folder); written aside and renamed, as
# two runs may end at once.
CACHE_DIR="${CHIRPADOO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/chirpadoo}"
COSTS="$BUILD/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$COSTS" ] && [ -s "$CACHE_DIR/test-costs.txt" ]; then
  mkdir -p "$(dirname "$COSTS")"
  cp "$CACHE_DIR/test-costs.txt" "$COSTS"
fi
cd "$BUILD"
# The flood tests open a few thousand connections: take the whole descriptor limit the machine allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# Two tests per CPU at once; CHIRPADOO_TEST_JOBS sets another number. Measured on two CPUs, one
# test per CPU left them idle 10-22 % of the test run (the browser cases and the peers wait on each
# other), two per CPU kept them busy (99.5 %) and finished sooner.
JOBS="${CHIRPADOO_TEST_JOBS:-$(( $(nproc) * 2 ))}"
rc=0
ctest --output-on-failure --parallel "$JOBS" --timeout 600 || rc=$?
if [ -s "$COSTS" ] && mkdir -p "$CACHE_DIR" 2>/dev/null; then
  cp "$COSTS" "$CACHE_DIR/test-costs.txt.$$" && mv -f "$CACHE_DIR/test-costs.txt.$$" "$CACHE_DIR/test-costs.txt" || true
fi
exit $rc
