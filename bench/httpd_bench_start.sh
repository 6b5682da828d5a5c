# Sourced by the scripts that drive bench/httpd_bench: start_httpd_bench <build folder> <mode>
# makes a working folder ($WORK with htdocs/ and user/), starts the server on a free port ($PORT,
# its output in $WORK/server.log) and waits until it listens; the server and the folder go at exit.
# KEEP_LOG=<file> keeps the server's output.
start_httpd_bench() {
    BIN="$1/bench/httpd_bench"
    [ -x "$BIN" ] || { echo "build $BIN first (scripts/bench.sh)" >&2; exit 1; }
    WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/httpd_bench.XXXXXX")
    PID=""
    trap cleanup_httpd_bench EXIT INT TERM
    mkdir -p "$WORK/htdocs" "$WORK/logs" "$WORK/user"
    PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    "$BIN" "$PORT" "$WORK/htdocs" "$2" > "$WORK/server.log" 2>&1 &
    PID=$!
    i=0
    while ! python3 -c "import socket; socket.create_connection(('127.0.0.1',$PORT),1)" 2>/dev/null; do
        i=$((i+1)); [ $i -lt 100 ] || { echo "server never listened" >&2; exit 1; }; sleep 0.1
    done
}
cleanup_httpd_bench() {
    [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
    [ -n "${KEEP_LOG:-}" ] && cp "$WORK/server.log" "$KEEP_LOG" || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
