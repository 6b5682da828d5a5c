#!/usr/bin/env bash
# Installs what is missing, builds a release and starts the bot in the foreground.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"

BUILD="${BUILD_DIR:-$ROOT/build-release}"
# var/ is the program's working folder: database (chirpadoo_<instance>.db), logs/, media/
# (the media library, uploads included) and links to the web folders. Ctrl+C or SIGTERM stops it cleanly.
VAR="$ROOT/var"
mkdir -p "$VAR/logs"
# Only what the program needs (chirpadoo, vqupdate, the plugins, libzkcom): no test program,
# fixture or benchmark. A build folder is configured once: the build itself configures again when a
# CMake file changed.
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHIRPADOO_TESTS=OFF >/dev/null
fi
# The terminal is the bot's: the build's own lines go to a file, named only when the build fails.
if ! cmake --build "$BUILD" --parallel "$(nproc)" >"$VAR/logs/build.log" 2>&1; then
  echo "run: the build failed; its output is in $VAR/logs/build.log" >&2
  exit 1
fi
for web in htdocs htlocal; do
  if [ -d "$ROOT/$web" ] && [ ! -e "$VAR/$web" ]; then ln -s "$ROOT/$web" "$VAR/$web"; fi
done
# Started in the streamer's own folder: a relative path given here (-AppCWD=data, -cfg=my.cfg) is
# taken from it, as in any other command of that shell. The program itself moves into var/ (or the
# -AppCWD given, which outranks this one).
exec "$BUILD/app_chirpadoo/app/chirpadoo" "-AppCWD=$VAR" "$@"
