#!/usr/bin/env python3
# What strangers' connections do to the program, as drivers for its end-to-end tests. Connections
# come from many loopback addresses (the program takes a few hundred from one).
#
#   stranger_connections.py fin PORT TLS_PORT
#       A GET, a public POST with a body, 3 pipelined GETs and a "Connection: close" request, each
#       followed at once by the client's end (over TLS: close_notify, then FIN). Prints one line
#       per case: "LISTENER CASE ANSWERS".
#   stranger_connections.py churn PORT PID SECONDS RATE OUT [KIND]
#       Opens and closes RATE connections a second for SECONDS, each held about 0.1 s (KIND
#       "hello": each sends a ClientHello first), while it
#       counts the program's descriptors: writes to OUT (JSON) the most they exceeded those it
#       had before plus the connections open at that moment, and how many connections it made.
#   stranger_connections.py flood KIND PORT COUNT OUT
#       COUNT requests of one kind, many connections at once: "404" and "body" (a bad body to a
#       public route) pipelined 100 a connection, "host" (a wrong Host) and "tls" (24 bytes of
#       garbage to the HTTPS port) one a connection; and one a connection, each a refusal the
#       request parser makes (see REFUSALS), and "reset" (the start of a head, then a reset).
#       Writes {"sent", "answers"} to OUT.
#   stranger_connections.py ask PORT TLS COUNT AUTHORIZATION OUT
#       The logged-in client: COUNT requests of /version, each on a fresh connection (TLS 1: over
#       HTTPS), 100 ms apart. Writes {"ms": [...], "failed"} to OUT.
#   stranger_connections.py stall KIND PORT COUNT READY
#       COUNT connections that send a ClientHello ("tls") or the start of a head ("plain") and
#       then nothing (some may be refused as they come: counted). Writes "PID OPENED REFUSED" to
#       READY once all are sent, then waits until the program has
#       closed them all (or 90 s), and writes to READY.done (JSON) how many it closed and the
#       longest time after its bytes one took.
import json
import os
import selectors
import socket
import ssl
import sys
import time

PER_ADDRESS = 200


