#!/bin/sh
# The real program (build/app_chirpadoo/app/chirpadoo) against many connections at once:
#  close: 10,000 idle loopback connections (from 50 addresses, 200 each) closed together; the
#         time a kept keep-alive client and a fresh client wait for GET /version, and how long
#         the program's descriptors take to fall back; run without an admin password and with one;
#  flood: 2,000,000 empty websocket frames (pings, or continuations of an empty first fragment)
#         from one logged-in socket and from one overlay-key socket; the program's RSS before,
#         at most while they come and after.
#
#   [FRAMES=n] bench/conn_scale_bench.sh <chirpadoo binary> [rounds (3)] [close|flood|all (all)]
set -eu
BIN=${1:?chirpadoo binary}
ROUNDS=${2:-3}
WHAT=${3:-all}
exec python3 - "$BIN" "$ROUNDS" "$WHAT" <<'PY'
import base64, json, os, re, resource, select, socket, sqlite3, subprocess, sys, tempfile, threading, time
binary, rounds, what = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
print(f"binary {binary}; load average {os.getloadavg()[0]:.2f}")

def free_base():
    # A base whose port and TLS port (+400) are both free now.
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

class Program:
    def __init__(self, password):
        self.dir = tempfile.mkdtemp(prefix='conn_scale_')
        self.port = free_base()
        self.password = password
        args = [binary, '-PortBaseHTTP=%d' % self.port] + (['-adminPassword=' + password] if password else [])
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir)
        for k in ('CHIRPADOO_ARGS', 'NOTIFY_SOCKET', 'DISPLAY', 'WAYLAND_DISPLAY'):
            env.pop(k, None)
        self.out = open(os.path.join(self.dir, 'out.txt'), 'w')
        self.proc = subprocess.Popen(args, cwd=self.dir, env=env, stdout=self.out, stderr=subprocess.STDOUT)
        end = time.time() + 120
        while time.time() < end:
            try:
                if self.get(socket.create_connection(('127.0.0.1', self.port), 2)).startswith(b'HTTP/1.1 200'):
                    return
            except OSError:
                pass
            time.sleep(0.2)
        self.out.flush()
        text = open(os.path.join(self.dir, 'out.txt')).read()[-2000:]
        self.stop()
        raise SystemExit('the program never answered: ' + text)
    def head(self):
        auth = ''
        if self.password:
            auth = 'Authorization: Basic %s\r\n' % base64.b64encode(('admin:' + self.password).encode()).decode()
        return auth
    def get(self, s, path='/version'):
        s.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n' % (path, self.head())).encode())
        got = b''
        while b'\r\n\r\n' not in got:
            d = s.recv(65536)
            if not d:
                break
            got += d
        head, _, body = got.partition(b'\r\n\r\n')
        m = re.search(rb'Content-Length: *(\d+)', head, re.I)
        n = int(m.group(1)) if m else 0
        while len(body) < n:
            d = s.recv(65536)
            if not d:
                break
            body += d
        return head
    def fds(self):
        return len(os.listdir('/proc/%d/fd' % self.proc.pid))
    def rss_kb(self):
        for line in open('/proc/%d/status' % self.proc.pid):
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
        return 0
    def overlay_key(self):
        end = time.time() + 30
        while time.time() < end:
            try:
                c = sqlite3.connect(os.path.join(self.dir, 'chirpadoo_0.db'))
                for (data,) in c.execute("select data from qxconfig where name='chirpadoo'"):
                    key = json.loads(data).get('overlayKey')
                    if key:
                        return key
            except Exception:
                pass
            time.sleep(0.5)
        raise SystemExit('no overlay key')
    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        subprocess.run(['rm', '-rf', self.dir])

