#!/bin/sh
# chat_reply_bench with its Node reference: @twurple/chat 8 is installed by npm into a temporary
# folder (removed afterwards) and a minimal bot on it answers the same scripted chat server in the
# same run (bench/chat_reply_ref.mjs).
#   bench/chat_reply_bench.sh [build dir (build-bench)] [lines] [window] [viewers]
set -eu
build=${1:-build-bench}
[ $# -gt 0 ] && shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm install --silent --no-audit --no-fund @twurple/chat@8 > /dev/null 2>&1)
CHAT_REF_MODULES="$tmp/node_modules" "$build/bench/chat_reply_bench" "$@"
