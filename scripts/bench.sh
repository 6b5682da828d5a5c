#!/usr/bin/env bash
# Builds the benchmarks optimised in build-bench/ (the test build compiles them without
# optimisation, only to keep them compiling). Their figures come from build-bench/bench/.
#   scripts/bench.sh              builds every benchmark (and the program they start)
#   scripts/bench.sh <target>...  builds only those
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" --tests
BUILD="${BUILD_DIR:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHIRPADOO_OPTIMIZE_TESTS=ON >/dev/null
if [ $# -eq 0 ]; then set -- benchmarks; fi
cmake --build "$BUILD" --parallel "$(nproc)" --target "$@"
echo "bench: built in $BUILD/bench/" >&2
