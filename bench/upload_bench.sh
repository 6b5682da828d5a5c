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
. "$(dirname "$0")/httpd_bench_start.sh"
start_httpd_bench "$BUILD" "$MODE"
head -c $((MB * 1024 * 1024)) /dev/urandom > "$WORK/source.mp4"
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