# The address of connection i: PER_ADDRESS a time from one, each block of addresses apart (the
# drivers running at once use blocks of their own).
def source(i, block=0):
    return '127.%d.%d.%d' % (1 + block, 1 + (i // PER_ADDRESS // 250) % 250, 2 + (i // PER_ADDRESS) % 250)


def write_json(path, value):
    with open(path + '.tmp', 'w') as f:
        json.dump(value, f)
    os.replace(path + '.tmp', path)


def client_hello():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def fin_case(port, tls, request):
    s = socket.create_connection(('127.0.0.1', port), timeout=20)
    data = b''
    if not tls:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        while True:
            d = s.recv(65536)
            if not d:
                break
            data += d
        s.close()
        return data
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out)
    while True:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            s.sendall(out.read())
            d = s.recv(65536)
            if not d:
                return b''
            inc.write(d)
    s.sendall(out.read())
    obj.write(request)
    try:
        obj.unwrap()  # the close notice; the program's answer and its own notice are read below
    except ssl.SSLError:
        pass
    s.sendall(out.read())
    s.shutdown(socket.SHUT_WR)
    while True:
        d = s.recv(65536)
        if not d:
            break
        inc.write(d)
    s.close()
    inc.write_eof()
    try:
        while True:
            d = obj.read(65536)
            if not d:
                break
            data += d
    except ssl.SSLError:
        pass
    return data


def fin(port, tls_port):
    host = b'127.0.0.1:%d' % port
    get = b'GET /version HTTP/1.1\r\nHost: ' + host + b'\r\n\r\n'
    cases = [
        ('get', get, 1),
        ('post', b'POST /plugin/qxcsgo/gamestate HTTP/1.1\r\nHost: ' + host +
         b'\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}', 1),
        ('pipelined', get * 3, 3),
        ('close', b'GET /version HTTP/1.1\r\nHost: ' + host + b'\r\nConnection: close\r\n\r\n', 1),
    ]
    for listener, p, tls in (('http', port, False), ('https', tls_port, True)):
        for name, request, _ in cases:
            data = fin_case(p, tls, request)
            print('%s %s %d' % (listener, name, data.count(b'HTTP/1.1 ')), flush=True)


def count_fds(pid):
    try:
        return len(os.listdir('/proc/%d/fd' % pid))
    except OSError:
        return -1


def churn(port, pid, seconds, rate, out, kind='none'):
    data = client_hello() if kind == 'hello' else b''
    before = count_fds(pid)
    held = []  # (close time, socket)
    made = 0
    most = 0
    start = time.monotonic()
    next_sample = start
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        while held and held[0][0] <= now:
            held.pop(0)[1].close()
        due = int((now - start) * rate)
        while made < due:
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind((source(made), 0))
                s.connect(('127.0.0.1', port))
                if data:
                    s.setblocking(False)
                    s.send(data)
                held.append((now + 0.1, s))
            except OSError:
                pass
            made += 1
        if now >= next_sample:
            # Those still open on this side, and those closed since the count began, are all the
            # program may hold.
            open_before = len(held)
            fds = count_fds(pid)
            most = max(most, fds - before - open_before)
            next_sample = now + 0.02
        time.sleep(0.001)
    for _, s in held:
        s.close()
    write_json(out, {'made': made, 'most_over': most, 'before': before})


# The request parser's refusals, one request each (the program closes after each).
def refusals(host):
    h = b'Host: ' + host + b'\r\n'
    long_name = b'X' * 300
    return {
        'length': b'POST /plugin/qxpaypal/ipn HTTP/1.1\r\n' + h + b'Content-Length: 12x\r\n\r\n',
        'huge': b'POST /plugin/qxpaypal/ipn HTTP/1.1\r\n' + h + b'Content-Length: 99999999999999999999\r\n\r\n',
        'dual': (b'POST /plugin/qxpaypal/ipn HTTP/1.1\r\n' + h +
                 b'Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'),
        'coding': b'POST /plugin/qxpaypal/ipn HTTP/1.1\r\n' + h + b'Transfer-Encoding: gzip\r\n\r\n',
        'twicechunked': (b'POST /plugin/qxpaypal/ipn HTTP/1.1\r\n' + h +
                         b'Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n'),
        'fold': b'GET /version HTTP/1.1\r\n' + h + b'X-A: 1\r\n folded\r\n\r\n',
        'colon': b'GET /version HTTP/1.1\r\n' + h + b'no colon here\r\n\r\n',
        'space': b'GET /version HTTP/1.1\r\n' + h + b'X-A : 1\r\n\r\n',
        'field': b'GET /version HTTP/1.1\r\n' + h + long_name + b': 1\r\n\r\n',
        'query': b'GET /css/app.css?' + b'k' * 300 + b'=1 HTTP/1.1\r\n' + h + b'\r\n',
        'bighead': b'GET /version HTTP/1.1\r\n' + h + (b'X-Pad: ' + b'p' * 1000 + b'\r\n') * 70 + b'\r\n',
        'chunked': (b'POST /plugin/qxpaypal/ipn HTTP/1.1\r\n' + h +
                    b'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n' +
                    b'100000\r\n' + b'a' * 0x100000 + b'\r\n0\r\n\r\n'),
        'chunkline': (b'POST /plugin/qxpaypal/ipn HTTP/1.1\r\n' + h +
                      b'Transfer-Encoding: chunked\r\n\r\nzz\r\n'),
        'method': b'BREW /version HTTP/1.1\r\n' + h + b'\r\n',
        'nohost': b'GET /version HTTP/1.1\r\n\r\n',
        'twice': b'GET /version HTTP/1.1\r\n' + h + h + b'\r\n',
        'line': b'GET\r\n\r\n',
        'version': b'GET /version HTTP/9.9\r\n' + h + b'\r\n',
    }


def flood(kind, port, count, out):
    host = b'127.0.0.1:%d' % port
    per = 1
    reset = False
    if kind in refusals(host):
        request = refusals(host)[kind]
    elif kind == 'reset':
        request, reset = b'GET /version HTTP/1.1\r\nHo', True
    elif kind == '404':
        # The program closes after a 404: one a connection.
        request = b'GET /no/such/page HTTP/1.1\r\nHost: ' + host + b'\r\n\r\n'
    elif kind == 'body':
        request, per = (b'POST /plugin/qxpaypal/ipn HTTP/1.1\r\nHost: ' + host +
                        b'\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}'), 100
    elif kind == 'host':
        request = b'GET /version HTTP/1.1\r\nHost: wrong.example\r\n\r\n'
    else:
        request = b'\x16\x03\x01garbage garbage garbage'[:24]
    kinds = ['404', 'body', 'host', 'tls', 'reset'] + sorted(refusals(host))
    block = 1 + kinds.index(kind)
    units = (count + per - 1) // per
    parallel = 64
    sel = selectors.DefaultSelector()
    started = 0
    sent = 0
    answers = 0
    live = 0

    def start_one(i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((source(i, block), 0))
            s.connect(('127.0.0.1', port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return False
        n = min(per, count - i * per)
        sel.register(s, selectors.EVENT_WRITE, [request * n, n, b'', False])
        return True

    failed = 0
    unanswered, ended = [], []
    while started < units or live > 0:
        while started < units and live < parallel:
            if not start_one(started):
                failed += 1
                if failed > 1000:
                    break
                time.sleep(0.01)
                continue
            started += 1
            live += 1
        if failed > 1000 and live == 0:
            break
        for key, events in sel.select(timeout=5):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE and state[0]:
                try:
                    n = s.send(state[0])
                except OSError:
                    n = -1
                if n < 0:
                    # A body the program refused partway (past the route's limit) was sent as far
                    # as it was taken: the request counts.
                    if kind == 'chunked' and len(state[0]) < len(request) * state[1]:
                        sent += state[1]
                    sel.unregister(s)
                    s.close()
                    live -= 1
                    continue
                state[0] = state[0][n:]
                if not state[0] and reset:
                    # An abortive close: the program sees a reset behind the bytes it has not read.
                    sent += state[1]
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
                    sel.unregister(s)
                    s.close()
                    live -= 1
                    continue
                if not state[0]:
                    sent += state[1]
                    try:
                        s.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    sel.modify(s, selectors.EVENT_READ, state)
                continue
            try:
                d = s.recv(262144)
            except OSError as e:
                d = b''
                ended.append(e.__class__.__name__)
            if d:
                # The last 8 bytes before these: a status line cut between two reads counts once.
                joined = state[2] + d
                answers += joined.count(b'HTTP/1.1 ')
                state[2] = joined[-8:]
                state[3] = True
                continue
            if not state[3] and kind not in ('tls', 'reset'):
                # How a connection that got no answer ended, for the failure's message.
                unanswered.append(ended.pop() if ended else 'end')
            ended.clear()
            sel.unregister(s)
            s.close()
            live -= 1
    write_json(out, {'sent': sent, 'answers': answers, 'failed': failed,
                     'unanswered': {k: unanswered.count(k) for k in set(unanswered)}})


def ask(port, tls, count, authorization, out):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    request = ('GET /version HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\nConnection: close\r\n\r\n' %
               (port, authorization)).encode()
    times, failed = [], 0
    for _ in range(count):
        start = time.monotonic()
        got = b''
        try:
            s = socket.create_connection(('127.0.0.1', port), timeout=60)
            if tls:
                s = ctx.wrap_socket(s)
            s.sendall(request)
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got += d
            s.close()
        except (OSError, ssl.SSLError):
            pass
        if got.startswith(b'HTTP/1.1 200'):
            times.append((time.monotonic() - start) * 1000.0)
        else:
            failed += 1
        time.sleep(0.1)
    write_json(out, {'ms': times, 'failed': failed})


def stall(kind, port, count, ready):
    data = client_hello() if kind == 'tls' else b'GET /version HTTP/1.1\r\nHo'
    held = []
    refused = 0
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((source(i), 0))
            s.connect(('127.0.0.1', port))
            s.sendall(data)
            held.append((s, time.monotonic()))
        except OSError:
            # Closed as it came (its address held its share): not held.
            s.close()
            refused += 1
    with open(ready + '.tmp', 'w') as f:
        f.write('%d %d %d\n' % (os.getpid(), len(held), refused))
    os.replace(ready + '.tmp', ready)
    sel = selectors.DefaultSelector()
    sent_at = {}
    for s, at in held:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        sent_at[s] = at
    closed = 0
    longest = 0.0
    first = min(sent_at.values()) if sent_at else time.monotonic()
    while sent_at and time.monotonic() - first < 90:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                d = s.recv(65536)
            except OSError:
                d = b''
            if d:
                continue
            longest = max(longest, time.monotonic() - sent_at.pop(s))
            closed += 1
            sel.unregister(s)
            s.close()
    write_json(ready + '.done', {'closed': closed, 'longest_s': longest})


if __name__ == '__main__':
    mode = sys.argv[1]
    if mode == 'fin':
        fin(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == 'churn':
        churn(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6],
              sys.argv[7] if len(sys.argv) > 7 else 'none')
    elif mode == 'flood':
        flood(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif mode == 'ask':
        ask(int(sys.argv[2]), sys.argv[3] == '1', int(sys.argv[4]), sys.argv[5], sys.argv[6])
    elif mode == 'stall':
        stall(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
