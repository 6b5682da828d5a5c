#!/bin/sh
# Hostile clients against the web server (bench/httpd_bench, routes behind the admin login):
#  1. latency of a logged-in client polling /bench/json alone, then beside a client that sends a
#     64 MiB chunked body without the login (time until that client has its 401, and the bytes it
#     got rid of before the close);
#  2. 2,000 idle connections from 127.0.0.2, then the time a new client from 127.0.0.1 waits for its
#     answer.
#
#   bench/hostile_bench.sh [build folder (build-bench)] [seconds per phase (5)]
set -eu
BUILD=${1:-build-bench}
SECONDS_PER_PHASE=${2:-5}
. "$(dirname "$0")/httpd_bench_start.sh"
export HTTPD_BENCH_PASSWORD=pw
start_httpd_bench "$BUILD" drain
python3 - "$PORT" "$SECONDS_PER_PHASE" <<'PY'
import base64, http.client, resource, socket, sys, threading, time
port, phase = int(sys.argv[1]), float(sys.argv[2])
auth = {'Authorization': 'Basic ' + base64.b64encode(b'admin:pw').decode()}

def poll(seconds):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    out, end = [], time.time() + seconds
    while time.time() < end:
        t = time.perf_counter()
        c.request('GET', '/bench/json', headers=auth)
        r = c.getresponse(); r.read()
        out.append((time.perf_counter() - t) * 1000)
    return sorted(out)

def pct(v, p):
    return v[min(len(v) - 1, int(len(v) * p))]

alone = poll(phase)
attack = {}
def chunked():
    s = socket.create_connection(('127.0.0.1', port), timeout=60)
    t = time.perf_counter()
    s.sendall(b'POST /bench/json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n')
    block = b'100000\r\n' + b'b' * 0x100000 + b'\r\n'
    sent, got = 0, b''
    s.setblocking(False)
    while sent < 64 and not got:
        try:
            s.sendall(block); sent += 1
        except BlockingIOError:
            pass
        except OSError:
            break
        try:
            got = s.recv(4096)
        except BlockingIOError:
            pass
        except OSError:
            break
    s.setblocking(True)
    while not got:
        got = s.recv(4096)
    attack['answer_ms'] = (time.perf_counter() - t) * 1000
    attack['status'] = got.split(b'\r\n', 1)[0].decode()
    attack['sent_mib'] = sent
threading.Thread(target=chunked).start()
beside = poll(phase)
print(f"poll alone:          {len(alone)} requests, p50 {pct(alone, .5):.2f} ms, p99 {pct(alone, .99):.2f} ms")
print(f"poll beside chunked: {len(beside)} requests, p50 {pct(beside, .5):.2f} ms, p99 {pct(beside, .99):.2f} ms")
print(f"chunked client: '{attack.get('status')}' after {attack.get('answer_ms', 0):.1f} ms, {attack.get('sent_mib')} MiB written")

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
idle = []
for i in range(2000):
    s = socket.socket(); s.bind(('127.0.0.2', 0)); s.connect(('127.0.0.1', port)); idle.append(s)
t = time.perf_counter()
c = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
c.request('GET', '/bench/json', headers=auth)
r = c.getresponse(); r.read()
print(f"after 2000 idle connections: answered {r.status} in {(time.perf_counter() - t) * 1000:.1f} ms")
PY
echo "server log: $(wc -c < "$WORK/server.log") bytes"
