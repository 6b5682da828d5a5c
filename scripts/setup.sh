#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quiet and quick when
# everything is already there; runs `apt-get update` only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev ca-certificates openssl
  libsqlite3-dev libjsoncpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tzdata python3 curl python3-websockets chromium
  libsndfile1-dev libtag1-dev libasound2-dev lame flac vorbis-tools
  libespeak-ng-dev espeak-ng libpocketsphinx-dev pocketsphinx-en-us sox
  libpcre2-dev tar libfontconfig-dev fonts-dejavu-core
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Faster when present, never required: the build falls back to another linker without it.
OPTIONAL=(mold)
optional=()
for p in "${OPTIONAL[@]}"; do
  installed "$p" || optional+=("$p")
done
if [ ${#optional[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if apt-get install -y -qq --no-install-recommends "${optional[@]}" >/dev/null 2>&1 ||
     { apt-get update -qq >/dev/null 2>&1 &&
       apt-get install -y -qq --no-install-recommends "${optional[@]}" >/dev/null 2>&1; }; then
    echo "setup: installed ${optional[*]}"
  else
    echo "setup: could not install ${optional[*]}; building without" >&2
  fi
fi