def close_round(p, count=10000):
    idle = []
    for i in range(count):
        s = socket.socket()
        s.bind(('127.0.1.%d' % (1 + i // 200), 0))
        s.connect(('127.0.0.1', p.port))
        idle.append(s)
    kept = socket.create_connection(('127.0.0.1', p.port), 30)
    assert p.get(kept).startswith(b'HTTP/1.1 200')
    # Every idle one taken by the program before they go.
    end = time.time() + 60
    while p.fds() < count and time.time() < end:
        time.sleep(0.1)
    held = p.fds()
    kept.settimeout(300)
    result = {}
    def ask(name, make):
        t = time.perf_counter()
        s = make()
        status = p.get(s)
        result[name] = (time.perf_counter() - t, status.split(b'\r\n', 1)[0].decode())
    t0 = time.perf_counter()
    for s in idle:
        s.close()
    threads = [threading.Thread(target=ask, args=('kept', lambda: kept)),
               threading.Thread(target=ask, args=('fresh', lambda: socket.create_connection(('127.0.0.1', p.port), 300)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Descriptors back to what the program held before the flood (the lingering ones go after 5 s).
    fall = None
    while time.perf_counter() - t0 < 120:
        if p.fds() < 500:
            fall = time.perf_counter() - t0
            break
        time.sleep(0.05)
    kept.close()
    return {'held_fds': held, 'kept_ms': result['kept'][0] * 1000, 'kept_status': result['kept'][1],
            'fresh_ms': result['fresh'][0] * 1000, 'fresh_status': result['fresh'][1], 'fds_back_s': fall}

def websocket(p, protocol, key=None):
    s = socket.create_connection(('127.0.0.1', p.port), 30)
    path = '/ws' + ('?key=' + key if key else '')
    auth = p.head() if key is None else ''
    s.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\nConnection: Upgrade\r\n'
               'Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
               'Sec-WebSocket-Protocol: %s\r\n%s\r\n' % (path, p.port, p.port, protocol, auth)).encode())
    got = b''
    while b'\r\n\r\n' not in got:
        d = s.recv(4096)
        if not d:
            break
        got += d
    status = got.split(b'\r\n', 1)[0]
    if b' 101 ' not in status:
        raise SystemExit('websocket refused: %r' % status)
    return s

def flood(p, s, kind, count=int(os.environ.get('FRAMES', 2000000))):
    stop = [False]
    closed = threading.Event()
    def drain():
        # Reads everything; the program's close answer (code 1000) comes after every frame before it.
        tail = b''
        while not stop[0]:
            try:
                if not select.select([s], [], [], 1)[0]:
                    continue
                d = s.recv(1 << 20)
                if not d:
                    break
                tail = (tail + d)[-8:]
                if b'\x88\x02\x03\xe8' in tail or b'\x88\x02\x03\xe8' in d:
                    closed.set()
            except OSError:
                break
        closed.set()
    # No time-out: a program that reads slowly holds the writes back, it does not fail them.
    s.settimeout(None)
    reader = threading.Thread(target=drain)
    reader.start()
    frame = bytes.fromhex('898000000000' if kind == 'ping' else '008000000000')
    if kind == 'cont':
        s.sendall(bytes.fromhex('018000000000'))  # an empty first fragment of a text message
    before = p.rss_kb()
    most = [before]
    done = [False]
    def watch():
        while not done[0]:
            most[0] = max(most[0], p.rss_kb())
            time.sleep(0.05)
    watcher = threading.Thread(target=watch)
    watcher.start()
    t = time.perf_counter()
    block = frame * 10000
    for i in range(count // 10000):
        s.sendall(block)
    s.sendall(bytes.fromhex('888200000000') + bytes.fromhex('03e8'))
    closed.wait(600)
    seconds = time.perf_counter() - t
    time.sleep(2)
    during = max(most[0], p.rss_kb())
    done[0] = True
    watcher.join()
    stop[0] = True
    s.close()
    reader.join()
    time.sleep(2)
    after = p.rss_kb()
    return {'rss_before_mb': before / 1024, 'rss_most_mb': during / 1024, 'rss_after_close_mb': after / 1024,
            'rise_mb': (during - before) / 1024, 'seconds': seconds}

if what in ('close', 'all'):
    for password in [p for p in ('', 'benchpw') if os.environ.get('PASSWORDS', 'both') in ('both', p or 'none')]:
        p = Program(password)
        try:
            for r in range(rounds):
                res = close_round(p)
                print(f"close 10000 idle, {'with' if password else 'without'} admin password, round {r + 1}: "
                      f"kept client {res['kept_ms']:.0f} ms ({res['kept_status']}), fresh client {res['fresh_ms']:.0f} ms "
                      f"({res['fresh_status']}), descriptors back after {res['fds_back_s']} s (held {res['held_fds']}); "
                      f"load {os.getloadavg()[0]:.2f}", flush=True)
                time.sleep(6)
        finally:
            p.stop()
if what in ('flood', 'all'):
    p = Program('benchpw')
    try:
        key = p.overlay_key()
        for r in range(rounds):
            for name, make, kind in (('logged-in pings', lambda: websocket(p, 'ChirpadooWS'), 'ping'),
                                     ('logged-in continuations', lambda: websocket(p, 'ChirpadooWS'), 'cont'),
                                     ('overlay-key pings', lambda: websocket(p, 'QXWSOverlay', key), 'ping')):
                res = flood(p, make(), kind)
                print(f"{int(os.environ.get('FRAMES', 2000000))} empty frames, {name}, round {r + 1}: RSS {res['rss_before_mb']:.1f} -> most "
                      f"{res['rss_most_mb']:.1f} MB (rise {res['rise_mb']:.1f} MB), {res['rss_after_close_mb']:.1f} MB "
                      f"after the close; sent in {res['seconds']:.1f} s; load {os.getloadavg()[0]:.2f}", flush=True)
    finally:
        p.stop()
PY
