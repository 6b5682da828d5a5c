#!/usr/bin/env bash
# Installs what is missing, builds a release and starts the bot in the foreground.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"

BUILD="${BUILD_DIR:-$ROOT/build-release}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"

if [ ! -x "$BUILD/app_chirpadoo/app/chirpadoo" ]; then
  echo "run: the chirpadoo program is not part of this build yet; only the framework libraries and their tests exist." >&2
  exit 1
fi
mkdir -p "$ROOT/var"
cd "$ROOT/var"
exec "$BUILD/app_chirpadoo/app/chirpadoo" "$@"
