#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + address sanitizer) and runs one
# for a bounded time on its seed corpus.
#   scripts/fuzz.sh                 lists the targets
#   scripts/fuzz.sh <name> [secs]   runs fuzz/<name>_fuzz.cpp (default 60 s)
# New findings go to build-fuzz/corpus-<name>/; crashes to build-fuzz/crash-*.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" --tests
if ! command -v clang++ >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then echo "fuzz: clang is missing (run as root to install it)" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang >/dev/null
fi
BUILD="${BUILD_DIR:-$ROOT/build-fuzz}"
if [ $# -eq 0 ]; then
  ls "$ROOT/fuzz" | sed -n 's/_fuzz\.cpp$//p'
  exit 0
fi
NAME="$1"; SECS="${2:-60}"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCHIRPADOO_FUZZ=ON \
  -DCHIRPADOO_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target "${NAME}_fuzz"
mkdir -p "$BUILD/corpus-$NAME"
cd "$BUILD"
exec "./fuzz/${NAME}_fuzz" -max_total_time="$SECS" -rss_limit_mb=2048 -max_len=65536 \
  "corpus-$NAME" "$ROOT/fuzz/corpus/$NAME"
