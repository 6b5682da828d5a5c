#!/bin/sh
# A raid through the real program beside the reference bot, a minimal Node bot on @twurple/chat
# (installed by npm into a temporary folder that is removed afterwards), against the same scripted
# chat server and plan in the same run.
#   bench/chat_scale_bench.sh [build dir (build)] [joins] [names] [known] [known joins] [quiet flood]
#   [warm-up]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The library resolves from the bot's own folder (it is an ES module): both go there.
(cd "$tmp" && npm install --silent --no-audit --no-fund @twurple/chat@8 > /dev/null 2>&1)
cp "$here/chat_scale_ref.mjs" "$tmp/"
CHAT_SCALE_NODE_BOT="node $tmp/chat_scale_ref.mjs" "$build/bench/chat_scale_bench" "$@"
