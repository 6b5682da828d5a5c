#!/bin/sh
# Ordinary HTTP load on the real program, for comparing builds: 4 client processes for SECONDS each
#  keep:  GET /version again and again on one kept-alive connection each;
#  close: GET /version with "Connection: close" on a fresh connection each, read to the end;
#  404:   GET of a page that is not there on a fresh connection each, read to the end.
# Prints per build and mode: requests a second, p50 and p99 in ms, the program's processor time
# per request (its /proc stat ticks) and its descriptors right after the mode. The builds take
# turns within each round (their order alternates), so a busy machine weighs on both alike.
#
#   bench/close_load_bench.sh <chirpadoo binary> [<another chirpadoo binary> ...] [-- rounds (3) seconds (5)]
set -eu
exec python3 - "$@" <<'PY'
import multiprocessing, os, re, resource, socket, subprocess, sys, tempfile, time, shutil
args = sys.argv[1:]
rounds, seconds = 3, 5.0
if '--' in args:
    i = args.index('--')
    rest = args[i + 1:]
    args = args[:i]
    if rest: rounds = int(rest[0])
    if len(rest) > 1: seconds = float(rest[1])
binaries = [os.path.abspath(b) for b in args]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
WORKERS = 4
TICK = os.sysconf('SC_CLK_TCK')

def free_base():
    for _ in range(200):
        s = socket.socket(); s.bind(('127.0.0.1', 0)); p = s.getsockname()[1]; s.close()
        base = p - p % 10
        if not 20000 < base < 60000:
            continue
        try:
            for port in (base, base + 400):
                t = socket.socket(); t.bind(('0.0.0.0', port)); t.close()
        except OSError:
            continue
        return base
    raise SystemExit('no port')

def read_answer(s, to_end):
    got = b''
    while True:
        if not to_end and b'\r\n\r\n' in got:
            head, _, body = got.partition(b'\r\n\r\n')
            m = re.search(rb'Content-Length: *(\d+)', head, re.I)
            if len(body) >= (int(m.group(1)) if m else 0):
                return got
        d = s.recv(65536)
        if not d:
            return got
        got += d

def worker(port, mode, seconds, out):
    host = b'Host: 127.0.0.1:%d\r\n' % port
    ask = {'keep': b'GET /version HTTP/1.1\r\n' + host + b'\r\n',
           'close': b'GET /version HTTP/1.1\r\n' + host + b'Connection: close\r\n\r\n',
           '404': b'GET /no/such/page HTTP/1.1\r\n' + host + b'\r\n'}[mode]
    ms, failed = [], 0
    kept = None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        try:
            if mode == 'keep':
                if kept is None:
                    kept = socket.create_connection(('127.0.0.1', port), 10)
                kept.sendall(ask)
                got = read_answer(kept, False)
            else:
                s = socket.create_connection(('127.0.0.1', port), 10)
                s.sendall(ask)
                got = read_answer(s, True)
                s.close()
        except OSError:
            got = b''
        if got.startswith(b'HTTP/1.1 '):
            ms.append((time.monotonic() - t0) * 1000)
        else:
            failed += 1
            kept = None
    out.put((ms, failed))

def cpu_ticks(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])

def run(binary, label):
    folder = tempfile.mkdtemp(prefix='close_load_')
    port = free_base()
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder)
    for k in ('CHIRPADOO_ARGS', 'NOTIFY_SOCKET', 'DISPLAY', 'WAYLAND_DISPLAY'):
        env.pop(k, None)
    out = open(os.path.join(folder, 'out.txt'), 'w')
    proc = subprocess.Popen([binary, '-PortBaseHTTP=%d' % port, '-logAll=false'], cwd=folder, env=env,
                            stdout=out, stderr=subprocess.STDOUT)
    try:
        end = time.time() + 120
        while True:
            try:
                s = socket.create_connection(('127.0.0.1', port), 2)
                s.sendall(b'GET /version HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % port)
                if read_answer(s, False).startswith(b'HTTP/1.1 200'):
                    s.close()
                    break
                s.close()
            except OSError:
                pass
            if time.time() > end:
                raise SystemExit('the program never answered')
            time.sleep(0.2)
        time.sleep(2)
        for mode in ('keep', 'close', '404'):
            q = multiprocessing.Queue()
            before = cpu_ticks(proc.pid)
            start = time.monotonic()
            ps = [multiprocessing.Process(target=worker, args=(port, mode, seconds, q)) for _ in range(WORKERS)]
            for p in ps: p.start()
            results = [q.get() for _ in ps]
            for p in ps: p.join()
            took = time.monotonic() - start
            cpu = (cpu_ticks(proc.pid) - before) / TICK
            fds = len(os.listdir('/proc/%d/fd' % proc.pid))
            ms = sorted(m for r in results for m in r[0])
            failed = sum(r[1] for r in results)
            n = len(ms)
            pct = lambda q: ms[min(n - 1, int(q * n))] if n else float('nan')
            print('%-10s %-5s %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  CPU %6.1f us/req  failed %d  descriptors after %d'
                  % (label, mode, n / took, pct(0.5), pct(0.99), cpu * 1e6 / max(n, 1), failed, fds), flush=True)
            time.sleep(1)
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(folder, ignore_errors=True)

print('load average %.2f' % os.getloadavg()[0], flush=True)
for r in range(rounds):
    order = list(enumerate(binaries))
    if r % 2: order.reverse()
    for i, b in order:
        run(b, '%d:%s' % (i, os.path.basename(b)))
PY
