#!/usr/bin/env bash
# Installs the Debian packages that are missing: with no argument those the bot needs to build and
# run (scripts/run.sh), with --tests those the tests need as well (scripts/test.sh). One dpkg query
# looks at them all; the package manager runs only when something is missing.
set -euo pipefail

# Building and running the program.
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev ca-certificates openssl
  libsqlite3-dev libjsoncpp-dev tzdata tar
  libsndfile1-dev libtag1-dev libasound2-dev
  libespeak-ng-dev espeak-ng libpocketsphinx-dev pocketsphinx-en-us
  libpcre2-dev libfontconfig-dev fonts-dejavu-core
)
# The test programs, their stand-ins and fixtures, the browser tests and the benchmarks.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl python3-websockets chromium
  lame flac vorbis-tools sox
)
# Faster linking when present, never required: the build falls back to another linker without it.
# Installed only together with a missing package: a start with nothing missing never calls apt.
OPTIONAL=(mold)

case "${1:-}" in
  "") ;;
  --tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: setup.sh [--tests]" >&2; exit 2 ;;
esac

# The packages of the list that are not installed, one query for all of them (a package dpkg does
# not know is not printed, so it counts as missing).
missing_of() {
  local -A have=()
  local p status
  while read -r p status; do
    if [ "$status" = "install ok installed" ]; then have[$p]=1; fi
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)
  for p in "$@"; do
    [ -n "${have[$p]:-}" ] || echo "$p"
  done
}

mapfile -t missing < <(missing_of "${PACKAGES[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

mapfile -t optional < <(missing_of "${OPTIONAL[@]}")
if [ ${#optional[@]} -gt 0 ]; then
  if apt-get install -y -qq --no-install-recommends "${optional[@]}" >/dev/null 2>&1; then
    echo "setup: installed ${optional[*]}"
  else
    echo "setup: could not install ${optional[*]}; building without" >&2
  fi
fi
