#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test with CTest.
# Extra arguments go to the CMake configure step (for example -DCHIRPADOO_SANITIZE=address).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"

BUILD="${BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@" >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"
cd "$BUILD"
# Two tests per CPU: a third of the tests' time is spent waiting on peers, programs and sockets.
ctest --output-on-failure --parallel "$((2 * $(nproc)))" --timeout 600
