#!/bin/sh
# Upload throughput: a 200 MB file sent with curl -F over loopback to the web server's upload
# route (stored under the media folder through the temporary file and the move), beside cp of
# the same file on the same disk.
#
#   bench/upload_bench.sh [build folder (build-bench)] [size in MB (200)] [dispatch mode of httpd_bench (drain)]
set -eu
BUILD=${1:-build-bench}
MB=${2:-200}
MODE=${3:-drain}
BIN="$BUILD/bench/httpd_bench"
[ -x "$BIN" ] || { echo "build $BIN first (scripts/bench.sh)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/upload_bench.XXXXXX")
PID=""
cleanup() {
    [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
    [ -n "${KEEP_LOG:-}" ] && cp "$WORK/server.log" "$KEEP_LOG" || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir -p "$WORK/htdocs" "$WORK/logs" "$WORK/user"
head -c $((MB * 1024 * 1024)) /dev/urandom > "$WORK/source.mp4"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BIN" "$PORT" "$WORK/htdocs" "$MODE" > "$WORK/server.log" 2>&1 &
PID=$!
i=0
while ! python3 -c "import socket; socket.create_connection(('127.0.0.1',$PORT),1)" 2>/dev/null; do
    i=$((i+1)); [ $i -lt 100 ] || { echo "server never listened" >&2; exit 1; }; sleep 0.1
done
now() { date +%s.%N; }
sync
t0=$(now)
cp "$WORK/source.mp4" "$WORK/copy.mp4"
sync
t1=$(now)
code=$(curl -s -o "$WORK/answer.json" -w '%{http_code}' -F "file=@$WORK/source.mp4" "http://127.0.0.1:$PORT/media/bench")
sync
t2=$(now)
[ "$code" = 200 ] || { echo "upload answered $code: $(cat "$WORK/answer.json")" >&2; exit 1; }
cmp -s "$WORK/source.mp4" "$WORK/htdocs/media/bench/source.mp4" || { echo "stored file differs" >&2; exit 1; }
python3 - "$MB" "$t0" "$t1" "$t2" <<'PY'
import sys
mb, t0, t1, t2 = float(sys.argv[1]), *map(float, sys.argv[2:])
print(f"cp (same disk, with sync):      {mb / (t1 - t0):8.1f} MB/s  ({t1 - t0:.2f} s)")
print(f"upload (curl -F, loopback+sync): {mb / (t2 - t1):8.1f} MB/s  ({t2 - t1:.2f} s)")
PY
